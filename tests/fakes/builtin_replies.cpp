// The fake's own answers, shaped like the real services' so that the official client
// libraries parse them.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "common/strings.h"
#include "fakes/fake_upstream.h"
#include "verify/meta.h"

namespace corvane::fakes {

namespace {

// builtinReply compares these with the request path by plain equality. kMessages also selects the
// Anthropic form of error replies; the other routes, and unknown paths, use the OpenAI form.
constexpr const char* kChat = "/v1/chat/completions";
constexpr const char* kResponses = "/v1/responses";
constexpr const char* kEmbeddings = "/v1/embeddings";
constexpr const char* kModels = "/v1/models";
constexpr const char* kMessages = "/v1/messages";

// One counter serves all id kinds and all threads. The atomic increment hands each call its own
// number, so ids never collide even when requests are answered at the same time.
std::atomic<uint64_t> lastId{0};

// The number is padded to ten digits, so the first id of a run asked for with "req_" is
// "req_fake0000000001". Prefixes share the counter, so the numbers under one prefix can have gaps.
std::string newId(const char* prefix) {
  return common::format("%sfake%010llu", prefix, (unsigned long long)++lastId);
}

int64_t unixNow() { return int64_t(std::time(nullptr)); }

// A non-negative integer header within [0, max]; `def` when absent or malformed.
int64_t headerInt(const RecordedRequest& req, std::string_view name, int64_t def, int64_t max) {
  std::string v = common::trimSpace(req.header(name));
  int64_t n = 0;
  // The whole trimmed value must be digits: "12x", "+5" and "-3" give `def`. A number above `max`
  // is clamped to it, but one too large for int64_t fails to parse and also gives `def`.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0) return def;
  return std::min(n, max);
}

// The texts a request carries: strings, and the "text" / "content" members of objects.
void collectText(const json::value& v, std::vector<std::string_view>& out) {
  // The views point into the parsed body, so the body must outlive `out`. Numbers, booleans and
  // null add nothing, and neither do other members of an object, so an image part contributes no
  // text.
  if (v.is_string()) {
    out.emplace_back(v.get_string());
  } else if (v.is_array()) {
    for (const auto& e : v.get_array()) collectText(e, out);
  } else if (v.is_object()) {
    // "text" is visited before "content" whatever their order in the object. The order matters to
    // inputTokens, which hashes the texts one after the other.
    for (const char* key : {"text", "content"})
      if (auto* m = v.get_object().if_contains(key)) collectText(*m, out);
  }
}

int64_t countWords(std::string_view s) {
  int64_t n = 0;
  bool in = false;
  // The unsigned type matters: std::isspace is undefined for negative values, which bytes of
  // multi-byte characters would be as plain char. A word is counted where a blank-to-text change
  // occurs, so "a  b" is 2 and Chinese text without blanks is 1.
  for (unsigned char c : s) {
    bool space = std::isspace(c);
    if (!space && !in) ++n;
    in = !space;
  }
  return n;
}

// The prompt tokens of a request: its words, or, under a profile that bills by characters,
// its characters times the profile's ratio (varied by the jitter, always the same for one
// text).
int64_t inputTokens(const json::object& body, std::initializer_list<const char*> keys,
                    const ModelProfile& profile = {}) {
  std::vector<std::string_view> texts;
  for (const char* k : keys)
    if (auto* v = body.if_contains(k)) collectText(*v, texts);
  int64_t words = 0, chars = 0, cjk = 0;
  // The bytes of all texts run through one xor-and-multiply hash. It stands in for a random
  // source, so the same prompt always gets the same jitter and a test can repeat its figures.
  uint64_t h = 1469598103934665603ull;
  for (auto t : texts) {
    words += countWords(t);
    int64_t c = 0;
    chars += verify::countCharsCJK(t, c);
    cjk += c;
    for (unsigned char c : t) h = (h ^ c) * 1099511628211ull;
  }
  // Without a per-character ratio the word count is the answer. The floor of 1 covers empty
  // prompts and inputs without text, such as lists of token numbers.
  if (profile.tokensPerChar <= 0) return std::max<int64_t>(1, words);
  // Dropping 11 bits leaves 53, which a double holds exactly, so the quotient stays below 1. The
  // factor then lies around 1 by at most the jitter: with a jitter of 0.1 and u = 0.75 it is 1 +
  // 0.1 * 0.5 = 1.05.
  double u = double(h >> 11) / double(1ull << 53);  // in [0, 1)
  double factor = 1 + profile.tokenJitter * (2 * u - 1);
  int64_t messages = 0;
  if (auto* m = body.if_contains("messages"); m && m->is_array()) messages = int64_t(m->get_array().size());
  // A profile without its own CJK rate bills those characters like the others.
  double cjkRate = profile.cjkTokensPerChar > 0 ? profile.cjkTokensPerChar : profile.tokensPerChar;
  double tokens = double(chars - cjk) * profile.tokensPerChar + double(cjk) * cjkRate;
  // The cost per message is added after the jitter and is not varied by it. For 80 other
  // characters at 0.25, 20 CJK ones at 1.0, 3 messages at 4 tokens and a factor of 1: 20 + 20 + 12
  // = 52.
  return std::max<int64_t>(1, std::llround(tokens * factor) + messages * profile.tokensPerMessage);
}

// The text of the last user message (chat and Anthropic "messages", responses "input").
std::string lastUserText(const json::object& body) {
  // "messages" wins when both members are present. makeAnswer uses the result as the key into the
  // profile's answers, so it has to equal the configured question exactly.
  const json::value* list = body.if_contains("messages");
  if (!list) list = body.if_contains("input");
  if (!list) return {};
  if (list->is_string()) return std::string(list->get_string());
  if (!list->is_array()) return {};
  const auto& items = list->get_array();
  // The search runs from the end, so assistant or tool messages after the last user message are
  // passed over. A user message without "content" still ends the search and gives an empty text.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!it->is_object()) continue;
    auto* role = it->get_object().if_contains("role");
    if (!role || !role->is_string() || role->get_string() != "user") continue;
    std::vector<std::string_view> texts;
    if (auto* c = it->get_object().if_contains("content")) collectText(*c, texts);
    std::string out;
    // The parts are joined with nothing between them, unlike in lastText: the parts "a" and "b"
    // are looked up as "ab".
    for (auto t : texts) out += t;
    return out;
  }
  return {};
}

const char* const kWords[] = {"Hello", "from", "the", "fake", "upstream"};

// The i-th piece of the usual answer text: the pieces joined make the whole text.
std::string piece(int64_t i) {
  // The words repeat after the fifth. Each piece but the first brings its own leading blank, so
  // six pieces join to "Hello from the fake upstream Hello".
  std::string w = kWords[i % std::size(kWords)];
  return i == 0 ? w : " " + w;
}

// `text` in pieces of at most `n` characters (a multi-byte character is never split).
std::vector<std::string> splitChars(std::string_view text, size_t n) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = at;
    // Each round takes one lead byte and then the continuation bytes (10xxxxxx) after it, so `end`
    // stops only between characters. `n` must be at least 1: with 0 neither `end` nor `at` would
    // move and the outer loop would not finish.
    for (size_t chars = 0; end < text.size() && chars < n; ++chars)
      do ++end;
      while (end < text.size() && (uint8_t(text[end]) & 0xC0) == 0x80);
    out.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// The blank line ends the event. eventData relies on this layout when it reads the payload back
// from "data: " up to the next line feed.
std::string dataEvent(const json::value& v) { return "data: " + common::toJSON(v) + "\n\n"; }

std::string namedEvent(std::string_view name, const json::value& v) {
  return "event: " + std::string(name) + "\ndata: " + common::toJSON(v) + "\n\n";
}

// The content events of a stream differ only in their text: the event is serialised once
// with a marker in place of the text, and each piece is spliced in (the benchmark streams
// hundreds of thousands of them).
class ContentEvent {
 public:
  // The argument must contain the marker. The search runs from the back because a request may name
  // its model "__piece__", and that echoed name stands earlier in the event.
  explicit ContentEvent(const std::string& serialised) {
    // The text is the last member serialised, after the echoed model name.
    auto at = serialised.rfind(kMarker);
    before_ = serialised.substr(0, at);
    after_ = serialised.substr(at + std::strlen(kMarker));
  }
  std::string with(std::string_view text) const {
    std::string out = before_;
    // The marker was cut out together with its quotes, so appendJSONString supplies both the
    // quotes and the escaping. A piece holding a quote or a line feed therefore still gives valid
    // JSON.
    common::appendJSONString(out, text);
    return out + after_;
  }
  // kMarker is kText as it looks once serialised, with quotes. The template is built with kText
  // and searched for kMarker, so the two must change together.
  static constexpr const char* kMarker = "\"__piece__\"";
  static constexpr const char* kText = "__piece__";

 private:
  std::string before_, after_;
};

// ---- errors ----

std::string openaiErrorType(int status) {
  // 429 is tested by itself; every other status below 500 counts as the client's mistake. 529 has
  // no type of its own here and becomes "server_error".
  if (status == 429) return "rate_limit_error";
  if (status >= 500) return "server_error";
  return "invalid_request_error";
}

// Statuses not in the list fall back by range: 400 gives "invalid_request_error" and 503 gives
// "api_error". 529 needs its own case because the range would make it an "api_error".
std::string anthropicErrorType(int status) {
  switch (status) {
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 529: return "overloaded_error";
  }
  return status >= 500 ? "api_error" : "invalid_request_error";
}

// The two services differ in the body's shape and also in the header that carries the request id:
// "request-id" for Anthropic, "x-request-id" for OpenAI.
Reply errorReply(bool anthropic, int status, const std::string& message) {
  if (anthropic)
    return Reply::fromJSON(status, {{"type", "error"},
                                    {"error", {{"type", anthropicErrorType(status)}, {"message", message}}}})
        .header("request-id", newId("req_"));
  return Reply::fromJSON(status, {{"error",
                                   {{"message", message},
                                    {"type", openaiErrorType(status)},
                                    {"code", nullptr},
                                    {"param", nullptr}}}})
      .header("x-request-id", newId("req_"));
}

// "fail-<status>" asks for that error status (400..599).
int failStatus(std::string_view model) {
  // 0 means that no failure is asked for. "fail-503" gives 503, while "fail-50x" and "fail-200"
  // give 0 and are then answered like any other model name.
  if (!common::startsWith(model, "fail-")) return 0;
  auto digits = model.substr(5);
  int status = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  if (ec != std::errc() || end != digits.data() + digits.size() || status < 400 || status > 599) return 0;
  return status;
}

// ---- streams ----

struct StreamShape {
  int64_t events = 5;
  Ms delay{0};
  size_t chunk = 0;  // 0: one write per event
  std::vector<std::string> pieces;  // the answer's text, one content event each
  bool toolCall = false;  // streamed chat: the text also as the arguments of a tool call
  bool toolRepeat = false;  // ... with its id, type and name repeated on every delta
  bool echo = false;      // the answer quotes the request's last message
  int64_t choices = 1;    // chat: "n", the number of choices
  bool logprobs = false;  // chat: "logprobs": true
};

// The text of the last message (or of the whole input), which an echoing answer quotes.
std::string lastText(const json::object& body) {
  std::vector<std::string_view> texts;
  for (const char* key : {"messages", "input"}) {
    const auto* v = body.if_contains(key);
    if (!v) continue;
    // Only the last element of a list is quoted, but a string is taken whole. An empty list takes
    // the other branch, where it contributes nothing.
    if (v->is_array() && !v->get_array().empty()) collectText(v->get_array().back(), texts);
    else collectText(*v, texts);
  }
  std::string text;
  // Both branches of the conditional yield `text` itself; the second appends a blank first. So "a"
  // and "b" become "a b", with no blank in front of the first.
  for (auto t : texts) (text.empty() ? text : text += ' ') += t;
  return text;
}

StreamShape streamShape(const RecordedRequest& req, const json::object& body) {
  StreamShape s;
  // The upper limits bound the memory and time one request can cost: at most a million events, ten
  // minutes between two of them, and writes of 1 GiB.
  s.events = headerInt(req, "x-fake-events", 5, 1'000'000);
  s.delay = Ms(headerInt(req, "x-fake-delay-ms", 0, 600'000));
  s.chunk = size_t(headerInt(req, "x-fake-chunk", 0, 1 << 30));
  if (req.header("x-fake-echo") == "1") {
    // When echoing, the quoted text decides the number of events and x-fake-events has no effect.
    // An empty last message gives no pieces, so the stream has no content events.
    s.pieces = splitChars(lastText(body), 5);
    s.events = int64_t(s.pieces.size());
  } else {
    for (int64_t i = 0; i < s.events; ++i) s.pieces.push_back(piece(i));
  }
  s.toolCall = req.header("x-fake-tool") == "1";
  s.toolRepeat = req.header("x-fake-tool-repeat") == "1";
  s.echo = req.header("x-fake-echo") == "1";
  // The result stays within 1 to 8: "n": 0 gives 1 and "n": 20 gives 8. A value that is not an
  // integer leaves the default of 1.
  if (auto* n = body.if_contains("n"); n && n->is_int64()) s.choices = std::clamp<int64_t>(n->get_int64(), 1, 8);
  if (auto* l = body.if_contains("logprobs"); l && l->is_bool()) s.logprobs = l->get_bool();
  return s;
}

const char kThought[] = "Let me think this through step by step.";

// What one answer says and reports, whatever its wire format.
struct Answer {
  // makeAnswer fills this once per request, and the chat, responses and messages writers only read
  // it. The three formats therefore report the same text and the same token counts for equal
  // inputs.
  std::string model;        // reported
  std::string fingerprint;  // empty: null
  bool reasoning = false;
  std::string thought = kThought;  // the reasoning text (quoting the request when echoing)
  int64_t promptTokens = 1;
  std::vector<std::string> pieces;  // one per content event; joined, the text
  int64_t completion = 0;    // billed completion tokens; 0: one per piece
  int64_t reasoningTok = 0;  // of them, reasoning tokens (reported when above 0)
  Ms firstToken{0};          // streams: the wait before the first text
  double tokensPerSecond = 0;  // streams: the pace of the text after it

  std::string text() const {
    std::string s;
    for (const auto& p : pieces) s += p;
    return s;
  }
  // Without a billed count each piece is one token, so the five default pieces report 5, and an
  // echo of an empty text reports 0.
  int64_t completionTokens() const { return completion > 0 ? completion : int64_t(pieces.size()); }
};

// A profile's answer text in stream pieces of at most three characters.
std::vector<std::string> splitText(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    // At least one byte is taken per character, so the loop moves on even where utf8SeqLen gives
    // 0.
    for (int n = 0; n < 3 && i < text.size(); ++n) i += std::max<size_t>(1, common::utf8SeqLen(text, i));
    out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

Answer makeAnswer(const json::object& body, const std::string& requested, std::initializer_list<const char*> promptKeys,
                  const ModelProfile& profile, const StreamShape& shape) {
  Answer a;
  // A profile can report a different model from the one requested, which lets a test play an
  // upstream that swaps models.
  a.model = profile.model.empty() ? requested : profile.model;
  a.fingerprint = profile.fingerprint;
  a.reasoning = profile.reasoning;
  if (shape.echo) a.thought += " " + lastText(body);
  a.promptTokens = inputTokens(body, promptKeys, profile);
  std::string text = profile.otherAnswer;
  // An answer configured for exactly this question comes first, then the profile's general answer.
  // Only when both are empty do the pieces from the request's headers count, so a profile with an
  // answer overrides x-fake-events and the echoed text.
  if (auto it = profile.answers.find(lastUserText(body)); it != profile.answers.end()) text = it->second;
  if (!text.empty()) {
    a.pieces = splitText(text);
  } else {
    a.pieces = shape.pieces;
  }
  if (profile.completionTokensPerChar > 0) {
    std::string all = a.text();
    // The thought is billed only when the answer will show it. With 60 answer characters, 40 of
    // thought, a rate of 0.25 and no jitter, the completion is 25 tokens, 10 of them reasoning.
    int64_t thought = a.reasoning ? common::countChars(a.thought) : 0;
    // The jitter is drawn from the answer's text here, not from the prompt, so it is independent
    // of the one in inputTokens yet fixed for a given answer.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : all) h = (h ^ c) * 1099511628211ull;
    double u = double(h >> 11) / double(1ull << 53);
    double factor = 1 + profile.tokenJitter * (2 * u - 1);
    a.completion = std::max<int64_t>(
        1, std::llround(double(common::countChars(all) + thought) * profile.completionTokensPerChar * factor));
    // The reasoning share is computed without the jitter factor, so it does not move with the
    // total.
    a.reasoningTok = std::llround(double(thought) * profile.completionTokensPerChar);
  }
  a.firstToken = Ms(profile.firstTokenMs);
  a.tokensPerSecond = profile.tokensPerSecond;
  return a;
}

// The payload of an event's "data:" line.
std::string_view eventData(std::string_view event) {
  size_t at = event.find("data: ");
  // An event without a data line gives an empty view. For a named event the search skips the
  // "event:" line, which comes first.
  if (at == std::string_view::npos) return {};
  std::string_view rest = event.substr(at + 6);
  return rest.substr(0, rest.find('\n'));
}

// The waits of a paced answer: `firstToken` before the first event with answer or
// reasoning text, then the rest of the completion tokens spread evenly over the events
// with text after it, so that they arrive at `tokensPerSecond`.
std::vector<Ms> textDelays(const std::vector<std::string>& events, const Answer& a) {
  std::vector<Ms> out(events.size(), Ms(0));
  // An unpaced answer returns here, before any event is parsed; this keeps long streams cheap.
  if (a.firstToken <= Ms(0) && a.tokensPerSecond <= 0) return out;
  std::vector<size_t> text;
  for (size_t i = 0; i < events.size(); ++i) {
    auto m = verify::collectJSONMeta(eventData(events[i]));
    // Events that carry no text, such as the opening and closing ones, keep a wait of 0. Reasoning
    // counts as text, so the first-token wait falls before the thought when there is one.
    if (m.ContentChars + m.OutputChars + m.ReasoningChars > 0) text.push_back(i);
  }
  if (text.empty()) return out;
  out[text[0]] = a.firstToken;
  // The first text event is taken to bring the first token, so only the others are paced. 21
  // tokens at 10 per second leave 20 / 10 * 1000 = 2000 ms; over five text events that is 500 ms
  // before each of the last four.
  double total = a.tokensPerSecond > 0 ? double(a.completionTokens() - 1) / a.tokensPerSecond * 1000 : 0;
  double prev = 0;
  for (size_t k = 1; k < text.size(); ++k) {
    double at = total * double(k) / double(text.size() - 1);
    // The wait is the difference of two rounded points in time, so rounding errors do not add up.
    // 1000 ms over three gaps gives 333, 334 and 333, which is 1000 again. The division above is
    // by at least 1, since the loop needs two text events.
    out[text[k]] = Ms(std::llround(at) - std::llround(prev));
    prev = at;
  }
  return out;
}

// The events as a stream reply: one write per event, or the bytes cut into fixed-size
// writes. Either way the delay comes before each write that starts a new event.
Reply streamReply(const std::vector<std::string>& events, const StreamShape& shape, const Answer* paced = nullptr) {
  Reply r = Reply::sse({});
  std::vector<Ms> extra = paced ? textDelays(events, *paced) : std::vector<Ms>(events.size(), Ms(0));
  if (shape.chunk == 0) {
    // The first event waits only for its paced time; the fixed delay separates events and so
    // starts with the second.
    for (size_t i = 0; i < events.size(); ++i)
      r.chunks.push_back({events[i], (i ? shape.delay : Ms(0)) + extra[i], nullptr});
    return r;
  }
  std::string all;
  std::vector<size_t> starts;
  for (const auto& e : events) {
    // Records where each event begins in the joined bytes. The loop below needs this because a
    // write can begin or end anywhere within an event.
    starts.push_back(all.size());
    all += e;
  }
  size_t next = 1;  // the next event start that is owed a delay
  for (size_t at = 0; at < all.size(); at += shape.chunk) {
    size_t end = std::min(all.size(), at + shape.chunk);
    bool startsEvent = false;
    Ms wait{at == 0 ? extra[0] : Ms(0)};
    // One write can cover several starts. Their paced waits add up, but the fixed delay is charged
    // once per write. Three events of 10 bytes in writes of 15: the first write (0 to 15) covers
    // the start at 10, the second the start at 20, and each waits one delay.
    while (next < starts.size() && starts[next] < end) {
      startsEvent = true;
      wait += extra[next];
      ++next;
    }
    r.chunks.push_back({all.substr(at, end - at), (startsEvent ? shape.delay : Ms(0)) + wait, nullptr});
  }
  return r;
}

// ---- OpenAI chat completions ----

json::object usageChat(int64_t prompt, int64_t completion, int64_t reasoning = 0) {
  json::object u{{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}};
  // The details are left out when there are no reasoning tokens to report, so a plain answer's
  // usage has just the three totals.
  if (reasoning > 0) u["completion_tokens_details"] = {{"reasoning_tokens", reasoning}};
  return u;
}

Reply chatReply(const Answer& a, bool stream, const StreamShape& shape) {
  std::string id = newId("chatcmpl-");
  int64_t created = unixNow();
  json::value fingerprint = a.fingerprint.empty() ? json::value(nullptr) : json::value(a.fingerprint);
  // The log probabilities of a piece of text, in the shape of the service's.
  auto logprobsOf = [&](std::string_view piece) -> json::value {
    if (!shape.logprobs) return nullptr;
    // The bytes are the piece's UTF-8 encoding as numbers, so "é" gives 195 and 169. The piece is
    // reported as one token, however long it is; in a complete answer that is the whole text.
    json::array bytes;
    for (unsigned char c : piece) bytes.emplace_back(int64_t(c));
    return json::object{{"content", json::array{json::object{
                                        {"token", piece}, {"logprob", -0.25}, {"bytes", bytes}, {"top_logprobs", json::array()}}}},
                        {"refusal", nullptr}};
  };
  if (!stream) {
    json::object message{{"role", "assistant"}};
    if (a.reasoning) message["reasoning_content"] = a.thought;
    message["content"] = a.text();
    message["refusal"] = nullptr;
    json::array choices;
    for (int64_t i = 0; i < shape.choices; ++i)
      choices.emplace_back(json::object{
          {"index", i}, {"message", message}, {"logprobs", logprobsOf(a.text())}, {"finish_reason", "stop"}});
    return Reply::fromJSON(200, {{"id", id},
                                 {"object", "chat.completion"},
                                 {"created", created},
                                 {"model", a.model},
                                 {"choices", std::move(choices)},
                                 {"usage", usageChat(a.promptTokens, a.completionTokens(), a.reasoningTok)},
                                 {"system_fingerprint", fingerprint}});
  }
  // One chunk with the same delta for every choice.
  auto chunk = [&](json::value delta, json::value finish, std::string_view piece = {}) {
    // `delta` and `finish` are copied for each choice, not moved, because each choice needs its
    // own. An empty `piece` marks a chunk without answer text, and its log probabilities are null.
    json::array choices;
    for (int64_t i = 0; i < shape.choices; ++i)
      choices.emplace_back(json::object{{"index", i},
                                        {"delta", delta},
                                        {"logprobs", piece.empty() ? json::value(nullptr) : logprobsOf(piece)},
                                        {"finish_reason", finish}});
    return json::object{{"id", id},
                        {"object", "chat.completion.chunk"},
                        {"created", created},
                        {"model", a.model},
                        {"system_fingerprint", fingerprint},
                        {"choices", std::move(choices)}};
  };
  std::vector<std::string> events;
  // The opening chunk names the role with an empty content; the deltas after it carry no role.
  events.push_back(dataEvent(chunk({{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}}, nullptr)));
  if (a.reasoning) events.push_back(dataEvent(chunk({{"reasoning_content", a.thought}}, nullptr)));
  // The template works only when the text stands once in the event. Several choices repeat it, and
  // log probabilities change with each piece, so those streams serialise every chunk in full.
  if (shape.choices == 1 && !shape.logprobs) {
    ContentEvent content(dataEvent(chunk({{"content", ContentEvent::kText}}, nullptr)));
    for (const auto& p : a.pieces) events.push_back(content.with(p));
  } else {
    for (const auto& p : a.pieces) events.push_back(dataEvent(chunk({{"content", p}}, nullptr, p)));
  }
  // Either header is enough to get the tool call. It follows the content events, so such a stream
  // carries the text twice: as content and as arguments.
  if (shape.toolCall || shape.toolRepeat) {
    // The same text, as the string member of the arguments of one tool call; some
    // compatible services repeat the call's id, type and name on every delta.
    std::string args = common::toJSON(json::object{{"text", a.text()}});
    std::string callId = newId("call_");
    auto opening = [&](const std::string& part) {
      return json::object{{"index", 0}, {"id", callId}, {"type", "function"}, {"function", {{"name", "echo"}, {"arguments", part}}}};
    };
    events.push_back(dataEvent(chunk({{"tool_calls", json::array{opening("")}}}, nullptr)));
    // The arguments are one JSON text, cut every four characters without regard to its syntax. A
    // single fragment is thus usually not valid JSON, and a client must join all of them before
    // parsing.
    for (const auto& p : splitChars(args, 4)) {
      json::object call = shape.toolRepeat ? opening(p) : json::object{{"index", 0}, {"function", {{"arguments", p}}}};
      events.push_back(dataEvent(chunk({{"tool_calls", json::array{call}}}, nullptr)));
    }
  }
  events.push_back(dataEvent(chunk(json::object(), shape.toolCall || shape.toolRepeat ? "tool_calls" : "stop")));
  // Built with the same helper so that id, time and model match the other chunks. The choices are
  // then emptied, since this chunk carries only the usage. It is sent in every stream, whatever
  // the request says about it.
  json::object usage = chunk(json::object(), nullptr);
  usage["choices"] = json::array();
  usage["usage"] = usageChat(a.promptTokens, a.completionTokens(), a.reasoningTok);
  events.push_back(dataEvent(usage));
  // This end mark is not JSON, so it is written by hand instead of through dataEvent.
  events.push_back("data: [DONE]\n\n");
  return streamReply(events, shape, &a);
}

// ---- OpenAI responses ----

json::object responseObject(const std::string& id, int64_t created, const std::string& model, bool done,
                            const json::array& output, json::value usage) {
  // `done` changes only the status. The caller must pass output and usage to match: an empty list
  // and null while in progress, the full values once completed.
  return {{"id", id},
          {"object", "response"},
          {"created_at", created},
          {"status", done ? "completed" : "in_progress"},
          {"error", nullptr},
          {"incomplete_details", nullptr},
          {"instructions", nullptr},
          {"max_output_tokens", nullptr},
          {"model", model},
          {"output", output},
          {"parallel_tool_calls", true},
          {"previous_response_id", nullptr},
          {"reasoning", {{"effort", nullptr}, {"summary", nullptr}}},
          {"store", true},
          {"temperature", 1.0},
          {"text", {{"format", {{"type", "text"}}}}},
          {"tool_choice", "auto"},
          {"tools", json::array()},
          {"top_p", 1.0},
          {"truncation", "disabled"},
          {"usage", std::move(usage)},
          {"user", nullptr},
          {"metadata", json::object()}};
}

json::object outputText(const std::string& text) {
  return {{"type", "output_text"}, {"text", text}, {"annotations", json::array()}};
}

json::object messageItem(const std::string& id, bool done, json::array content) {
  return {{"id", id},
          {"type", "message"},
          {"status", done ? "completed" : "in_progress"},
          {"role", "assistant"},
          {"content", std::move(content)}};
}

Reply responsesReply(const Answer& a, bool stream, const StreamShape& shape) {
  const std::string& model = a.model;
  int64_t input = a.promptTokens, output = a.completionTokens();
  json::object usage{{"input_tokens", input},
                     {"input_tokens_details", {{"cached_tokens", 0}}},
                     {"output_tokens", output},
                     {"output_tokens_details", {{"reasoning_tokens", a.reasoningTok}}},
                     {"total_tokens", input + output}};
  // All three ids are drawn even when there is no reasoning, so every answer advances the counter
  // by three here.
  std::string id = newId("resp_"), itemId = newId("msg_"), thoughtId = newId("rs_");
  int64_t created = unixNow();
  std::string text = a.text();
  json::object item = messageItem(itemId, true, {outputText(text)});
  // The same id is used for the unfinished and the finished form, which is how a client ties the
  // two events together. The summary is empty until the item is done.
  auto reasoningItem = [&](bool done) {
    json::array summary;
    if (done) summary.emplace_back(json::object{{"type", "summary_text"}, {"text", a.thought}});
    return json::object{{"id", thoughtId}, {"type", "reasoning"}, {"summary", std::move(summary)}};
  };
  json::array outputs;
  // The order in this list must match the output_index values in the stream below: the reasoning
  // item is 0 and the message 1, or the message is 0 when there is no reasoning.
  if (a.reasoning) outputs.emplace_back(reasoningItem(true));
  outputs.emplace_back(item);
  if (!stream) return Reply::fromJSON(200, responseObject(id, created, model, true, outputs, usage));

  std::vector<std::string> events;
  int64_t seq = 0;
  // Numbers each event in the order it is added, from 0, and uses the type both as the event's
  // name and as its "type" member. Events must therefore be added in the order in which they are
  // to be sent.
  auto add = [&](const char* type, json::object data) {
    json::object ev{{"type", type}, {"sequence_number", seq++}};
    for (auto& m : data) ev.emplace(m.key(), std::move(m.value()));
    events.push_back(namedEvent(type, ev));
  };
  json::object pending = responseObject(id, created, model, false, {}, nullptr);
  add("response.created", {{"response", pending}});
  add("response.in_progress", {{"response", pending}});
  int64_t index = 0;
  if (a.reasoning) {
    json::object part{{"type", "summary_text"}, {"text", ""}};
    add("response.output_item.added", {{"output_index", index}, {"item", reasoningItem(false)}});
    add("response.reasoning_summary_part.added",
        {{"item_id", thoughtId}, {"output_index", index}, {"summary_index", 0}, {"part", part}});
    add("response.reasoning_summary_text.delta",
        {{"item_id", thoughtId}, {"output_index", index}, {"summary_index", 0}, {"delta", a.thought}});
    add("response.reasoning_summary_text.done",
        {{"item_id", thoughtId}, {"output_index", index}, {"summary_index", 0}, {"text", a.thought}});
    // The part was announced with an empty text; the same object now closes it with the full
    // thought.
    part["text"] = a.thought;
    add("response.reasoning_summary_part.done",
        {{"item_id", thoughtId}, {"output_index", index}, {"summary_index", 0}, {"part", part}});
    add("response.output_item.done", {{"output_index", index}, {"item", reasoningItem(true)}});
    ++index;
  }
  add("response.output_item.added", {{"output_index", index}, {"item", messageItem(itemId, false, {})}});
  add("response.content_part.added",
      {{"item_id", itemId}, {"output_index", index}, {"content_index", 0}, {"part", outputText("")}});
  for (const auto& p : a.pieces)
    add("response.output_text.delta", {{"item_id", itemId},
                                        {"output_index", index},
                                        {"content_index", 0},
                                        {"delta", p},
                                        {"logprobs", json::array()}});
  add("response.output_text.done", {{"item_id", itemId},
                                     {"output_index", index},
                                     {"content_index", 0},
                                     {"text", text},
                                     {"logprobs", json::array()}});
  add("response.content_part.done",
      {{"item_id", itemId}, {"output_index", index}, {"content_index", 0}, {"part", outputText(text)}});
  add("response.output_item.done", {{"output_index", index}, {"item", item}});
  // The last event repeats the whole output and is the only one with the usage, so a client can
  // read the result from it alone.
  add("response.completed", {{"response", responseObject(id, created, model, true, outputs, usage)}});
  return streamReply(events, shape, &a);
}

// ---- OpenAI embeddings ----

std::string base64(std::string_view in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Three bytes make 24 bits, read out as four groups of six. The test is written as i + 2 < size
  // because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  // One or two bytes are left over. One gives two characters and "==", two give three characters
  // and "=": "M" becomes "TQ==".
  if (i < in.size()) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16 | (i + 1 < in.size() ? uint32_t(uint8_t(in[i + 1])) << 8 : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A vector that depends only on the input's text, so answers are reproducible.
std::vector<double> embed(std::string_view text, size_t dims) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  std::vector<double> v(dims);
  for (auto& x : v) {
    h = h * 6364136223846793005ull + 1442695040888963407ull;
    // The remainder is 0 to 2000, so each value lies in -1 to 1 in steps of 0.001; 1500 gives 0.5.
    // The upper bits are used because the low bits of such a generator repeat after short periods.
    // The conversion to int comes before the subtraction, which would wrap in unsigned arithmetic.
    x = double(int((h >> 33) % 2001) - 1000) / 1000.0;
  }
  return v;
}

Reply embeddingsReply(const json::object& body, const std::string& model, const ModelProfile& profile) {
  std::vector<std::string> inputs;
  if (auto* in = body.if_contains("input")) {
    // A list of strings or of token lists gives one vector each; otherwise one in all.
    bool many = in->is_array() && !in->get_array().empty() &&
                (in->get_array()[0].is_string() || in->get_array()[0].is_array());
    // Each input is hashed in its JSON form, so strings and token lists are handled alike, and "a"
    // alone gives the same vector as ["a"]. A flat list of token numbers is one input, and so is
    // an empty list.
    for (const auto& e : many ? in->get_array() : json::array{*in}) inputs.push_back(common::toJSON(e));
  }
  // A request without "input" still gets one vector, so the data list is never empty.
  if (inputs.empty()) inputs.push_back("");
  size_t dims = 8;
  if (auto* d = body.if_contains("dimensions"); d && d->is_int64() && d->get_int64() > 0)
    dims = size_t(std::min<int64_t>(d->get_int64(), 4096));
  bool asBase64 = false;
  if (auto* f = body.if_contains("encoding_format"); f && f->is_string()) asBase64 = f->get_string() == "base64";

  json::array data;
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto v = embed(inputs[i], dims);
    json::value vec;
    if (asBase64) {
      // Little-endian float32s, as the service sends them.
      std::string bytes;
      for (double x : v) {
        float f = float(x);
        char b[4];
        std::memcpy(b, &f, 4);
        bytes.append(b, 4);
      }
      // Four bytes per value: the default 8 dimensions make 32 bytes, or 44 characters.
      vec = base64(bytes);
    } else {
      json::array a;
      for (double x : v) a.emplace_back(x);
      vec = std::move(a);
    }
    data.emplace_back(json::object{{"object", "embedding"}, {"index", i}, {"embedding", std::move(vec)}});
  }
  // Tokens are counted over all inputs together. Token lists hold no strings, so under the default
  // profile they report the minimum of 1.
  int64_t tokens = inputTokens(body, {"input"}, profile);
  return Reply::fromJSON(200, {{"object", "list"},
                               {"data", std::move(data)},
                               {"model", model},
                               {"usage", {{"prompt_tokens", tokens}, {"total_tokens", tokens}}}});
}

// ---- models ----

const char* const kModelIds[] = {"fake-model", "fake-embedding"};

Reply modelsReply(const RecordedRequest& req) {
  json::array data;
  // Both services list their models under the same path; only this header, which Anthropic's
  // clients send, tells which shape the caller expects.
  if (req.hasHeader("anthropic-version")) {
    for (const char* id : kModelIds)
      data.emplace_back(json::object{
          {"type", "model"}, {"id", id}, {"display_name", id}, {"created_at", "2025-01-01T00:00:00Z"}});
    return Reply::fromJSON(200, {{"data", std::move(data)},
                                 {"has_more", false},
                                 {"first_id", kModelIds[0]},
                                 {"last_id", kModelIds[std::size(kModelIds) - 1]}});
  }
  for (const char* id : kModelIds)
    data.emplace_back(json::object{{"id", id}, {"object", "model"}, {"created", 1735689600}, {"owned_by", "corvane-fake"}});
  return Reply::fromJSON(200, {{"object", "list"}, {"data", std::move(data)}});
}

// ---- Anthropic messages ----

// The signature of a thinking block: bound to its text, as the real service's is, so that
// a block sent back with other text is refused; long base64 like the real one.
std::string thinkingSignature(std::string_view text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  std::string bytes(300, '\0');
  // The generator starts from the hash of the text, so the same text always gives the same
  // signature and refusedContent can check one by computing it again. 300 bytes encode to 400
  // characters without padding.
  for (auto& b : bytes) b = char((h = h * 6364136223846793005ull + 1442695040888963407ull) >> 56);
  return base64(bytes);
}

Reply messagesReply(const Answer& a, bool stream, const StreamShape& shape) {
  const std::string& model = a.model;
  int64_t input = a.promptTokens, output = a.completionTokens();
  std::string id = newId("msg_");
  // The `output` parameter hides the outer one on purpose of use: message_start reports 1 with no
  // stop reason, the complete answer the full count.
  auto message = [&](json::array content, json::value stop, int64_t output) {
    return json::object{{"id", id},
                        {"type", "message"},
                        {"role", "assistant"},
                        {"model", model},
                        {"content", std::move(content)},
                        {"stop_reason", std::move(stop)},
                        {"stop_sequence", nullptr},
                        {"usage",
                         {{"input_tokens", input},
                          {"cache_creation_input_tokens", 0},
                          {"cache_read_input_tokens", 0},
                          {"output_tokens", output}}}};
  };
  json::object thinking{{"type", "thinking"}, {"thinking", a.thought}, {"signature", thinkingSignature(a.thought)}};
  if (!stream) {
    json::array content;
    if (a.reasoning) content.emplace_back(thinking);
    content.emplace_back(json::object{{"type", "text"}, {"text", a.text()}});
    return Reply::fromJSON(200, message(std::move(content), "end_turn", output)).header("request-id", newId("req_"));
  }

  std::vector<std::string> events;
  // The stream opens with an empty message and a provisional count; the final stop reason and
  // output count follow in message_delta.
  events.push_back(namedEvent("message_start", {{"type", "message_start"}, {"message", message({}, nullptr, 1)}}));
  int64_t index = 0;
  if (a.reasoning) {
    events.push_back(namedEvent("content_block_start",
                                {{"type", "content_block_start"},
                                 {"index", index},
                                 {"content_block", {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}}));
    events.push_back(namedEvent("content_block_delta", {{"type", "content_block_delta"},
                                                        {"index", index},
                                                        {"delta", {{"type", "thinking_delta"}, {"thinking", a.thought}}}}));
    // The signature comes as a delta of its own, after the text it signs and before the block is
    // closed. A client has to store both to send the block back.
    events.push_back(namedEvent("content_block_delta",
                                {{"type", "content_block_delta"},
                                 {"index", index},
                                 {"delta", {{"type", "signature_delta"}, {"signature", thinkingSignature(a.thought)}}}}));
    events.push_back(namedEvent("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
    // The text block takes index 1 after a thinking block and 0 without one; each event of a block
    // must carry the same index.
    ++index;
  }
  events.push_back(namedEvent("content_block_start", {{"type", "content_block_start"},
                                                      {"index", index},
                                                      {"content_block", {{"type", "text"}, {"text", ""}}}}));
  // Carries no content; it is there so that clients prove they skip it between the real events.
  events.push_back(namedEvent("ping", {{"type", "ping"}}));
  ContentEvent delta(namedEvent("content_block_delta", {{"type", "content_block_delta"},
                                                        {"index", index},
                                                        {"delta", {{"type", "text_delta"}, {"text", ContentEvent::kText}}}}));
  for (const auto& p : a.pieces) events.push_back(delta.with(p));
  events.push_back(namedEvent("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
  events.push_back(namedEvent("message_delta", {{"type", "message_delta"},
                                                {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                                {"usage", {{"output_tokens", output}}}}));
  events.push_back(namedEvent("message_stop", {{"type", "message_stop"}}));
  return streamReply(events, shape, &a).header("request-id", newId("req_"));
}

// ---- faults on request ----

// One comment line of `bytes` bytes (": " and filler up to the line feed), as chunks that
// repeat a block instead of holding the whole line.
std::vector<Chunk> longLine(size_t bytes) {
  const size_t block = 64 * 1024;
  // For 200000 bytes the fill is 199998: three repeats of the 65536-byte block and a rest of 3390.
  // The closing line feeds come on top of `bytes`. Sizes of 2 or less give just the two opening
  // bytes.
  size_t fill = bytes > 2 ? bytes - 2 : 0;
  std::vector<Chunk> out{Chunk{": "}};
  if (fill >= block) out.push_back(Chunk{std::string(block, 'x'), Ms(0), nullptr, fill / block});
  out.push_back(Chunk{std::string(fill % block, 'x') + "\n\n"});
  return out;
}

bool validBase64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return false;
  size_t pad = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // "=" is accepted only in the last two places, and nothing but "=" may follow it: "TQ=="
    // passes, while "TQ=a" and "T=Q=" do not. An empty string is refused above.
    if (c == '=' && i + 2 >= s.size()) {
      ++pad;
      continue;
    }
    if (!ok || pad) return false;
  }
  return true;
}

// What the real services refuse: a thinking block whose signature does not match its text,
// and image data that is not base64. Empty when the request is fine.
std::string refusedContent(const json::value& v) {
  // Walks the value depth first and returns the first reason found, so content nested inside other
  // blocks is checked as well.
  if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (auto why = refusedContent(e); !why.empty()) return why;
    return {};
  }
  if (!v.is_object()) return {};
  const auto& o = v.get_object();
  // A missing member and one that is not a string both read as empty. A thinking block without a
  // signature is therefore refused, since a computed signature is never empty.
  auto str = [&](const char* key) -> std::string_view {
    auto* m = o.if_contains(key);
    return m && m->is_string() ? std::string_view(m->get_string()) : std::string_view();
  };
  if (str("type") == "thinking" && str("signature") != thinkingSignature(str("thinking")))
    return "thinking block signature does not match its text";
  if (str("type") == "base64" && !validBase64(str("data"))) return "image data is not valid base64";
  // Only data URLs marked as base64 are checked; ordinary web addresses pass. The 8 skips
  // ";base64,", so that only the data after it is examined.
  if (auto url = str("url"); url.starts_with("data:") && url.find(";base64,") != std::string_view::npos &&
                             !validBase64(url.substr(url.find(";base64,") + 8)))
    return "image data is not valid base64";
  for (const auto& m : o)
    if (auto why = refusedContent(m.value()); !why.empty()) return why;
  return {};
}

Reply withFault(Reply reply, const RecordedRequest& req) {
  std::string f = common::trimSpace(req.header("x-fake-fault"));
  static const std::pair<const char*, Fault> midBody[] = {
      {"close", Fault::close}, {"reset", Fault::reset}, {"stall", Fault::stall}, {"bad-chunk", Fault::badChunk}};
  for (const auto& [name, fault] : midBody)
    if (f == name) return reply.breakAfter(std::max<size_t>(1, reply.chunks.size() / 2), fault);
  if (f == "garbage") return Reply::garbage("SSH-2.0-OpenSSH_9.2\r\nnot an answer\r\n\r\n");
  if (f == "endless-error") return Reply::endless(503, std::string(16 * 1024, 'e'));
  if (f == "long-line" && reply.kind == Reply::Kind::stream && !reply.chunks.empty()) {
    // The line goes in after the first chunk, which without x-fake-chunk is the whole first event.
    // The default is 8 MiB and the limit 1 TiB, which is possible because longLine repeats one
    // block.
    auto line = longLine(size_t(headerInt(req, "x-fake-line-bytes", 8 << 20, int64_t(1) << 40)));
    reply.chunks.insert(reply.chunks.begin() + 1, line.begin(), line.end());
  }
  return reply;
}

}  // namespace

ModelProfile ModelProfile::fromJSON(const json::value& v) {
  ModelProfile p;
  // Anything but an object gives the default profile. The helpers below likewise keep a field's
  // default when its member is absent or of the wrong type.
  if (!v.is_object()) return p;
  const auto& o = v.get_object();
  auto str = [&](const char* key, std::string& out) {
    if (auto* m = o.if_contains(key); m && m->is_string()) out = m->get_string();
  };
  auto num = [&](const char* key, double& out) {
    if (auto* m = o.if_contains(key); m && m->is_number()) out = m->to_number<double>();
  };
  str("model", p.model);
  str("fingerprint", p.fingerprint);
  if (auto* m = o.if_contains("reasoning"); m && m->is_bool()) p.reasoning = m->get_bool();
  num("tokens_per_char", p.tokensPerChar);
  num("token_jitter", p.tokenJitter);
  // Whole-number fields are read through a double, so 4 and 4.0 are both accepted and 4.9 becomes
  // 4.
  double perMessage = 0;
  num("tokens_per_message", perMessage);
  p.tokensPerMessage = int64_t(perMessage);
  // The keys are the questions, compared exactly with lastUserText. Entries whose value is not a
  // string are skipped.
  if (auto* m = o.if_contains("answers"); m && m->is_object())
    for (const auto& kv : m->get_object())
      if (kv.value().is_string()) p.answers[std::string(kv.key())] = kv.value().get_string();
  str("other_answer", p.otherAnswer);
  num("cjk_tokens_per_char", p.cjkTokensPerChar);
  num("completion_tokens_per_char", p.completionTokensPerChar);
  double firstToken = 0;
  num("first_token_ms", firstToken);
  p.firstTokenMs = int64_t(firstToken);
  num("tokens_per_second", p.tokensPerSecond);
  return p;
}

Reply builtinReply(const RecordedRequest& req) { return builtinReply(req, ModelProfile{}); }

Reply builtinReply(const RecordedRequest& req, const ModelProfile& profile) {
  const std::string& path = req.path;
  bool anthropic = path == kMessages;
  Reply reply;
  if (path == kModels) {
    reply = modelsReply(req);
  } else if (path != kChat && path != kResponses && path != kEmbeddings && !anthropic) {
    // This and the other error replies below return at once, so x-fake-gzip and x-fake-fault have
    // no effect on them.
    return errorReply(false, 404, "the fake upstream has no route for " + req.method + " " + path);
  } else {
    auto parsed = common::parseJSON(req.body);
    if (!parsed || !parsed->is_object()) return errorReply(anthropic, 400, "the request body is not a JSON object");
    const json::object& body = parsed->get_object();
    std::string model = path == kEmbeddings ? "fake-embedding" : "fake-model";
    if (auto* m = body.if_contains("model"); m && m->is_string()) model = m->get_string();
    // The requested status is tested before the content checks and before any answer is built, so
    // a "fail-" model fails whatever else the body holds.
    if (int status = failStatus(model))
      return errorReply(anthropic, status, "failure " + std::to_string(status) + " requested by model " + model);
    if (auto* m = body.if_contains("messages"))
      if (auto why = refusedContent(*m); !why.empty()) return errorReply(anthropic, 400, why);
    bool stream = false;
    if (auto* s = body.if_contains("stream"); s && s->is_bool()) stream = s->get_bool();
    StreamShape shape = streamShape(req, body);
    // The keys name the members that count as prompt for each service: Anthropic keeps the system
    // prompt outside "messages", and the responses service has "instructions" beside "input".
    if (path == kChat) reply = chatReply(makeAnswer(body, model, {"messages"}, profile, shape), stream, shape);
    else if (path == kResponses)
      reply = responsesReply(makeAnswer(body, model, {"input", "instructions"}, profile, shape), stream, shape);
    else if (path == kEmbeddings) reply = embeddingsReply(body, profile.model.empty() ? model : profile.model, profile);
    else reply = messagesReply(makeAnswer(body, model, {"system", "messages"}, profile, shape), stream, shape);
  }
  // messagesReply has already set its own id header, so Anthropic answers are left out here.
  if (!anthropic && reply.kind == Reply::Kind::complete) reply.header("x-request-id", newId("req_"));
  if (reply.kind == Reply::Kind::complete && req.header("x-fake-gzip") == "1") reply.gzipped();
  // Faults come last because they cut, extend or replace the finished reply; a compressed body is
  // broken in its compressed form.
  return withFault(std::move(reply), req);
}

}  // namespace corvane::fakes
