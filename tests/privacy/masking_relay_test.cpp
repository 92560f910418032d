// Masking of relayed requests end to end: a gateway with the shield on in front of a fake
// upstream that records what it received.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/crypto.h"
#include "common/log.h"
#include "config/config.h"
#include "fakes/fake_upstream.h"
#include "privacy/hint.h"
#include "privacy/pseudonym.h"
#include "privacy/redactor.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using fakes::FakeUpstream;
using testing::httpRequest;
using testing::RunningGateway;

// The real values of the request text, in the order they appear, with the stand-in the
// upstream must see instead of each.
struct Secret {
  // kind is what the log must name as the reason: "list" for a registered value, otherwise the
  // kind of the detector that found it. The three members stand in the order in which a
  // privacy::Hit is filled.
  std::string real, standIn, kind;
};

const std::vector<Secret>& secrets() {
  using namespace privacy;
  static const std::vector<Secret> s = {
      {"10.20.30.40", "192.0.2.1", "list"},  // the registered server: address and password
      {"Zx9pass-Q7w", common::md5Hex("Zx9pass-Q7w"), "list"},
      {"10.0.0.5", pseudoIPv4("10.0.0.5"), "ipv4"},
      {"2408:8207:18a4:3c1:5de2:7a1b:9c4:e01f", pseudoIPv6("2408:8207:18a4:3c1:5de2:7a1b:9c4:e01f"), "ipv6"},
      {"zhang.wei@corp-mail.cn", pseudoEmail("zhang.wei@corp-mail.cn"), "email"},
      {"13812345678", pseudoPhone("13812345678"), "phone"},
      {"3c:22:fb:12:9a:01", pseudoMAC("3c:22:fb:12:9a:01"), "mac"},
      {"sk-live0123456789abcdefXYZ", pseudoKey("sk-live0123456789abcdefXYZ"), "key"},
      {"db.prod.corp:5432", pseudoHost("db.prod.corp") + ":5432", "host_port"},
  };
  return s;
}

// Holds each value of secrets() once and in the same order. The line break and the Chinese text
// make the JSON escaping and multi-byte handling count when an answer quotes it. The server's
// port, 22, also occurs inside the MAC address, yet has no entry in secrets(): a replacement of
// the port would break the list comparison.
const std::string kText =
    "登录 10.20.30.40 的密码是 Zx9pass-Q7w; proxy 10.0.0.5, v6 2408:8207:18a4:3c1:5de2:7a1b:9c4:e01f\n"
    "mail zhang.wei@corp-mail.cn tel 13812345678 nic 3c:22:fb:12:9a:01 key=sk-live0123456789abcdefXYZ "
    "dsn db.prod.corp:5432";

config::Channel channel(const std::string& name, const std::string& base, std::vector<std::string> models) {
  config::Channel c;
  c.Name = name;
  c.BaseURL = base;
  // The key follows from the name, so channel "up" authenticates with "key-up". The header test
  // registers exactly that string as a secret.
  c.APIKey = "key-" + name;
  c.Models = std::move(models);
  c.Enabled = true;
  c.Priority = 1;
  return c.Normalize();
}

// The common starting point: one channel, one registered server and all automatic detection on.
// Tests that then change the resources or the privacy items call config::normalize again before
// they start the gateway.
config::Config shieldedConfig(const std::string& upstream) {
  config::Config cfg;
  // The three model names are the ones requestBody uses. A request without a readable model finds
  // no channel here, so the tests that send one add a catch-all channel.
  cfg.Channels = {channel("up", upstream, {"gpt-m", "claude-m", "embed-m"})};
  config::Resource server;
  server.Kind = "server";
  server.Name = "生产库";
  server.Fields = {{"host", "10.20.30.40"}, {"port", "22"}, {"password", "Zx9pass-Q7w"}};
  server.Enabled = true;
  cfg.Resources = {server};
  cfg.Privacy.Enabled = true;
  // The eight flags are given by position, so the order of the fields in PrivacyAuto matters here;
  // tests that need one off clear it by name afterwards.
  cfg.Privacy.Auto = config::PrivacyAuto{true, true, true, true, true, true, true, true};
  config::normalize(cfg);
  return cfg;
}

// Puts the same text where each endpoint expects its input, so one list of secrets serves all of
// them. Any path other than the three named gets the embeddings form.
std::string requestBody(const std::string& path, bool stream) {
  json::object b;
  json::value text(kText);
  if (path == "/v1/chat/completions") {
    b = {{"model", "gpt-m"}, {"messages", json::array{json::object{{"role", "user"}, {"content", text}}}}};
  } else if (path == "/v1/responses") {
    b = {{"model", "gpt-m"}, {"input", text}};
  } else if (path == "/v1/messages") {
    b = {{"model", "claude-m"}, {"max_tokens", 64},
         {"messages", json::array{json::object{{"role", "user"}, {"content", text}}}}};
  } else {
    b = {{"model", "embed-m"}, {"input", text}};
  }
  // The field is left out, not set to false, for a plain request.
  if (stream) b["stream"] = true;
  return json::serialize(b);
}

// Each test gets its own directory, fake upstream and gateway. A test calls start() with its
// configuration first; relay() and newestDetail() use the gateway without checking that there is
// one.
class MaskingRelay : public ::testing::Test {
 protected:
  // The new gateway is built before the assignment destroys an old one. Tests that start a second
  // one therefore reset gw_ first, so that two never run over the same config.json.
  void start(const config::Config& cfg) { gw_ = std::make_unique<RunningGateway>(cfg, dir_.file("config.json")); }
  // Posts a body and returns what the upstream received.
  std::string relay(const std::string& path, const std::string& body) {
    // Forgetting earlier requests means that whatever is read below belongs to this call. If
    // nothing arrived, the result is an empty string, not the body of the call before.
    up_.clearReceived();
    auto r = httpRequest("POST", gw_->url(path), body, {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    auto got = up_.lastRequest();
    return got ? got->body : std::string();
  }
  // The detail of the newest call (recorded just after the answer went out).
  std::optional<records::LogDetail> newestDetail(size_t calls) {
    // calls is the number of calls made to this gateway so far. Without the wait, List(1) could
    // still give the call before, because the record is written after the client has its answer.
    testing::waitFor([&] { return gw_->app().logs().Count() >= calls; });
    auto logs = gw_->app().logs().List(1);
    if (logs.empty()) return std::nullopt;
    return gw_->app().getDetail(logs[0].ID);
  }

  // Members are destroyed in reverse order: the gateway goes first, while the upstream it talks to
  // and the directory with its config.json still exist. Moving gw_ up would turn that round.
  testing::TempDir dir_;
  FakeUpstream up_;
  std::unique_ptr<RunningGateway> gw_;
};

// Four endpoints, each plain and streamed, make eight calls to one gateway. Each is checked twice:
// in the body the upstream received and in the record the gateway kept of it.
TEST_F(MaskingRelay, UpstreamSeesOnlyStandInsOnEveryEndpoint) {
  start(shieldedConfig(up_.baseURL()));
  size_t calls = 0;
  for (const char* path : {"/v1/chat/completions", "/v1/responses", "/v1/messages", "/v1/embeddings"})
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(path) + (stream ? " streamed" : ""));
      std::string body = requestBody(path, stream);
      std::string sent = relay(path, body);
      ++calls;
      // Both checks are needed. A body that had simply lost the text would pass the first one;
      // only the second shows that each value was replaced.
      for (const auto& s : secrets()) {
        EXPECT_EQ(sent.find(s.real), std::string::npos) << s.real << " reached the upstream";
        EXPECT_NE(sent.find(s.standIn), std::string::npos) << s.standIn << " missing";
      }
      // Only the values changed: the body is still the client's JSON.
      auto parsed = common::parseJSON(sent);
      ASSERT_TRUE(parsed.ok());
      // Only the model is compared, not the whole body, because the shield also adds its hint to
      // some of these requests.
      EXPECT_EQ(parsed->at("model"), json::parse(body).at("model"));

      auto detail = newestDetail(calls);
      ASSERT_TRUE(detail);
      // The record keeps both sides: the body as the client wrote it, with the real values, and
      // the body as it went to the channel.
      EXPECT_EQ(detail->RequestText, body);
      EXPECT_EQ(detail->ReqToChannel, sent);
      EXPECT_EQ(detail->Masked, int(secrets().size()));
      std::vector<privacy::Hit> want;
      for (const auto& s : secrets()) want.push_back({s.real, s.standIn, s.kind});
      // Equality covers order and completeness: the nine hits must come in the order of the text,
      // with no further one, such as a part of a longer value reported by itself.
      EXPECT_EQ(detail->Replacements, want);
    }
}

TEST_F(MaskingRelay, SameStandInsAfterARestart) {
  auto cfg = shieldedConfig(up_.baseURL());
  // SaveAtomic returns something that is true on failure, hence ASSERT_FALSE for a successful
  // save.
  ASSERT_FALSE(config::SaveAtomic(dir_.file("config.json"), cfg));
  std::string body = requestBody("/v1/chat/completions", false);
  auto loaded = config::Load(dir_.file("config.json"));
  ASSERT_TRUE(loaded.ok());
  start(loaded.value());
  std::string first = relay("/v1/chat/completions", body);
  // The first gateway is gone before the file is read again, so the second one shares nothing with
  // it but what is on disk.
  gw_.reset();

  auto reloaded = config::Load(dir_.file("config.json"));
  ASSERT_TRUE(reloaded.ok());
  start(reloaded.value());
  std::string second = relay("/v1/chat/completions", body);
  EXPECT_EQ(first, second);
  // Two unmasked bodies would be equal as well; this rules that out.
  EXPECT_NE(first, body);
}

TEST_F(MaskingRelay, OffLeavesTheBodyAlone) {
  auto off = shieldedConfig(up_.baseURL());
  off.Privacy.Enabled = false;
  start(off);
  std::string body = requestBody("/v1/chat/completions", false);
  EXPECT_EQ(relay("/v1/chat/completions", body), body);
  auto detail = newestDetail(1);
  ASSERT_TRUE(detail);
  // No second body was made, so the record leaves this empty instead of repeating the request
  // text.
  EXPECT_EQ(detail->ReqToChannel, "");
  EXPECT_EQ(detail->Masked, 0);
  EXPECT_TRUE(detail->Replacements.empty());
}

// The shield never fails open: values whose replacements collide are masked all the same,
// and rules that cannot be built at all (a hand-edited config.json) refuse the request.
TEST_F(MaskingRelay, NeverFailsOpen) {
  auto shared = shieldedConfig(up_.baseURL());
  // Two values share one replacement, and the third has the registered server's real address as
  // its own. Using that last one as written would send a real value out in place of another.
  shared.Privacy.Items = {{"a", "alpha-value", "other", "manual", "same-rep", true},
                          {"b", "beta-value", "other", "manual", "same-rep", true},
                          {"g", "gamma-value", "other", "manual", "10.20.30.40", true}};  // another real value
  config::normalize(shared);
  start(shared);
  std::string plain =
      R"({"model":"gpt-m","messages":[{"role":"user","content":"alpha-value beta-value gamma-value Zx9pass-Q7w 10.0.0.5"}]})";
  std::string sent = relay("/v1/chat/completions", plain);
  // The request does not contain 10.20.30.40. It is in this list because it would appear if
  // gamma-value were replaced by its configured text.
  for (const char* real : {"alpha-value", "beta-value", "gamma-value", "10.20.30.40", "Zx9pass-Q7w", "10.0.0.5"})
    EXPECT_EQ(sent.find(real), std::string::npos) << real << " reached the upstream: " << sent;
  // The shared replacement is used for both values, while gamma-value gets its MD5 in place of the
  // unusable one.
  EXPECT_NE(sent.find("same-rep same-rep " + common::md5Hex("gamma-value")), std::string::npos) << sent;
  // The shared stand-in is ambiguous: an answer that quotes it gets it back as it is.
  up_.enqueue("/v1/chat/completions", fakes::Reply::fromJSON(200, {{"choices", json::array{json::object{
      {"index", 0}, {"message", {{"role", "assistant"}, {"content", "same-rep and " + common::md5Hex("gamma-value")}}}}}}}));
  // relay() returns what the upstream saw; here the client's answer matters, so the request is
  // sent directly. The quoted hash belongs to one value and is restored, while same-rep could mean
  // alpha-value or beta-value and stays.
  auto r = httpRequest("POST", gw_->url("/v1/chat/completions"), plain, {"Content-Type: application/json"});
  EXPECT_NE(r.body.find("same-rep and gamma-value"), std::string::npos) << r.body;
  gw_.reset();

  auto broken = shieldedConfig(up_.baseURL());
  config::Resource huge;
  huge.Kind = "custom";
  huge.Name = "huge";
  // One byte over the limit for a value is enough to make the rules impossible to build.
  huge.Fields = {{"value", std::string(privacy::Rules::kMaxValueBytes + 1, 'z')}};
  huge.Enabled = true;
  broken.Resources.push_back(huge);
  config::normalize(broken);
  start(broken);
  up_.clearReceived();
  // Two endpoints are tried, which is why the record is awaited with a count of 2 below. The new
  // gateway starts its log afresh.
  for (const char* path : {"/v1/chat/completions", "/v1/messages"}) {
    auto refused = httpRequest("POST", gw_->url(path), requestBody(path, false), {"Content-Type: application/json"});
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_NE(refused.body.find("隐私保护规则无法建立"), std::string::npos) << refused.body;
  }
  // The status alone would not prove that the request stayed inside; the upstream's own count
  // does.
  EXPECT_EQ(up_.requestCount(), 0u) << "a request went out although the shield could not mask it";
  auto detail = newestDetail(2);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->Status, 503);
  // The record gives the specific reason, the value over its limit, while the client is told in
  // general that the rules could not be built.
  EXPECT_NE(detail->Err.find("超过上限"), std::string::npos) << detail->Err;
}

// Bodies that are not JSON, not UTF-8, or one huge string are masked all the same.
TEST_F(MaskingRelay, OddBodies) {
  // The body below is not JSON and so names no model. Without the catch-all channel it would have
  // nowhere to go, and the masking could not be observed.
  auto cfg = shieldedConfig(up_.baseURL());
  auto all = channel("all", up_.baseURL(), {});
  all.CatchAll = true;
  cfg.Channels.push_back(all);
  start(cfg);
  up_.enqueue("/v1/chat/completions", fakes::Reply::text(200, "ok"));
  std::string notJson = "ping 10.0.0.5 \xff\xfe Zx9pass-Q7w {";
  std::string sent = relay("/v1/chat/completions", notJson);
  // Exact equality shows three things at once: both values are replaced, the bytes that are not
  // UTF-8 pass unchanged, and no hint is added to a body that is not JSON.
  EXPECT_EQ(sent, "ping " + privacy::pseudoIPv4("10.0.0.5") + " \xff\xfe " + common::md5Hex("Zx9pass-Q7w") + " {");
  auto detail = newestDetail(1);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->Model, "");
}

// The text of an answer as a client assembles it: the message of a plain answer, the
// deltas of a stream. `args` gets the streamed arguments of the chat tool call.
std::string answerText(const std::string& path, const std::string& body, bool stream, std::string* args = nullptr) {
  // Each endpoint keeps the text of a plain answer in another place. at_pointer throws if it is
  // missing, so an answer of the wrong shape fails the test instead of giving an empty text.
  if (!stream) {
    auto v = json::parse(body);
    if (path == "/v1/chat/completions") return std::string(v.at_pointer("/choices/0/message/content").as_string());
    if (path == "/v1/responses") return std::string(v.at_pointer("/output/0/content/0/text").as_string());
    return std::string(v.at_pointer("/content/0/text").as_string());
  }
  std::string text;
  size_t at = 0;
  // Goes through the body line by line: the 6 skipped characters are "data: ", and the search
  // resumes at the end of that line, so the same letters inside a payload do not start another
  // event. If the last line has no line break, end is npos, the rest is taken and the next search
  // ends the loop.
  while ((at = body.find("data: ", at)) != std::string::npos) {
    size_t end = body.find('\n', at);
    std::string data = body.substr(at + 6, end - at - 6);
    at = end;
    // The closing line of a chat stream is not JSON and carries no text.
    if (data == "[DONE]") continue;
    auto v = common::parseJSON(data);
    EXPECT_TRUE(v.ok()) << "an event that is not JSON: " << data;
    if (!v.ok()) continue;
    if (path == "/v1/chat/completions") {
      // With an error code, find_pointer gives null for a missing path instead of throwing. Chunks
      // that carry only a role, a finish reason or tool arguments have no content and are passed
      // over.
      boost::system::error_code ec;
      if (auto* c = v->find_pointer("/choices/0/delta/content", ec); c && c->is_string()) text += c->get_string();
      if (auto* a = v->find_pointer("/choices/0/delta/tool_calls/0/function/arguments", ec); args && a)
        *args += a->as_string();
    } else if (path == "/v1/responses") {
      // Only the deltas are added up. The closing events of such a stream repeat the full text and
      // would double it.
      if (v->at("type") == "response.output_text.delta") text += v->at("delta").as_string();
    } else if (v->at("type") == "content_block_delta") {
      text += v->at_pointer("/delta/text").as_string();
    }
  }
  return text;
}

TEST_F(MaskingRelay, AnswersQuotingStandInsBringBackTheRealValues) {
  start(shieldedConfig(up_.baseURL()));
  for (const char* path : {"/v1/chat/completions", "/v1/responses", "/v1/messages"})
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(path) + (stream ? " streamed" : ""));
      auto r = httpRequest("POST", gw_->url(path), requestBody(path, stream),
                           {"Content-Type: application/json", "x-fake-echo: 1", "x-fake-chunk: 7"});
      ASSERT_EQ(r.status, 200) << r.body;
      auto quoted = up_.lastRequest();
      ASSERT_TRUE(quoted);
      // Without this check the test could pass with no masking at all: an upstream that saw the
      // real values would quote them, and nothing would need restoring.
      EXPECT_EQ(quoted->body.find("10.20.30.40"), std::string::npos);
      EXPECT_EQ(answerText(path, r.body, stream), kText);
    }
}

// The arguments are JSON text carried inside a JSON string, cut into small deltas. Restoring has
// to work across the cuts and keep the inner text valid, including the escaped line break of
// kText.
TEST_F(MaskingRelay, StreamedToolCallArgumentsAreRestoredAndStayJSON) {
  start(shieldedConfig(up_.baseURL()));
  const char* path = "/v1/chat/completions";
  auto r = httpRequest("POST", gw_->url(path), requestBody(path, true),
                       {"Content-Type: application/json", "x-fake-echo: 1", "x-fake-tool: 1", "x-fake-chunk: 5"});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string args;
  EXPECT_EQ(answerText(path, r.body, true, &args), kText);
  // Parsed only once all deltas are joined, because a single delta is just a fragment of JSON.
  auto parsed = common::parseJSON(args);
  ASSERT_TRUE(parsed.ok()) << args;
  EXPECT_EQ(*parsed, (json::object{{"text", kText}}));
}

TEST_F(MaskingRelay, ChatLikeRequestsCarryTheHint) {
  start(shieldedConfig(up_.baseURL()));
  auto sent = [&](const char* path, const std::string& body) { return json::parse(relay(path, body)); };
  auto chat = sent("/v1/chat/completions", requestBody("/v1/chat/completions", false));
  // The request had only a user message, so the hint comes as a new system message in front of it.
  EXPECT_EQ(chat.at_pointer("/messages/0"), (json::object{{"role", "system"}, {"content", privacy::privacyHintText}}));
  EXPECT_EQ(sent("/v1/messages", requestBody("/v1/messages", false)).at("system"), json::value(privacy::privacyHintText));
  // A plain-string input has no place for it; embeddings never get it.
  EXPECT_FALSE(sent("/v1/responses", requestBody("/v1/responses", false)).as_object().contains("instructions"));
  EXPECT_EQ(relay("/v1/embeddings", requestBody("/v1/embeddings", false)).find("【系统说明】"), std::string::npos);
  gw_.reset();

  // With nothing to mask, the shield adds nothing either.
  auto idle = shieldedConfig(up_.baseURL());
  // Both sources of rules are removed, the registered values and the automatic detection, while
  // Privacy.Enabled stays true. The exact body then shows that the hint depends on there being
  // something to mask, not on the switch alone.
  idle.Resources.clear();
  idle.Privacy.Auto->Enabled = false;
  config::normalize(idle);
  start(idle);
  std::string body = requestBody("/v1/chat/completions", false);
  EXPECT_EQ(relay("/v1/chat/completions", body), body);
}

TEST_F(MaskingRelay, InterceptLogCountsEachValueOncePerRequest) {
  start(shieldedConfig(up_.baseURL()));
  std::string body = R"({"model":"gpt-m","messages":[{"role":"user","content":"10.20.30.40 and 10.20.30.40, 10.0.0.5"}]})";
  for (int i = 0; i < 3; ++i) relay("/v1/chat/completions", body);
  relay("/v1/chat/completions", R"({"model":"gpt-m","messages":[{"role":"user","content":"only 10.0.0.5"}]})");
  // Read at once, without the wait that newestDetail needs: the values must be in the store by the
  // time the client has its answer.
  auto items = gw_->app().intercepts().view();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Value, "10.0.0.5");  // the most recently seen first
  EXPECT_EQ(items[0].Count, 4);
  EXPECT_EQ(items[0].Kind, "ipv4");
  EXPECT_EQ(items[1].Value, "10.20.30.40");
  EXPECT_EQ(items[1].Count, 3);
  EXPECT_EQ(items[1].Kind, "list");
}

// Streams that are not event streams, or that break off in the middle of an event, reach
// the client with what arrived, restored, and the call is recorded.
TEST_F(MaskingRelay, OddStreamsArriveRestored) {
  start(shieldedConfig(up_.baseURL()));
  const std::string event =
      R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"gpt-m","choices":[{"index":0,"delta":{"content":"at 192.0.2.1 now"},"finish_reason":null}]})"
      "\n\n";
  const std::string anthropicEvent =
      "event: content_block_delta\n"
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"at 192.0.2.1 now"}})"
      "\n\n";
  struct Case {
    const char* name;
    const char* path;
    fakes::Reply reply;
    std::string want;  // in the client's body
  } cases[] = {
      {"chat, not an event stream", "/v1/chat/completions", fakes::Reply::sse({"plain text 192.0", ".2.1 end"}),
       "plain text 10.20.30.40 end"},
      {"messages, not an event stream", "/v1/messages", fakes::Reply::sse({"plain text 192.0", ".2.1 end"}),
       "plain text 10.20.30.40 end"},
      {"chat, broken off mid-event", "/v1/chat/completions",
       fakes::Reply::sse({event, R"(data: {"choices":[{"index":0,"delta":{"content":"more)", "never sent"})
           .breakAfter(2, fakes::Fault::close),
       R"("content":"at 10.20.30.40 now")"},
      {"messages, broken off mid-event", "/v1/messages",
       fakes::Reply::sse({anthropicEvent, "event: content_block_delta\ndata: {\"type\"", "never sent"}).breakAfter(2, fakes::Fault::close),
       R"("text":"at 10.20.30.40 now")"},
  };
  size_t calls = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    up_.enqueue(c.path, c.reply);
    // The request text contains 10.20.30.40. That matters, since an answer restores only the
    // values its own request sent.
    auto r = httpRequest("POST", gw_->url(c.path), requestBody(c.path, true), {"Content-Type: application/json"});
    EXPECT_NE(r.body.find(c.want), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("192.0.2.1"), std::string::npos) << r.body;
    auto detail = newestDetail(++calls);
    ASSERT_TRUE(detail) << "the call was not recorded";
    // Exactly one record per call: a broken stream must be neither lost nor recorded twice.
    EXPECT_EQ(gw_->app().logs().Count(), calls);
  }
}

// A compressed body is read, masked and sent uncompressed; one the shield cannot read is
// refused, never passed on; with the shield off it passes as it came.
TEST_F(MaskingRelay, CompressedBodiesAreMaskedOrRefused) {
  auto cfg = shieldedConfig(up_.baseURL());
  // 1 MiB. The last case holds 8 MiB of spaces, which compress to far less than that, so the limit
  // has to be applied to the decoded size and not to the bytes received.
  cfg.MaxBody = 1 << 20;
  start(cfg);
  const std::string body = requestBody("/v1/chat/completions", false);
  const std::string gz = fakes::gzipCompress(body);
  // encoding goes out as the Content-Encoding header and need not match bytes: two of the cases
  // send the plain body under the name of a compression. 415 stands for a body that cannot be
  // read, 413 for one that is too large once unpacked.
  struct Case {
    const char* label;
    std::string encoding;
    std::string bytes;
    long status;
  } cases[] = {
      {"gzip", "gzip", gz, 200},
      {"gzip named twice, in any case", "GZIP, identity", gz, 200},
      {"brotli", "br", body, 415},
      {"not really gzip", "gzip", body, 415},
      {"a bomb past max_body", "gzip", fakes::gzipCompress(std::string(8 << 20, ' ')), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    up_.clearReceived();
    auto r = httpRequest("POST", gw_->url("/v1/chat/completions"), c.bytes,
                         {"Content-Type: application/json", "Content-Encoding: " + c.encoding});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(up_.requestCount(), 0u) << "a body the shield could not read went upstream";
      continue;
    }
    auto got = up_.lastRequest();
    ASSERT_TRUE(got);
    // The body now goes out decoded, so the header has to go as well; the upstream would otherwise
    // try to unpack plain JSON.
    EXPECT_FALSE(got->hasHeader("content-encoding"));
    ASSERT_TRUE(common::parseJSON(got->body).ok()) << "not sent decoded";
    for (const auto& s : secrets()) EXPECT_EQ(got->body.find(s.real), std::string::npos) << s.real;
  }
  gw_.reset();
  cfg.Privacy.Enabled = false;
  auto all = channel("all", up_.baseURL(), {});
  all.CatchAll = true;
  cfg.Channels.push_back(all);  // a compressed body names no model the gateway can read
  start(cfg);
  up_.clearReceived();
  httpRequest("POST", gw_->url("/v1/chat/completions"), gz, {"Content-Type: application/json", "Content-Encoding: gzip"});
  auto got = up_.lastRequest();
  ASSERT_TRUE(got);
  // Bytes and header have to pass together, since either is useless to the upstream without the
  // other.
  EXPECT_EQ(got->body, gz);
  EXPECT_EQ(got->header("content-encoding"), "gzip");
}

// Registered values in forwarded header values are masked; the protocol's own headers stay,
// and the channel's key (registered by the user too) is set after the masking.
TEST_F(MaskingRelay, HeaderValuesCarryNoRegisteredValue) {
  // Two registered values are chosen to clash with headers that must keep working: the channel's
  // own key and the value of anthropic-beta. The same key is sent in X-Trace as well, where it has
  // to be masked.
  auto cfg = shieldedConfig(up_.baseURL());
  config::Resource key;
  key.Kind = "apikey";
  key.Name = "upstream";
  key.Fields = {{"key", "key-up"}};
  key.Enabled = true;
  config::Resource beta;
  beta.Kind = "custom";
  beta.Name = "beta";
  beta.Fields = {{"value", "tools-2024-04-04"}};
  beta.Enabled = true;
  cfg.Resources.push_back(key);
  cfg.Resources.push_back(beta);
  config::normalize(cfg);
  start(cfg);
  auto r = httpRequest("POST", gw_->url("/v1/messages"), requestBody("/v1/messages", false),
                       {"Content-Type: application/json", "anthropic-version: 2023-06-01",
                        "anthropic-beta: tools-2024-04-04", "X-Db-Password: Zx9pass-Q7w",
                        "X-Trace: host=10.20.30.40;key=key-up"});
  ASSERT_EQ(r.status, 200) << r.body;
  auto got = up_.lastRequest();
  ASSERT_TRUE(got);
  // The first header is a registered value from end to end; the next one holds two inside other
  // text, and only those parts change.
  EXPECT_EQ(got->header("x-db-password"), common::md5Hex("Zx9pass-Q7w"));
  EXPECT_EQ(got->header("x-trace"), "host=192.0.2.1;key=" + common::md5Hex("key-up"));
  EXPECT_EQ(got->header("anthropic-beta"), "tools-2024-04-04");
  EXPECT_EQ(got->header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(got->header("content-type"), "application/json");
  EXPECT_EQ(got->header("authorization"), "Bearer key-up") << "the channel's own authentication";
  auto detail = newestDetail(1);
  ASSERT_TRUE(detail);
  bool named = false;
  for (const auto& h : detail->Replacements) named = named || h.Value == "Zx9pass-Q7w";
  EXPECT_TRUE(named) << "the header's value is among the replacements";
}

// An answer gets back only the real values this request sent: a stand-in of a registered
// value it never mentioned stays as the upstream wrote it, and an address that was not
// masked is not turned into another server's address. A responses request that continues
// stored state restores the registered stand-ins as before.
TEST_F(MaskingRelay, AnswersRestoreOnlyWhatTheRequestSent) {
  auto cfg = shieldedConfig(up_.baseURL());
  cfg.Privacy.Auto->IPv4 = false;
  config::Resource other;
  other.Kind = "server";
  other.Name = "other";
  other.Fields = {{"host", "172.16.0.100"}};
  other.Enabled = true;
  cfg.Resources.push_back(other);
  config::normalize(cfg);
  start(cfg);
  std::string otherStandIn;
  for (const auto& it : gw_->app().Config()->Privacy.Derived)
    if (it.Value == "172.16.0.100") otherStandIn = it.Replacement;
  ASSERT_EQ(otherStandIn, "192.0.2.2");
  // Queues one answer that says upstreamSays, in the shape of the endpoint, then sends body and
  // returns what the client got. The upstream's words are thus independent of the request, which
  // is the point of these cases.
  auto answerTo = [&](const std::string& path, const std::string& body, const std::string& upstreamSays) {
    json::object part{{"type", "output_text"}, {"text", upstreamSays}};
    json::object item{{"type", "message"}, {"content", json::array{part}}};
    json::object message{{"role", "assistant"}, {"content", upstreamSays}};
    json::object choice{{"index", 0}, {"message", message}};
    json::value reply = path == "/v1/responses" ? json::value(json::object{{"output", json::array{item}}})
                                                : json::value(json::object{{"choices", json::array{choice}}});
    up_.enqueue(path, fakes::Reply::fromJSON(200, reply));
    auto r = httpRequest("POST", gw_->url(path), body, {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  };
  auto chat = [](const std::string& text) {
    return common::toJSON(json::object{{"model", "gpt-m"}, {"messages", json::array{json::object{{"role", "user"}, {"content", text}}}}});
  };
  EXPECT_NE(answerTo("/v1/chat/completions", chat("ping the gateway"), "ping 192.0.2.1").find("ping 192.0.2.1"),
            std::string::npos);
  EXPECT_NE(answerTo("/v1/chat/completions", chat("ping 10.20.30.40"), "ping 192.0.2.1").find("ping 10.20.30.40"),
            std::string::npos);
  // 10.20.30.4 is no registered address (10.20.30.40 is): nothing is masked, nothing restored.
  EXPECT_EQ(relay("/v1/chat/completions", chat("ping 10.20.30.4")).find("192.0.2"), std::string::npos);
  EXPECT_NE(answerTo("/v1/chat/completions", chat("ping 10.20.30.4"), "ping 192.0.2.2").find("ping 192.0.2.2"),
            std::string::npos);
  std::string continued = R"({"model":"gpt-m","previous_response_id":"resp_1","input":"and now?"})";
  EXPECT_NE(answerTo("/v1/responses", continued, "ping 192.0.2.1 and 192.0.2.2").find("ping 10.20.30.40 and 172.16.0.100"),
            std::string::npos);
}

// Tool-call arguments that quote a stand-in of a value holding a quote come back as valid
// JSON in every form an answer takes: a whole chat or responses answer, and the responses
// stream's arguments events and its closing response.
TEST_F(MaskingRelay, RestoredArgumentsStayJSON) {
  auto cfg = shieldedConfig(up_.baseURL());
  config::Resource pw;
  pw.Kind = "custom";
  pw.Name = "quoted";
  // A quote and a backslash are the characters that break JSON when put in unescaped. In the
  // arguments the quote has to become \" and, since the arguments are themselves a string in the
  // answer, \\\" in the body.
  pw.Fields = {{"value", R"(pa"ss\word)"}};
  pw.Enabled = true;
  cfg.Resources.push_back(pw);
  config::normalize(cfg);
  start(cfg);
  const std::string standIn = common::md5Hex(R"(pa"ss\word)");
  const std::string args = common::toJSON(json::object{{"pw", standIn}, {"host", "192.0.2.1"}});
  const json::object want{{"pw", R"(pa"ss\word)"}, {"host", "10.20.30.40"}};
  const std::string ask = R"(login 10.20.30.40 with pa\"ss\\word)";  // JSON string content
  // A parse failure is reported with the text and gives a null value, so the comparison with want
  // fails as well and the test goes on to the other forms.
  auto parsedArgs = [](const json::value& v) {
    auto p = common::parseJSON(v.as_string());
    EXPECT_TRUE(p.ok()) << v;
    return p.ok() ? p.value() : json::value();
  };

  up_.enqueue("/v1/chat/completions",
              fakes::Reply::fromJSON(200, {{"choices", json::array{json::object{
                                                {"index", 0},
                                                {"message", {{"role", "assistant"},
                                                             {"tool_calls", json::array{json::object{
                                                                 {"id", "call_1"}, {"type", "function"},
                                                                 {"function", {{"name", "login"}, {"arguments", args}}}}}}}}}}}}));
  auto r = httpRequest("POST", gw_->url("/v1/chat/completions"),
                       R"({"model":"gpt-m","messages":[{"role":"user","content":")" + ask + R"("}]})",
                       {"Content-Type: application/json"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsedArgs(json::parse(r.body).at_pointer("/choices/0/message/tool_calls/0/function/arguments")), want);

  // Used twice: in the whole answer here and in the closing response of the stream below.
  json::object call{{"type", "function_call"}, {"call_id", "call_1"}, {"name", "login"}, {"arguments", args}};
  up_.enqueue("/v1/responses", fakes::Reply::fromJSON(200, {{"output", json::array{call}}}));
  const std::string input = R"({"model":"gpt-m","input":")" + ask + R"("})";
  r = httpRequest("POST", gw_->url("/v1/responses"), input, {"Content-Type: application/json"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsedArgs(json::parse(r.body).at_pointer("/output/0/arguments")), want);

  // Builds one server-sent event, with its type both on the event line and in the data, as the
  // responses stream has it.
  auto named = [](const char* type, json::object data) {
    data["type"] = type;
    return "event: " + std::string(type) + "\ndata: " + common::toJSON(data) + "\n\n";
  };
  // The cut at 20 falls inside the 32-character hash, which starts at offset 7 behind {"pw":" and
  // so is split between the two deltas. The done and completed events repeat the arguments whole
  // and have to be restored by themselves.
  up_.enqueue("/v1/responses",
              fakes::Reply::sse({named("response.function_call_arguments.delta",
                                       {{"item_id", "fc_1"}, {"output_index", 0}, {"delta", args.substr(0, 20)}}),
                                 named("response.function_call_arguments.delta",
                                       {{"item_id", "fc_1"}, {"output_index", 0}, {"delta", args.substr(20)}}),
                                 named("response.function_call_arguments.done",
                                       {{"item_id", "fc_1"}, {"output_index", 0}, {"arguments", args}}),
                                 named("response.completed", {{"response", {{"output", json::array{call}}}}})}));
  r = httpRequest("POST", gw_->url("/v1/responses"), R"({"model":"gpt-m","stream":true,"input":")" + ask + R"("})",
                  {"Content-Type: application/json"});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string deltas;
  // Counts the two events that carry whole arguments. Without it, a stream that lost one of them
  // would pass, since its check would never run.
  int checked = 0;
  for (size_t at = 0; (at = r.body.find("data: ", at)) != std::string::npos;) {
    size_t end = r.body.find('\n', at);
    auto ev = json::parse(r.body.substr(at + 6, end - at - 6));
    at = end;
    std::string type(ev.at("type").as_string());
    if (type == "response.function_call_arguments.delta") deltas += ev.at("delta").as_string();
    if (type == "response.function_call_arguments.done") {
      EXPECT_EQ(parsedArgs(ev.at("arguments")), want);
      ++checked;
    }
    if (type == "response.completed") {
      EXPECT_EQ(parsedArgs(ev.at_pointer("/response/output/0/arguments")), want);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 2) << r.body;
  EXPECT_EQ(parsedArgs(json::value(deltas)), want);
}

}  // namespace
}  // namespace corvane
