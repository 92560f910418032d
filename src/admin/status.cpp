/*
 * Reports the running server's state as one JSON object: uptime, address, channel and model
 * counts, request and log counts, and any error in building the privacy rules. Configuration
 * values are read from a single fetch of the configuration.
 */
#include <chrono>

#include "admin/handlers.h"
#include "common/strings.h"
#include "gateway/respond.h"

namespace corvane::admin {

void handleStatus(App& app, Request&, ResponseWriter& w) {
  auto cfg = app.Config();
  int64_t on = 0;
  for (const auto& ch : cfg->Channels)
    if (ch.Enabled) ++on;
  // The steady clock keeps uptime right when the system time is changed.
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - app.startTime());
  gateway::json::object out;
  out["ok"] = true;
  out["version"] = CORVANE_VERSION;
  out["uptime_sec"] = int64_t(uptime.count());
  out["base_url"] = common::format("http://127.0.0.1:%lld", (long long)cfg->Port);
  out["port"] = cfg->Port;
  // Tells only whether a key is set; the key itself is not sent.
  out["access_key_set"] = !cfg->AccessKey.empty();
  out["channels"] = int64_t(cfg->Channels.size());
  out["channels_on"] = on;
  out["models"] = int64_t(cfg->UniqueModels().Models.size());
  out["requests"] = app.requestCount();
  out["log_count"] = int64_t(app.logs().Count());
  // Why every relayed request is refused: privacy is on and its rules cannot be built.
  std::string privacyError;
  if (cfg->Privacy.Enabled)
    if (auto rules = app.privacyRules(); !rules) privacyError = rules.error().message;
  // Empty when privacy is off or its rules were built.
  out["privacy_rules_error"] = privacyError;
  gateway::writeJSON(w, 200, out);
}

}  // namespace corvane::admin
