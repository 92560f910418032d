#include "gateway/probing.h"

#include "common/json.h"
#include "common/log.h"
#include "common/strings.h"
#include "gateway/app.h"
#include "gateway/metering.h"
#include "gateway/relay.h"
#include "verify/grading.h"
#include "verify/meta.h"

namespace corvane::gateway {

namespace {

constexpr int64_t kProbeDeadlineSec = 90;
constexpr size_t kProbeBodyMax = 1 << 20;
constexpr size_t kErrorBodyKeep = 200;

}  // namespace

verify::ProbeAnswer probeOne(UpstreamClient& client, const config::Channel& channel, const std::string& model,
                             const std::string& question, const std::function<bool()>& cancelled) {
  bool anthropic = channel.Kind == "anthropic";
  json::object body;
  if (anthropic) body["max_tokens"] = 400;
  body["messages"] = json::array{json::object{{"content", question}, {"role", "user"}}};
  body["model"] = model;
  body["stream"] = false;
  std::string text = common::toJSON(body);

  // The channel's own limit, but never more than 90 seconds for one question.
  config::Channel ch = channel;
  if (ch.TimeoutSec < 1 || ch.TimeoutSec > kProbeDeadlineSec) ch.TimeoutSec = kProbeDeadlineSec;
  auto resp = doOne(client, ch, anthropic ? "messages" : "chat/completions", text,
                    {{"Content-Type", "application/json"}}, cancelled);
  verify::ProbeAnswer a;
  if (!resp) {
    a.Err = "请求失败: " + resp.error().message;
    a.Inconclusive = true;  // the network or a time-out: nothing is known of the model
    return a;
  }
  BlockingResponse& up = *resp.value();
  std::string reply, piece;
  while (reply.size() < kProbeBodyMax && up.read(piece, kProbeBodyMax - reply.size())) reply += piece;
  int status = up.status();
  std::string broken = up.error();
  resp.value().reset();  // closes the exchange
  if (status >= 400) {
    a.Err = common::format("上游 HTTP %d: %s", status, common::ellipsize(reply, kErrorBodyKeep).c_str());
    // An overloaded or failing upstream is not a wrong answer.
    a.Inconclusive = status >= 500 || status == 429;
    return a;
  }
  if (!broken.empty()) {
    a.Err = "请求失败: " + broken;
    a.Inconclusive = true;
    return a;
  }
  // A body that is not JSON gives an empty answer, which fails grading.
  Usage usage = parseUsageFromJSON(reply);
  verify::RespMeta meta = verify::collectJSONMeta(reply);
  a.PromptTok = usage.Prompt;
  a.CompTok = usage.Completion;
  a.Upstream = meta.Model;
  a.FP = meta.Fingerprint;
  a.Text = verify::extractReplyText(reply, channel.Kind);
  return a;
}

void App::recordProbeRun(const verify::ProbeRun& run) {
  records::LogEntry e;
  e.ID = run.ID;
  e.Ts = run.Ts;
  e.Method = "POST";
  e.Path = "/verify/probe";
  e.Model = run.Model;
  e.Channel = run.Channel;
  e.Status = run.Err.empty() ? 200 : 502;
  e.DurMS = run.DurMS;
  e.TokensIn = run.PromptTok;
  e.TokensOut = run.CompTok;
  e.Err = run.Err;
  e.Probe = true;
  stats_->Record(common::localDate(common::Clock::now()), run.Channel, run.Model, {run.PromptTok, run.CompTok}, 0,
                 !run.Err.empty());
  // The records go last, so that a listed probe record means the run is fully recorded.
  // The periodic save stores the call history.
  logs_.Push(e);
  calls_->push(e);
}

void App::autoProbeLoop(std::chrono::milliseconds period) {
  while (!waitStop(period)) prober_->maybeAutoProbe(*Config(), requests_.load());
}

}  // namespace corvane::gateway
