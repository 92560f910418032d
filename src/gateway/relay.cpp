#include "gateway/relay.h"

#include <algorithm>

#include "common/strings.h"
#include "config/config.h"
#include "gateway/metering.h"
#include "gateway/respond.h"

namespace corvane::gateway {

std::string RelayError::message() const {
  return Cause.empty() ? "model " + common::quote(Model) + " 无可用渠道" : Cause;
}

// With one attempt or none a list would add nothing, so the plain message serves; two attempts are
// joined as "A: x; B: y".
std::string RelayError::record() const {
  if (Attempts.size() <= 1) return message();
  std::string out;
  for (const auto& a : Attempts) out += (out.empty() ? "" : "; ") + a;
  return out;
}

std::vector<const config::Channel*> candidates(const config::Config& cfg, const std::string& model) {
  std::vector<const config::Channel*> matched, catchAll;
  for (const auto& ch : cfg.Channels) {
    if (!ch.Enabled) continue;
    if (ch.CatchAll) catchAll.push_back(&ch);
    else if (ch.HasModel(model)) matched.push_back(&ch);
  }
  auto byPriority = [](const config::Channel* a, const config::Channel* b) { return a->Priority < b->Priority; };
  std::stable_sort(matched.begin(), matched.end(), byPriority);
  std::stable_sort(catchAll.begin(), catchAll.end(), byPriority);
  matched.insert(matched.end(), catchAll.begin(), catchAll.end());
  return matched;
}

Headers requestHeaders(const Request& req) {
  Headers out;
  for (const auto& f : req.headers())
    out.push_back({std::string(f.name_string()), std::string(f.value())});
  return out;
}

common::Result<UpstreamCall> channelCall(const config::Channel& ch, const std::string& path, std::string_view body,
                                         const Headers& headers) {
  auto url = ch.Endpoint(path);
  if (!url) return url.error();
  UpstreamCall call;
  call.url = url.value();
  call.body = body;
  // A setting of 0 or less becomes 900 seconds, so the call always has an overall deadline; 1 is
  // the smallest value taken as configured.
  call.timeout = std::chrono::seconds(ch.TimeoutSec < 1 ? 900 : ch.TimeoutSec);
  bool hasType = false, hasVersion = false;
  for (const auto& h : headers) {
    std::string lower = common::toLower(h.name);
    // Names are compared in lower case, as header names ignore case. The client's credentials must
    // go here because the channel's own are added below; otherwise both would reach the upstream.
    if (isHopByHop(lower) || lower == "authorization" || lower == "x-api-key") continue;
    hasType |= lower == "content-type";
    hasVersion |= lower == "anthropic-version";
    call.headers.push_back({canonicalHeaderName(h.name), h.value});
  }
  if (!hasType) call.headers.push_back({"Content-Type", "application/json"});
  auto auth = ch.authHeader();
  call.headers.push_back({canonicalHeaderName(auth.name), auth.value});
  // The client's version header, copied by the loop, takes precedence; the default fills in only
  // when none came, so the field is not sent twice.
  if (ch.Kind == "anthropic" && !hasVersion) call.headers.push_back({"Anthropic-Version", "2023-06-01"});
  return call;
}

// A 429 or 5xx comes back as a response for the caller to judge; only a URL that cannot be built
// or a failed exchange is an error.
common::Result<std::unique_ptr<BlockingResponse>> doOne(UpstreamClient& client, const config::Channel& ch,
                                                        const std::string& path, std::string_view body,
                                                        const Headers& headers, std::function<bool()> gone) {
  auto call = channelCall(ch, path, body, headers);
  if (!call) return call.error();
  return client.sendBlocking(std::move(call.value()), std::move(gone));
}

namespace {

std::optional<std::chrono::seconds> retryAfterOf(const UpstreamResponse& resp) {
  for (const auto& h : resp.headers())
    if (common::equalFold(h.name, "Retry-After")) return parseRetryAfter(h.value, std::chrono::system_clock::now());
  return std::nullopt;
}

}  // namespace

Task<std::variant<RelayAnswer, RelayError>> relayRequest(UpstreamClient& client, ChannelHealth& health,
                                                         const config::Config& cfg, const std::string& kind,
                                                         const std::string& path, const std::string& model,
                                                         std::string_view body, const Headers& headers,
                                                         std::shared_ptr<CancelSignal> cancel, bool wholeBody) {
  auto list = candidates(cfg, model);
  if (list.empty())
    co_return RelayError{404, kind, model, "未在任何启用渠道中配置模型 " + common::quote(model) + ",且无兜底渠道", "", {}};
  std::string lastError;
  std::vector<std::string> attempts;
  // Channels in cool-down go after the healthy ones, in their own priority order: they are
  // appended and reached after the others. A sole candidate is simply tried.
  size_t healthy = list.size();
  for (size_t i = 0; i < list.size(); ++i) {
    const config::Channel& ch = *list[i];
    if (i < healthy && healthy > 1 && health.use(ch.Name, model) == ChannelHealth::Use::cooling) {
      attempts.push_back(ch.Name + ": " + kSkippedCooling);
      list.push_back(&ch);
      continue;
    }
    auto call = channelCall(ch, path, body, headers);
    if (!call) {
      lastError = call.error().message;
      attempts.push_back(ch.Name + ": " + lastError);
      health.released(ch.Name, model);
      continue;
    }
    call.value().cancel = cancel;
    if (!wholeBody) {
      call.value().firstByte = std::chrono::seconds(ch.FirstByteSec < 1 ? config::kDefaultFirstByteSec : ch.FirstByteSec);
      call.value().idle = std::chrono::seconds(ch.StreamIdleSec < 1 ? config::kDefaultStreamIdleSec : ch.StreamIdleSec);
    }
    auto resp = co_await client.send(call.value());
    bool answered = false;
    if (!resp) {
      lastError = resp.error().message;
      // A call whose client left says nothing of the channel.
      if (cancel->cancelled()) health.released(ch.Name, model);
      else health.failed(ch.Name, "", lastError);
    } else if (int status = resp.value()->status(); status == 429 || (status >= 500 && status <= 599)) {
      lastError = common::format("上游返回 HTTP %d", status);
      health.failed(ch.Name, model, lastError, retryAfterOf(*resp.value()));
      // An endless or crawling failure body must not hold up the next candidate.
      co_await resp.value()->drain(kFailureDrainBytes, kFailureDrainTime);
    } else if (!wholeBody) {
      answered = true;
    } else {
      std::string whole;
      bool read = co_await resp.value()->readAll(whole, size_t(kMaxPlainBody));
      if (read) {
        health.succeeded(ch.Name, model);
        co_return RelayAnswer{std::move(resp.value()), &ch, std::move(whole)};
      }
      lastError = resp.value()->error();  // nothing was sent yet: a short body is no answer
      if (cancel->cancelled()) health.released(ch.Name, model);
      else health.failed(ch.Name, "", lastError);
    }
    if (answered) {
      health.succeeded(ch.Name, model);
      co_return RelayAnswer{std::move(resp.value()), &ch, {}};
    }
    attempts.push_back(ch.Name + ": " + lastError);
    if (cancel->cancelled()) co_return RelayError{502, kind, model, lastError, ch.Name, std::move(attempts)};
  }
  co_return RelayError{502, kind, model, lastError, "", std::move(attempts)};
}

// A status of 0 counts as 502. A 404 is shown as the client's mistake (invalid_request_error),
// anything else as a server-side failure, in the words of the respective API.
void relayFail(ResponseWriter& w, const RelayError& err) {
  int status = err.Status == 0 ? 502 : err.Status;
  json::object inner;
  if (err.Kind == "anthropic") {
    inner["message"] = err.message();
    inner["type"] = status == 404 ? "invalid_request_error" : "api_error";
    writeJSON(w, status, json::object{{"error", std::move(inner)}, {"type", "error"}});
    return;
  }
  inner["code"] = nullptr;
  inner["message"] = err.message();
  inner["param"] = nullptr;
  inner["type"] = status == 404 ? "invalid_request_error" : "server_error";
  writeJSON(w, status, json::object{{"error", std::move(inner)}});
}

}  // namespace corvane::gateway
