// The fake upstream seen from a real HTTP client (libcurl): what the gateway's tests rely on.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "common/strings.h"
#include "fakes/fake_upstream.h"

namespace corvane::fakes {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Parameters of one request. The constructor takes the four that nearly every test needs; the
// remaining fields are set on the object afterwards, and this must happen before it is handed to a
// Transfer, which keeps its own Call and starts at once.
struct Call {
  Call(std::string method, std::string url, std::string body = "", std::vector<std::string> headers = {})
      : method(std::move(method)), url(std::move(url)), body(std::move(body)), headers(std::move(headers)) {}
  std::string method;
  std::string url;
  std::string body;
  std::vector<std::string> headers;
  // When false, the body is kept exactly as it came over the wire, which is how the gzip test can
  // look at the compressed bytes.
  bool decode = false;      // let curl undo a Content-Encoding
  // Looked for in the whole body received so far, not only in the latest piece, so a marker split
  // over two reads is still found. Empty means never hang up.
  std::string abortWhen;    // hang up as soon as the body contains this
  // Limit for the whole transfer. It also bounds every join(), since the thread ends when curl
  // gives up; a reply that stalls on purpose needs a small value to keep the test short.
  long timeoutMs = 10000;
};

// One request on its own thread, so that a test can watch the body arrive.
class Transfer {
 public:
  // The clock is read before the thread exists, so measured times include connecting and sending
  // the request. The thread starts in the constructor body, when all members are initialised, and
  // it holds `this`, so a Transfer must stay where it was built.
  explicit Transfer(Call call) : call_(std::move(call)), start_(Clock::now()) {
    thread_ = std::thread([this] { run(); });
  }
  // The callbacks write into this object, so it has to outlive the thread; destroying a
  // std::thread that is still joinable would also end the process. This can block until the
  // request ends or times out.
  ~Transfer() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits until the body received so far satisfies `pred`.
  bool waitBody(const std::function<bool(const std::string&)>& pred, Ms timeout = kPatience) {
    // `pred` runs with mu_ held and is checked again after each piece of body. It must look only
    // at its argument: calling body() or headersSeen() from it would lock the same non-recursive
    // mutex twice.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(body_); });
  }
  bool waitContains(const std::string& part, Ms timeout = kPatience) {
    return waitBody([&](const std::string& b) { return common::contains(b, part); }, timeout);
  }
  // Answers at once without joining, so it can be asked while the reply is still being held back.
  bool headersSeen() {
    std::lock_guard lock(mu_);
    return headersAt_.has_value();
  }
  // Returns a copy made under the lock, so it is usable mid-transfer; it is the full body only
  // after join().
  std::string body() {
    std::lock_guard lock(mu_);
    return body_;
  }
  // May be called repeatedly: once the thread is joined, further calls do nothing. The accessors
  // that need a finished transfer call it themselves.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Time from the start until the status line was complete / until `part` was in the body.
  Ms headersAfter() {
    // Joins first, so it cannot serve to check on a running request. If no complete head arrived,
    // value() throws std::bad_optional_access.
    join();
    return std::chrono::duration_cast<Ms>(headersAt_.value() - start_);
  }
  // Finds the first arrival by which the body was long enough to hold all of `part`. With three
  // 9-byte events arriving separately, the recorded sizes are 9, 18 and 27; "data: 2" starts at 9
  // and ends at 16, so the time stored with 18 is the answer.
  Ms arrivalOf(const std::string& part) {
    join();
    auto at = body_.find(part);
    EXPECT_NE(at, std::string::npos) << part;
    for (auto [when, size] : arrivals_)
      if (size >= at + part.size()) return std::chrono::duration_cast<Ms>(when - start_);
    return Ms::max();
  }

  // This and `status` are written by the transfer's thread without the lock, so read them only
  // after join() or after a method that joins.
  CURLcode code = CURLE_OK;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits for the end of the transfer, then gives the first header whose name matches in any case,
  // or an empty string when there is none.
  std::string header(std::string_view name) {
    join();
    for (const auto& [k, v] : headers)
      if (common::equalFold(k, name)) return v;
    return {};
  }

 private:
  // Body callback of libcurl. The unnamed size argument is always 1 in libcurl, so `n` alone is
  // the byte count. Runs on the transfer's thread, hence the lock around everything the test may
  // be reading.
  static size_t onBody(char* p, size_t, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::lock_guard lock(t->mu_);
    t->body_.append(p, n);
    // Stores the running total rather than the size of this piece; arrivalOf() compares positions
    // in the body against it.
    t->arrivals_.emplace_back(Clock::now(), t->body_.size());
    t->cv_.notify_all();
    bool hangUp = !t->call_.abortWhen.empty() && common::contains(t->body_, t->call_.abortWhen);
    // Any count other than `n` makes curl drop the connection and report CURLE_WRITE_ERROR. The
    // piece was appended before this, so the text that triggered the hang-up is still in body().
    return hangUp ? 0 : n;
  }
  // libcurl calls this once per complete header line, the status line and the closing blank line
  // included.
  static size_t onHeader(char* p, size_t, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string line(p, n);
    std::lock_guard lock(t->mu_);
    // The blank line ends the head, so this is when all headers are in, not just the status line.
    if (line == "\r\n") t->headersAt_ = Clock::now();
    // Only the first colon separates name and value, so a value with colons of its own stays
    // whole. The status line and the blank line have none and are not stored.
    auto colon = line.find(':');
    if (colon != std::string::npos)
      t->headers.emplace_back(line.substr(0, colon), common::trimSpace(line.substr(colon + 1)));
    return n;
  }
  void run() {
    CURL* c = curl_easy_init();
    curl_slist* list = nullptr;
    // curl does not copy this list: it has to stay alive until curl_easy_perform returns and is
    // freed after that.
    for (const auto& h : call_.headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, call_.url.c_str());
    // Replaces just the method word, which lets one code path send GET, POST, PUT and DELETE.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call_.method.c_str());
    // curl keeps only the pointer, so the text must outlive the transfer; call_ is a member for
    // that reason. No size is given, so the length is taken up to the first NUL byte. With an
    // empty body the option is left out and the request carries none.
    if (!call_.body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, call_.body.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    // Makes curl both offer its supported encodings to the server and undo the one used, so onBody
    // then sees decoded bytes.
    if (call_.decode) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    // Keeps curl from using signals for its timeouts, which is required when transfers run on
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, call_.timeoutMs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  Call call_;
  Clock::time_point start_;
  // Guards body_, arrivals_, headersAt_ and the filling of `headers` while the thread runs.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string body_;
  // (time, total body size at that time) for each body callback, in order, so the sizes grow.
  std::vector<std::pair<Clock::time_point, size_t>> arrivals_;
  // Stays empty when the connection fails or closes before a complete head.
  std::optional<Clock::time_point> headersAt_;
  bool done_ = false;
  std::thread thread_;
};

// What is left of a finished request when a test does not care about timing.
struct Result {
  CURLcode code;
  long status;
  std::string body;
  std::string contentType;
};

// Runs one request to its end. The join must come before the return line, because `code` and
// `status` are read there without a lock. A transport failure does not throw: it shows in `code`,
// with whatever body had arrived.
Result fetch(Call call) {
  Transfer t(std::move(call));
  t.join();
  return {t.code, t.status, t.body(), t.header("Content-Type")};
}

// `path` may carry a query string, since it is simply appended to the base URL.
Call post(const FakeUpstream& f, const std::string& path, std::string body, std::vector<std::string> headers = {}) {
  return Call{"POST", f.baseURL() + path, std::move(body), std::move(headers)};
}

// Invalid JSON is reported as a test failure together with its text, and a null value is returned;
// a following .at() on that null throws, which ends the test.
json::value parse(const std::string& s) {
  auto v = common::parseJSON(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : json::value();
}

// The JSON payloads of a stream's "data:" lines.
std::vector<std::string> dataLines(const std::string& sse) {
  // Works on the payload text only, so the final "[DONE]", which is not JSON, is in the result
  // too; callers have to skip it before parsing.
  std::vector<std::string> out;
  for (const auto& line : common::split(sse, '\n'))
    if (common::startsWith(line, "data: ")) out.push_back(line.substr(6));
  return out;
}

std::vector<std::string> eventNames(const std::string& sse) {
  std::vector<std::string> out;
  for (const auto& line : common::split(sse, '\n'))
    if (common::startsWith(line, "event: ")) out.push_back(line.substr(7));
  return out;
}

// Takes a path through the order in which answers are chosen: queue first, then a configured
// default, then the built-in answer.
TEST(FakeUpstream, QueuedRepliesGoOutOncePerPathInOrderThenTheDefault) {
  FakeUpstream fake;
  fake.enqueue("/v1/chat/completions", Reply::text(201, "one"));
  fake.enqueue("/v1/chat/completions", Reply::fromJSON(202, {{"n", 2}}).header("X-Extra", "yes"));
  fake.enqueue("/other", Reply::text(203, "other"));
  std::string chat = R"({"model":"m","messages":[]})";

  auto first = fetch(post(fake, "/v1/chat/completions", chat));
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, "one");
  Transfer second(post(fake, "/v1/chat/completions", chat));
  // header() joins, so the status and body checks below see the finished transfer. This one
  // request uses Transfer directly because Result carries no header except Content-Type.
  EXPECT_EQ(second.header("X-Extra"), "yes");
  EXPECT_EQ(second.status, 202);
  EXPECT_EQ(second.body(), R"({"n":2})");
  EXPECT_EQ(second.header("Content-Type"), "application/json");
  auto third = fetch(post(fake, "/v1/chat/completions", chat));
  EXPECT_EQ(third.status, 200);
  // Both replies queued for this path are used up, so the built-in answer is expected, although
  // "/other" still has one waiting.
  EXPECT_EQ(parse(third.body).at("object"), "chat.completion");
  EXPECT_EQ(fetch(post(fake, "/other", "")).status, 203);

  // A configured default replaces the built-in one until it is cleared; the queue still
  // comes first.
  fake.setDefault("/v1/chat/completions", Reply::text(299, "fixed"));
  // Queued after the default was set and still served first. The two requests after it both get
  // the default, which, unlike a queued reply, is not used up.
  fake.enqueue("/v1/chat/completions", Reply::text(250, "queued"));
  EXPECT_EQ(fetch(post(fake, "/v1/chat/completions", chat)).status, 250);
  EXPECT_EQ(fetch(post(fake, "/v1/chat/completions", chat)).body, "fixed");
  EXPECT_EQ(fetch(post(fake, "/v1/chat/completions", chat)).status, 299);
  fake.clearDefault("/v1/chat/completions");
  EXPECT_EQ(fetch(post(fake, "/v1/chat/completions", chat)).status, 200);
}

TEST(FakeUpstream, RecordsWhatItReceives) {
  FakeUpstream fake;
  Call call = post(fake, "/v1/embeddings?api-version=2&x=%20y", R"({"input":"a"})",
                   {"X-Mixed-Case: first", "x-mixed-case: second", "Authorization: Bearer k"});
  ASSERT_EQ(fetch(call).status, 200);
  fetch(Call{"GET", fake.baseURL() + "/v1/models"});
  ASSERT_TRUE(fake.waitForRequests(2));

  auto all = fake.received();
  // Fatal on purpose: the elements are indexed below.
  ASSERT_EQ(all.size(), 2u);
  const auto& r = all[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/embeddings");
  EXPECT_EQ(r.query, "api-version=2&x=%20y");
  EXPECT_EQ(r.body, R"({"input":"a"})");
  EXPECT_EQ(r.bodyJSON().at("input"), "a");
  EXPECT_EQ(r.header("authorization"), "Bearer k");
  // A lookup in any case collects the values of both spellings, in the order sent.
  EXPECT_EQ(r.headerValues("X-MIXED-CASE"), (std::vector<std::string>{"first", "second"}));
  // Names are kept as they were sent.
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Mixed-Case"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "x-mixed-case"), names.end());
  EXPECT_EQ(fake.lastRequest()->path, "/v1/models");
  EXPECT_EQ(fake.lastRequest()->method, "GET");

  // The same record over HTTP, for the end-to-end tests; the control requests are not in it.
  auto listed = parse(fetch(Call{"GET", fake.baseURL() + "/__fake/requests"}).body).as_array();
  ASSERT_EQ(listed.size(), 2u);
  // The JSON form groups the values under the lower-case name, whereas received() keeps each
  // header as it was sent.
  EXPECT_EQ(listed[0].at("headers").at("x-mixed-case"), (json::array{"first", "second"}));
  EXPECT_EQ(listed[0].at("body"), R"({"input":"a"})");
  EXPECT_EQ(listed[0].at("query"), "api-version=2&x=%20y");
  EXPECT_EQ(fetch(Call{"DELETE", fake.baseURL() + "/__fake/requests"}).status, 204);
  EXPECT_TRUE(fake.received().empty());
  // Clearing resets the counter as well as the kept requests.
  EXPECT_EQ(fake.requestCount(), 0u);
}

TEST(FakeUpstream, KeepsOnlyTheLatestRequestsWhenBounded) {
  // Port 0 picks a free one and 2 is keepRequests. Of the three requests the oldest is dropped,
  // while requestCount() still says 3.
  FakeUpstream fake({0, 2});
  for (const char* p : {"/a", "/b", "/c"}) fetch(Call{"GET", fake.baseURL() + p});
  auto all = fake.received();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, "/b");
  EXPECT_EQ(all[1].path, "/c");
  EXPECT_EQ(fake.requestCount(), 3u);
}

TEST(FakeUpstream, BuiltInAnswersPerEndpoint) {
  FakeUpstream fake;
  // One request and its expected answer. `check` sees the parsed body; status and content type are
  // compared in the loop for every case alike.
  struct Case {
    const char* name;
    std::string method, path, body;
    std::vector<std::string> headers;
    int status;
    std::function<void(const json::value&)> check;
  };
  std::vector<Case> cases = {
      {"chat", "POST", "/v1/chat/completions", R"({"model":"gpt-x","messages":[{"role":"user","content":"one two three"}]})", {}, 200,
       [](const json::value& v) {
         EXPECT_EQ(v.at("object"), "chat.completion");
         EXPECT_EQ(v.at("model"), "gpt-x");
         EXPECT_EQ(v.at("choices").at(0).at("message").at("content"), "Hello from the fake upstream");
         EXPECT_EQ(v.at("choices").at(0).at("finish_reason"), "stop");
         // One token per word of "one two three"; the 5 completion tokens are the five words of
         // the default answer.
         EXPECT_EQ(v.at("usage").at("prompt_tokens"), 3);
         EXPECT_EQ(v.at("usage").at("completion_tokens"), 5);
       }},
      {"responses", "POST", "/v1/responses", R"({"model":"r","input":[{"role":"user","content":[{"type":"input_text","text":"a b"}]}]})",
       {"x-fake-events: 2"}, 200,
       [](const json::value& v) {
         EXPECT_EQ(v.at("object"), "response");
         EXPECT_EQ(v.at("status"), "completed");
         // The header x-fake-events: 2 cuts the answer to its first two words, and the output
         // token count follows it.
         EXPECT_EQ(v.at("output").at(0).at("content").at(0).at("text"), "Hello from");
         EXPECT_EQ(v.at("usage").at("input_tokens"), 2);
         EXPECT_EQ(v.at("usage").at("output_tokens"), 2);
       }},
      {"embeddings", "POST", "/v1/embeddings", R"({"model":"e","input":["a","b c"],"dimensions":4})", {}, 200,
       [](const json::value& v) {
         EXPECT_EQ(v.at("data").as_array().size(), 2u);
         // The vector length comes from "dimensions" in the request. The 3 prompt tokens are the
         // words of both inputs together: "a" plus "b c".
         EXPECT_EQ(v.at("data").at(1).at("embedding").as_array().size(), 4u);
         EXPECT_EQ(v.at("usage").at("prompt_tokens"), 3);
       }},
      {"models", "GET", "/v1/models", "", {}, 200,
       [](const json::value& v) {
         EXPECT_EQ(v.at("object"), "list");
         EXPECT_EQ(v.at("data").at(0).at("object"), "model");
       }},
      {"messages", "POST", "/v1/messages", R"({"model":"claude-x","system":"be brief","messages":[{"role":"user","content":[{"type":"text","text":"hi there"}]}]})",
       {}, 200,
       [](const json::value& v) {
         EXPECT_EQ(v.at("type"), "message");
         EXPECT_EQ(v.at("model"), "claude-x");
         EXPECT_EQ(v.at("content").at(0).at("type"), "text");
         EXPECT_EQ(v.at("stop_reason"), "end_turn");
         // The system text counts too: two words in "be brief" and two in "hi there".
         EXPECT_EQ(v.at("usage").at("input_tokens"), 4);
         EXPECT_EQ(v.at("usage").at("output_tokens"), 5);
       }},
      {"openai failure", "POST", "/v1/chat/completions", R"({"model":"fail-429","stream":true})", {}, 429,
       [](const json::value& v) {
         // The request asks for a stream, but a failure is still a plain JSON body.
         EXPECT_EQ(v.at("error").at("type"), "rate_limit_error");
         EXPECT_TRUE(v.at("error").at("code").is_null());
         EXPECT_TRUE(v.at("error").at("param").is_null());
         EXPECT_TRUE(common::contains(v.at("error").at("message").as_string(), "fail-429"));
       }},
      {"anthropic failure", "POST", "/v1/messages", R"({"model":"fail-400"})", {}, 400,
       [](const json::value& v) {
         EXPECT_EQ(v.at("type"), "error");
         EXPECT_EQ(v.at("error").at("type"), "invalid_request_error");
       }},
      {"not json", "POST", "/v1/messages", "{", {}, 400, [](const json::value& v) { EXPECT_EQ(v.at("type"), "error"); }},
      {"unknown path", "POST", "/v2/nothing", "{}", {}, 404,
       [](const json::value& v) { EXPECT_TRUE(v.at("error").at("message").is_string()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fetch(Call{c.method, fake.baseURL() + c.path, c.body, c.headers});
    EXPECT_EQ(r.status, c.status);
    // Holds for the error answers as well as the successful ones.
    EXPECT_EQ(r.contentType, "application/json");
    c.check(parse(r.body));
  }
}

TEST(FakeUpstream, BuiltInStreams) {
  FakeUpstream fake;
  std::vector<std::string> hdrs = {"x-fake-events: 3"};

  auto chat = fetch(post(fake, "/v1/chat/completions", R"({"model":"m","stream":true})", hdrs));
  EXPECT_EQ(chat.contentType, "text/event-stream");
  auto lines = dataLines(chat.body);
  ASSERT_EQ(lines.size(), 1 + 3 + 1 + 1 + 1u);  // role, content, finish, usage, [DONE]
  EXPECT_EQ(lines.back(), "[DONE]");
  // The last line is [DONE], so the usage chunk is the one before it; its list of choices is
  // empty.
  auto usage = parse(lines[lines.size() - 2]);
  EXPECT_EQ(usage.at("usage").at("completion_tokens"), 3);
  EXPECT_EQ(usage.at("choices").as_array().size(), 0u);
  EXPECT_EQ(parse(lines[1]).at("object"), "chat.completion.chunk");
  EXPECT_EQ(parse(lines[1]).at("choices").at(0).at("delta").at("content"), "Hello");
  // Index 0 is the role and 1 to 3 are the content events, so 4 is the finish chunk.
  EXPECT_EQ(parse(lines[4]).at("choices").at(0).at("finish_reason"), "stop");

  auto msg = fetch(post(fake, "/v1/messages", R"({"model":"c","stream":true})", hdrs));
  EXPECT_EQ(eventNames(msg.body),
            (std::vector<std::string>{"message_start", "content_block_start", "ping", "content_block_delta",
                                      "content_block_delta", "content_block_delta", "content_block_stop",
                                      "message_delta", "message_stop"}));
  auto data = dataLines(msg.body);
  EXPECT_EQ(parse(data[0]).at("message").at("model"), "c");
  // Each of the nine events has one data line, so the indexes match the names above: 7 is
  // message_delta.
  EXPECT_EQ(parse(data[7]).at("usage").at("output_tokens"), 3);

  auto resp = fetch(post(fake, "/v1/responses", R"({"model":"r","stream":true})", hdrs));
  auto names = eventNames(resp.body);
  EXPECT_EQ(std::count(names.begin(), names.end(), "response.output_text.delta"), 3);
  EXPECT_EQ(names.back(), "response.completed");
  EXPECT_EQ(parse(dataLines(resp.body).back()).at("response").at("usage").at("output_tokens"), 3);
}

// The fake plays a model profile, set through its control endpoint as the end-to-end
// tests do.
TEST(FakeUpstream, ModelProfileChangesWhatTheAnswersReport) {
  FakeUpstream fake;
  auto put = fetch(Call{"PUT", fake.baseURL() + "/__fake/profile",
                        R"({"model":"beta-3","fingerprint":"fp_b","reasoning":true,"tokens_per_char":0.25,
                            "answers":{"2+2?":"四"},"other_answer":"不知道"})"});
  ASSERT_EQ(put.status, 204);
  EXPECT_EQ(fake.profile().model, "beta-3");
  const std::string ask = R"({"model":"alpha","messages":[{"role":"system","content":"abcd"},{"role":"user","content":"2+2?"}]})";

  auto chat = parse(fetch(post(fake, "/v1/chat/completions", ask)).body);
  EXPECT_EQ(chat.at("model"), "beta-3");
  EXPECT_EQ(chat.at("system_fingerprint"), "fp_b");
  EXPECT_EQ(chat.at("choices").at(0).at("message").at("content"), "四");
  EXPECT_TRUE(chat.at("choices").at(0).at("message").at("reasoning_content").is_string());
  EXPECT_EQ(chat.at("usage").at("prompt_tokens"), 2);  // 8 characters at 0.25 tokens each

  auto streamed = fetch(post(fake, "/v1/chat/completions",
                             R"({"model":"alpha","stream":true,"messages":[{"role":"user","content":"else"}]})"));
  // Puts the answer together from its deltas, as a client would, so the check does not depend on
  // how the text was split.
  std::string text;
  bool thought = false;
  for (const auto& line : dataLines(streamed.body)) {
    if (line == "[DONE]") continue;
    auto ev = parse(line);
    EXPECT_EQ(ev.at("model"), "beta-3");
    // The usage chunk has no choices to look into; its model name was still checked.
    if (ev.at("choices").as_array().empty()) continue;
    const auto& delta = ev.at("choices").at(0).at("delta").as_object();
    thought |= delta.contains("reasoning_content");
    if (auto* c = delta.if_contains("content")) text += c->as_string();
  }
  EXPECT_TRUE(thought);
  // "else" is not among the profile's prompts, so the text of other_answer is expected.
  EXPECT_EQ(text, "不知道");

  auto msg = parse(fetch(post(fake, "/v1/messages", ask)).body);
  EXPECT_EQ(msg.at("model"), "beta-3");
  EXPECT_EQ(msg.at("content").at(0).at("type"), "thinking");
  EXPECT_EQ(msg.at("content").at(1).at("text"), "四");
  auto msgStream = fetch(post(fake, "/v1/messages", R"({"model":"c","stream":true,"messages":[]})"));
  auto names = eventNames(msgStream.body);
  // With reasoning on, the first block opened is the thinking block, which the next check
  // confirms. No ping stands between its start and its deltas.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta", "content_block_delta"}));
  EXPECT_EQ(parse(dataLines(msgStream.body)[1]).at("content_block").at("type"), "thinking");

  // Back to the plain fake.
  ASSERT_EQ(fetch(Call{"DELETE", fake.baseURL() + "/__fake/profile"}).status, 204);
  auto plain = parse(fetch(post(fake, "/v1/chat/completions", ask)).body);
  EXPECT_EQ(plain.at("model"), "alpha");
  EXPECT_TRUE(plain.at("system_fingerprint").is_null());
  EXPECT_FALSE(plain.at("choices").at(0).at("message").as_object().contains("reasoning_content"));
  // The same number as under the profile, but reached by the other rule: words here, characters
  // there.
  EXPECT_EQ(plain.at("usage").at("prompt_tokens"), 2);  // two words
}

TEST(FakeUpstream, ProfileTokenJitterIsFixedPerText) {
  ModelProfile p;
  p.tokensPerChar = 0.25;
  p.tokenJitter = 0.05;
  auto tokens = [&](const std::string& text) {
    // No server is involved: the request record is filled in by hand and builtinReply is called
    // directly.
    RecordedRequest req{"POST", "/v1/chat/completions", "", {},
                        R"({"messages":[{"role":"user","content":")" + text + R"("}]})"};
    return parse(builtinReply(req, p).body).at("usage").at("prompt_tokens").as_int64();
  };
  std::set<int64_t> seen;
  for (int i = 0; i < 50; ++i) {
    // The letter repeats after 26 rounds, but the appended number keeps all 50 texts different.
    std::string text = std::string(400, 'a' + i % 26) + std::to_string(i);  // about 100 tokens
    int64_t t = tokens(text);
    EXPECT_EQ(tokens(text), t);
    // The texts have 401 or 402 characters, so 100.25 or 100.5 tokens before the jitter. Five
    // percent either way gives about 95.2 to 105.5, and the bounds leave room for rounding to a
    // whole number.
    EXPECT_GE(t, 95);
    EXPECT_LE(t, 106);
    seen.insert(t);
  }
  EXPECT_GT(seen.size(), 3u);  // the jitter does vary from text to text
}

TEST(FakeUpstream, BuiltInStreamShapeFollowsTheHeaders) {
  RecordedRequest req{"POST", "/v1/chat/completions", "", {{"x-fake-events", "4"}, {"x-fake-delay-ms", "30"}},
                      R"({"stream":true})"};
  Reply perEvent = builtinReply(req);
  ASSERT_EQ(perEvent.kind, Reply::Kind::stream);
  ASSERT_EQ(perEvent.chunks.size(), 8u);  // role, 4 content, finish, usage, [DONE]
  // Delays lie between events, so the first has none.
  EXPECT_EQ(perEvent.chunks[0].delay, 0ms);
  for (size_t i = 1; i < perEvent.chunks.size(); ++i) {
    EXPECT_EQ(perEvent.chunks[i].delay, 30ms);
    EXPECT_TRUE(common::startsWith(perEvent.chunks[i].data, "data: "));
  }

  req.headers.emplace_back("x-fake-chunk", "7");
  Reply split = builtinReply(req);
  std::string whole;
  int delayed = 0;
  for (size_t i = 0; i < split.chunks.size(); ++i) {
    // Only the last piece may be shorter than 7 bytes.
    if (i + 1 < split.chunks.size()) {
      EXPECT_EQ(split.chunks[i].data.size(), 7u);
    }
    whole += split.chunks[i].data;
    delayed += split.chunks[i].delay > 0ms;
  }
  // Eight events have seven boundaries. If each small piece carried the delay, the stream would
  // take many times longer than unsplit.
  EXPECT_EQ(delayed, 7);  // one delay per event boundary, as without splitting
  EXPECT_EQ(dataLines(whole).size(), 8u);
  EXPECT_TRUE(common::endsWith(whole, "data: [DONE]\n\n"));
}

TEST(FakeUpstream, StreamChunksArriveOneByOneWithTheirDelaysAndHolds) {
  FakeUpstream fake;
  auto hold = makeHold();
  // The 120 ms apply to the second and third chunk; delayFirstChunk sets the first one's wait
  // separately. The hold on index 1 comes after that chunk's own delay.
  fake.enqueue("/s", Reply::sse({"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}, 120ms)
                         .delayHeaders(100ms)
                         .delayFirstChunk(80ms)
                         .holdBefore(1, hold));
  Transfer t(post(fake, "/s", "{}"));
  ASSERT_TRUE(t.waitContains("data: 1\n\n"));
  // The fake waits at the hold: the client has event 1 and nothing of event 2.
  ASSERT_TRUE(hold->waitReached());
  // Gives wrongly sent data time to arrive; without the pause the next check could pass merely by
  // being early.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(t.body(), "data: 1\n\n");
  hold->release();
  t.join();
  EXPECT_EQ(t.code, CURLE_OK);
  EXPECT_EQ(t.body(), "data: 1\n\ndata: 2\n\ndata: 3\n\n");
  EXPECT_EQ(t.header("Transfer-Encoding"), "chunked");
  // Nothing can come before its delays, counted from the request; gaps between arrivals
  // are measured on the client, where a late read of the earlier one shortens them, so
  // only half the delay is required there.
  EXPECT_GE(t.headersAfter(), 100ms);
  // Both waits come one after the other before the first event, so their sum is the lower bound.
  EXPECT_GE(t.arrivalOf("data: 1"), 100ms + 80ms);
  EXPECT_GE(t.arrivalOf("data: 3") - t.arrivalOf("data: 2"), 60ms);
  EXPECT_EQ(fake.abortedCount(), 0u);
}

TEST(FakeUpstream, HeldHeadersAreNotSentBeforeRelease) {
  FakeUpstream fake;
  auto hold = makeHold();
  fake.enqueue("/h", Reply::text(200, "late").holdHeaders(hold));
  Transfer t(post(fake, "/h", ""));
  ASSERT_TRUE(hold->waitReached());
  std::this_thread::sleep_for(50ms);
  // headersAfter() would not do here: it joins, and the reply cannot end before the release below.
  EXPECT_FALSE(t.headersSeen());
  hold->release();
  t.join();
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.body(), "late");
}

TEST(FakeUpstream, GzipBodies) {
  FakeUpstream fake;
  // A long run of one letter compresses well, so the size comparison below is certain to hold.
  std::string text = std::string(200, 'x') + "end";
  for (bool decode : {false, true}) {
    SCOPED_TRACE(decode ? "decoded by the client" : "as sent");
    fake.enqueue("/z", Reply::text(200, text).gzipped());
    Call call = post(fake, "/z", "");
    call.decode = decode;
    Transfer t(call);
    t.join();
    EXPECT_EQ(t.code, CURLE_OK);
    // curl passes the header on even when it decodes the body itself, so this holds in both
    // rounds.
    EXPECT_EQ(t.header("Content-Encoding"), "gzip");
    std::string body = t.body();
    if (decode) {
      EXPECT_EQ(body, text);
    } else {
      ASSERT_GE(body.size(), 2u);
      // The two bytes that open every gzip stream.
      EXPECT_EQ(body.substr(0, 2), "\x1f\x8b");
      EXPECT_LT(body.size(), text.size());
    }
  }
  // The built-in answers on request.
  Call call = post(fake, "/v1/chat/completions", R"({"model":"g"})", {"x-fake-gzip: 1"});
  call.decode = true;
  Transfer t(call);
  // This call joins, so the body parsed on the next line is complete.
  EXPECT_EQ(t.header("Content-Encoding"), "gzip");
  EXPECT_EQ(parse(t.body()).at("model"), "g");
}

TEST(FakeUpstream, FaultsBreakTheAnswerAsAClientSeesIt) {
  FakeUpstream fake;
  // A function rather than a shared value, because breakAfter() changes the reply it is called on.
  auto abc = [] { return Reply::sse({"data: a\n\n", "data: b\n\n", "data: c\n\n"}); };
  struct Case {
    const char* name;
    Reply reply;
    CURLcode code;
    // Must be exact: whole chunks before the fault, or, for the ten-byte complete reply, the first
    // of its two halves.
    std::string body;  // what arrived before the fault
    long timeoutMs = 10000;
  } cases[] = {
      {"close mid-body", abc().breakAfter(2, Fault::close), CURLE_PARTIAL_FILE, "data: a\n\ndata: b\n\n"},
      {"reset mid-body", abc().breakAfter(2, Fault::reset), CURLE_RECV_ERROR, "data: a\n\ndata: b\n\n"},
      {"invalid chunk", abc().breakAfter(1, Fault::badChunk), CURLE_RECV_ERROR, "data: a\n\n"},
      {"stall", abc().breakAfter(1, Fault::stall), CURLE_OPERATION_TIMEDOUT, "data: a\n\n", 300},
      {"complete body cut in half", Reply::text(200, "0123456789").breakAfter(5, Fault::close), CURLE_PARTIAL_FILE,
       "01234"},
      {"garbage instead of an answer", Reply::garbage("SSH-2.0-x\r\n\r\n"), CURLE_UNSUPPORTED_PROTOCOL, ""},
  };
  for (auto& c : cases) {
    fake.enqueue("/f", c.reply);
    Call call = post(fake, "/f", "{}");
    call.timeoutMs = c.timeoutMs;
    auto r = fetch(call);
    // The loop sets no trace, so the case name and curl's own error text go into the message.
    EXPECT_EQ(r.code, c.code) << c.name << ": " << curl_easy_strerror(r.code);
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // An endless body goes on until the client hangs up.
  fake.enqueue("/f", Reply::endless(503, std::string(1000, 'e')));
  Call call = post(fake, "/f", "{}");
  // Reached after 100 writes of the 1000-byte filler, which shows that the body keeps coming.
  call.abortWhen = std::string(100000, 'e');
  auto r = fetch(call);
  EXPECT_EQ(r.code, CURLE_WRITE_ERROR);
  EXPECT_EQ(r.status, 503);
  // The fake notices the hang-up on its own side, some time after the client has returned, so this
  // has to wait.
  EXPECT_TRUE(fake.waitForAborts(1));
  // Serving goes on.
  EXPECT_EQ(fetch(Call{"GET", fake.baseURL() + "/v1/models"}).status, 200);
}

TEST(FakeUpstream, BuiltInAnswersGoWrongOnRequest) {
  FakeUpstream fake;
  const std::string chat = R"({"model":"g","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  auto r = fetch(post(fake, "/v1/chat/completions", chat, {"x-fake-fault: reset"}));
  EXPECT_EQ(r.code, CURLE_RECV_ERROR);
  EXPECT_FALSE(dataLines(r.body).empty());
  r = fetch(post(fake, "/v1/chat/completions", R"({"model":"g"})", {"x-fake-fault: close"}));
  // The answer is not a stream here, yet it too is cut partway, as breakAfter() does with complete
  // replies.
  EXPECT_EQ(r.code, CURLE_PARTIAL_FILE);
  r = fetch(post(fake, "/v1/chat/completions", R"({"model":"g"})", {"x-fake-fault: garbage"}));
  EXPECT_EQ(r.code, CURLE_UNSUPPORTED_PROTOCOL);
  // The long line comes whole after the first event, and the stream goes on to its end.
  r = fetch(post(fake, "/v1/chat/completions", chat, {"x-fake-fault: long-line", "x-fake-line-bytes: 200000"}));
  EXPECT_EQ(r.code, CURLE_OK);
  // 200000 bytes in all: the two of the comment mark and 199998 of filler, with the line ends on
  // top.
  std::string line = ": " + std::string(199998, 'x') + "\n\n";
  auto at = r.body.find(line);
  ASSERT_NE(at, std::string::npos);
  // The body opens with an event, so the long line found further on cannot be the first thing
  // sent.
  EXPECT_EQ(r.body.find("data: "), 0u);
  EXPECT_EQ(r.body.find(line, at + 1), std::string::npos);
  EXPECT_EQ(dataLines(r.body).back(), "[DONE]");
}

TEST(FakeUpstream, CrashClosesTheConnectionWithoutAnswer) {
  FakeUpstream fake;
  fake.enqueue("/v1/messages", Reply::crash());
  auto r = fetch(post(fake, "/v1/messages", "{}"));
  // curl's code for a connection that closed without a single byte of answer.
  EXPECT_EQ(r.code, CURLE_GOT_NOTHING);
  EXPECT_TRUE(r.body.empty());
  // The request is recorded even though it gets no answer, and the record can still be read
  // afterwards.
  EXPECT_EQ(fake.requestCount(), 1u);
  // The listener closes just after the crash.
  EXPECT_TRUE(testing::waitFor([&] { return fetch(Call{"GET", fake.baseURL() + "/v1/models"}).code == CURLE_COULDNT_CONNECT; }));
  EXPECT_TRUE(fake.crashed());
  // Here the fake ended the exchange, so it does not count as a client that went away.
  EXPECT_EQ(fake.abortedCount(), 0u);
}

TEST(FakeUpstream, NoticesAClientThatHangsUpMidStream) {
  FakeUpstream fake;
  auto hold = makeHold();  // never released: only the hang-up ends the reply
  fake.enqueue("/v1/chat/completions", Reply::sse({"data: 1\n\n", "data: 2\n\n"}).holdBefore(1, hold));
  Call call = post(fake, "/v1/chat/completions", "{}");
  // The client leaves while the reply waits at the hold before chunk 1. No write is under way that
  // could fail, so the fake has to notice the closed connection while waiting.
  call.abortWhen = "data: 1";
  auto r = fetch(call);
  EXPECT_EQ(r.code, CURLE_WRITE_ERROR);
  ASSERT_TRUE(fake.waitForAborts(1));
  EXPECT_TRUE(fake.lastRequest()->clientGone);
  // Shows that the hang-up, not a release, ended the wait.
  EXPECT_FALSE(hold->released());
}

TEST(FakeUpstream, StoppingWithAHeldReplyCutsItWithoutAnAnswer) {
  auto hold = makeHold();
  // Declared outside the block so that the request outlives the fake. The optional is there
  // because a Transfer needs a Call to be built and cannot be moved; emplace builds it in place.
  std::optional<Transfer> t;
  {
    FakeUpstream fake;
    fake.enqueue("/held", Reply::text(200, "never").holdHeaders(hold));
    t.emplace(post(fake, "/held", ""));
    // Makes sure the reply is really being held when the block ends; otherwise the fake could be
    // destroyed before the request reached it.
    ASSERT_TRUE(hold->waitReached());
  }
  // The fake is gone by now, and its destructor had to cut the reply by itself, because nobody
  // releases the hold.
  t->join();
  EXPECT_EQ(t->code, CURLE_GOT_NOTHING);
}

}  // namespace
}  // namespace corvane::fakes
