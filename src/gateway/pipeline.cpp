// The client endpoints: one pipeline for every relayed call.
#include <chrono>

#include "common/log.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "gateway/app.h"
#include "gateway/metering.h"
#include "gateway/relay.h"
#include "gateway/respond.h"
#include "verify/meta.h"
#include "privacy/request_shield.h"

namespace corvane::gateway {

namespace {

constexpr int64_t kCaptureLimit = 256 * 1024;
constexpr size_t kMaxModelName = 256;  // bytes
constexpr size_t kRequestTextLimit = 128 * 1024;

struct BodyFacts {
  std::string model;
  bool stream = false;
};

// The model (trimmed) and the stream flag of a body that is a JSON object; of repeated
// members the last counts, as in a parsed tree.
class BodyFactsReader : public common::JsonReader {
 public:
  void beginObject(std::string_view key) override {
    member(key, nullptr, nullptr);
    if (depth_++ == 0) rootIsObject_ = true;
  }
  void endObject() override { --depth_; }
  void beginArray(std::string_view key) override {
    member(key, nullptr, nullptr);
    ++depth_;
  }
  void endArray() override { --depth_; }
  void string(std::string_view key, std::string_view value) override { member(key, &value, nullptr); }
  void number(std::string_view key, const json::value&) override { member(key, nullptr, nullptr); }
  void literal(std::string_view key, const json::value& value) override { member(key, nullptr, &value); }
  BodyFacts result() const { return rootIsObject_ ? facts_ : BodyFacts{}; }

 private:
  void member(std::string_view key, const std::string_view* text, const json::value* literal) {
    if (depth_ != 1) return;
    if (key == "model") facts_.model = text ? common::trimSpace(*text) : std::string();
    else if (key == "stream") facts_.stream = literal && literal->is_bool() && literal->get_bool();
  }
  int depth_ = 0;
  bool rootIsObject_ = false;
  BodyFacts facts_;
};

// The body's facts; with `prompt`, its prompt characters are counted in the same pass.
BodyFacts inspectBody(std::string_view body, verify::PromptReader* prompt = nullptr) {
  BodyFactsReader facts;
  bool ok = prompt ? common::scanJSON(body, {&facts, prompt}) : common::scanJSON(body, {&facts});
  if (ok) return facts.result();
  if (prompt) *prompt = verify::PromptReader{};  // not a JSON text: no prompt either
  return {};
}

int64_t msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// The three chat-like paths receive the privacy hint and feed passive verification.
bool chatLike(const std::string& path) {
  return path == "chat/completions" || path == "responses" || path == "messages";
}

// The traits of a sample beyond the long-standing ones. Timing is taken from streams only,
// and not when the client was slow to read: then it is the client's as much as the upstream's.
void fillTraits(verify::VerifySample& s, const verify::PromptFacts& pf, const RelayResult& r,
                const std::string& baseURL, bool stream, std::chrono::steady_clock::time_point arrived) {
  using std::chrono::duration;
  s.PromptCJK = pf.CJK;
  s.PromptMsgs = pf.Messages;
  s.PromptTools = pf.Tools;
  s.PromptMedia = pf.Media;
  s.CacheTok = r.meta.CacheTok;
  s.AnswerChars = r.meta.ContentChars + r.meta.OutputChars;
  s.AnswerCJK = r.meta.AnswerCJK;
  s.ReasoningChars = r.meta.ReasoningChars;
  s.ReasoningCJK = r.meta.ReasoningCJK;
  s.ReasoningTok = r.meta.ReasoningTok;
  s.ReasoningSeen = r.meta.ReasoningSeen;
  s.BaseURL = baseURL;
  if (!stream || r.clientWaited || r.firstText == std::chrono::steady_clock::time_point{}) return;
  s.TTFTMS = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(r.firstText - arrived).count());
  double span = duration<double>(r.lastText - r.firstText).count();
  if (r.usage.Completion >= 8 && span >= 0.05) s.DecodeTPS = double(r.usage.Completion - 1) / span;
}

}  // namespace


Task<bool> App::readBody(Request& req, ResponseWriter& w, std::string& body) {
  auto limit = uint64_t(std::max<int64_t>(Config()->MaxBody, 0));
  auto read = co_await req.readBody(body, limit);
  if (read == Request::BodyResult::ok) co_return true;
  w.closeAfter();  // the rest of the body is not read
  // Broken framing is the client's error; a body over the limit, and one that could not
  // be read to its end, are too large for this gateway.
  if (read == Request::BodyResult::malformed) writeError(w, 400, "请求体格式错误", "invalid_request_error");
  else writeError(w, 413, "请求体超过大小限制", "invalid_request_error");
  co_return false;
}

Task<void> App::relayJSON(Request& req, ResponseWriter& w, const std::string& kind, const std::string& path) {
  auto arrivedSteady = std::chrono::steady_clock::now();
  auto arrived = common::Clock::now();
  std::string received;
  bool haveBody = co_await readBody(req, w, received);
  if (!haveBody) co_return;
  auto cfg = Config();
  // Privacy: the body decoded when compressed, registered values masked in the forwarded
  // headers, the body masked and given the hint, the answer's filter. The received body
  // stays as it is beside the body sent. A request the shield cannot protect goes nowhere.
  auto headers = requestHeaders(req);
  privacy::ShieldedRequest shielded = privacy::shieldRequest(
      shield_, cfg, path, headers, received, size_t(std::max<int64_t>(cfg->MaxBody, 0)));
  if (shielded.refusal == 413 || shielded.refusal == 415) {
    writeError(w, shielded.refusal, shielded.reason, "invalid_request_error");
    co_return;
  }
  bool rewritten = shielded.rewritten;
  const std::string& sent = rewritten ? shielded.body : received;
  // Passive verification samples chat-like answers; only it needs their traits and the
  // prompt size of the body sent, which the body's one reading counts (masking and the
  // hint leave the model and the stream flag as they were).
  bool sampled = chatLike(path) && cfg->Verify.Passive;
  verify::PromptReader prompt;
  BodyFacts facts = inspectBody(sent, sampled ? &prompt : nullptr);
  // A model name is a key of the statistics and the verification state: a client that
  // sent megabytes of one would store them there.
  if (facts.model.size() > kMaxModelName) {
    writeError(w, 400, common::format("模型名过长:最多 %zu 字节", kMaxModelName), "invalid_request_error");
    co_return;
  }
  int masked = shielded.count;
  std::vector<privacy::Hit> hits = std::move(shielded.hits);
  if (masked > 0) {
    common::logf("[privacy] %s %s 替换 %d 处敏感内容(model=%s)", req.method().c_str(), req.path().c_str(), masked,
                 facts.model.c_str());
    intercepts_.record(hits);
  }
  std::unique_ptr<privacy::Filter> filter = std::move(shielded.filter);

  records::LogEntry entry;
  entry.ID = config::NewID();
  entry.Ts = arrived;
  entry.Method = req.method();
  entry.Path = req.path();
  entry.Model = facts.model;
  entry.Masked = masked;

  records::LogDetail detail;
  // `client` is null when the client got the upstream's bytes as they were.
  auto fillDetail = [&](const RespSink* upstream, const RespSink* client) {
    detail.ID = entry.ID;
    detail.Ts = entry.Ts;
    detail.Method = entry.Method;
    detail.Path = entry.Path;
    detail.Model = entry.Model;
    detail.Channel = entry.Channel;
    detail.Status = entry.Status;
    detail.Bytes = entry.Bytes;
    detail.TokensIn = entry.TokensIn;
    detail.TokensOut = entry.TokensOut;
    detail.Masked = entry.Masked;
    detail.Verify = entry.Verify;
    detail.Err = entry.Err;
    detail.DurMS = msSince(arrivedSteady);
    detail.RequestText = common::validText(std::string_view(received).substr(0, kRequestTextLimit));
    detail.ReqSize = int64_t(received.size());
    detail.ReqTruncated = received.size() > kRequestTextLimit;
    if (masked > 0 && sent != received) detail.ReqToChannel = common::validText(std::string_view(sent).substr(0, kRequestTextLimit));
    detail.Replacements = hits;
    if (upstream) {
      detail.RespSize = upstream->total();
      std::string fromChannel = upstream->text(), toClient = client ? client->text() : std::string();
      bool same = !client || toClient == fromChannel;
      if (same) {
        detail.ResponseText = common::validText(std::move(fromChannel));
      } else {
        detail.ResponseText = common::validText(std::move(toClient));
        detail.RespFromChannel = common::validText(std::move(fromChannel));
      }
      detail.RespTrunc = upstream->total() > kCaptureLimit || (!same && client->total() > kCaptureLimit);
    }
  };

  // Runs on every way out from here, also when something below throws.
  inFlight_.fetch_add(1);
  struct Finish {
    App& app;
    records::LogEntry& entry;
    std::chrono::steady_clock::time_point arrived;
    ~Finish() {
      entry.DurMS = msSince(arrived);
      app.logs_.Push(entry);
      app.calls_->push(entry);
      // Counted once its records are in, so that a count seen in the status has them.
      app.requests_.fetch_add(1);
      app.scheduleCallsSave();
      if (app.inFlight_.fetch_sub(1) == 1) app.releaseMemoryWhenIdle();
      common::logLine(callLogLine(entry));
    }
  } finish{*this, entry, arrivedSteady};

  // The upstream call ends the moment its client goes away.
  auto cancel = std::make_shared<CancelSignal>();
  w.onClientGone([cancel] { cancel->cancel(); });
  // An answer that is not streamed is read whole during the failover, so that one that
  // breaks off moves on to the next channel.
  std::variant<RelayAnswer, RelayError> outcome;
  if (shielded.refusal) {
    outcome = RelayError{shielded.refusal, kind, facts.model, shielded.reason, "", {}};
  } else {
    auto answered =
        co_await relayRequest(client_, health_, *cfg, kind, path, facts.model, sent, headers, cancel, !facts.stream);
    outcome = std::move(answered);
  }

  if (auto* err = std::get_if<RelayError>(&outcome)) {
    entry.Channel = err->Channel;
    entry.Status = err->Status == 0 ? 502 : err->Status;
    entry.Err = err->record();
    stats_->Record(common::localDate(common::Clock::now()), "", facts.model, {}, 0, true);
    fillDetail(nullptr, nullptr);
    recordDetail(std::move(detail));
    relayFail(w, *err);
    co_return;
  }

  auto& answer = std::get<RelayAnswer>(outcome);
  entry.Channel = answer.channel->Name;
  // Without a filter the client gets the upstream's bytes: one capture serves both.
  RespSink upstreamSink(kCaptureLimit);
  std::optional<RespSink> clientSink;
  if (filter) clientSink.emplace(kCaptureLimit);
  bool rewriteChat = facts.stream && filter && path == "chat/completions";
  RelayResult r = co_await writeResp(w, *answer.response, facts.stream, answer.body, filter.get(),
                                     clientSink ? &*clientSink : nullptr, &upstreamSink, rewriteChat, sampled);
  if (r.upstreamBroke) health_.failed(answer.channel->Name, "", r.error);
  entry.Status = r.status;
  entry.Err = r.error;
  entry.Bytes = r.bytes;
  entry.TokensIn = r.usage.Prompt;
  entry.TokensOut = r.usage.Completion;
  stats_->Record(common::localDate(common::Clock::now()), answer.channel->Name, facts.model, r.usage, r.bytes,
                 r.status >= 400 || !r.error.empty());
  if (sampled && r.error.empty() && r.status >= 200 && r.status <= 399 && !entry.Channel.empty()) {
    verify::VerifySample s;
    s.ID = entry.ID;
    s.Ts = arrived;
    s.Channel = entry.Channel;
    s.Model = facts.model;
    s.Kind = kind;
    s.Upstream = r.meta.Model;
    s.FP = r.meta.Fingerprint;
    s.Reasoning = r.meta.Reasoning;
    s.CompChars = r.meta.ContentChars;
    s.PromptTok = r.usage.Prompt;
    s.CompTok = r.usage.Completion;
    verify::PromptFacts pf = prompt.facts();
    s.PromptChars = pf.Chars;
    s.PromptHash = verify::hashRequest(sent);
    s.DurMS = msSince(arrivedSteady);
    s.FirstMS = r.firstByteMs;
    fillTraits(s, pf, r, answer.channel->BaseURL, facts.stream, arrivedSteady);
    entry.Verify = std::make_shared<const verify::LogVerify>(verify_->Record(s));
  }
  fillDetail(&upstreamSink, clientSink ? &*clientSink : nullptr);
  recordDetail(std::move(detail));
  answer.response.reset();  // release the exchange
}

void App::handleV1Models(Request&, ResponseWriter& w) {
  json::array data;
  for (const auto& m : Config()->UniqueModels().Models)
    data.push_back(json::object{{"created", 0}, {"id", m}, {"object", "model"}, {"owned_by", "corvane"}});
  writeJSON(w, 200, json::object{{"data", std::move(data)}, {"object", "list"}});
}

}  // namespace corvane::gateway
