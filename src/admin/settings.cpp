// Top-level settings: port, access key, body limit, model refresh and detail storage.
#include <optional>

#include "admin/handlers.h"
#include "admin/input.h"
#include "common/strings.h"

namespace corvane::admin {

namespace {

namespace json = boost::json;

struct settingsInput {
  int64_t Port = 0;
  std::string AccessKey;
  int64_t MaxBodyMB = 0;
  std::optional<bool> AutoFetchModels;
  std::optional<int64_t> AutoFetchMinutes;
  std::optional<bool> LogDetailPersist;
  std::optional<int64_t> LogDetailKeep;
  std::optional<std::vector<std::string>> AllowedOrigins;
};

void describeFields(config::FieldSet& f, settingsInput& s) {
  f.add("port", s.Port);
  f.add("access_key", s.AccessKey);
  f.add("max_body_mb", s.MaxBodyMB);
  f.add("auto_fetch_models", s.AutoFetchModels);
  f.add("auto_fetch_minutes", s.AutoFetchMinutes);
  f.add("log_detail_persist", s.LogDetailPersist);
  f.add("log_detail_keep", s.LogDetailKeep);
  f.add("allowed_origins", s.AllowedOrigins);
}

void apply(const settingsInput& in, config::Config& cfg) {
  if (in.Port >= 1 && in.Port <= 65535) cfg.Port = in.Port;
  // Always applied: the console sends the whole form, and an absent or empty key switches
  // the access check off (only a caller that passed the check can do that).
  cfg.AccessKey = common::trimSpace(in.AccessKey);
  if (in.MaxBodyMB >= 1 && in.MaxBodyMB <= 4096) cfg.MaxBody = in.MaxBodyMB * 1048576;
  if (in.AutoFetchModels) cfg.AutoFetchModels = *in.AutoFetchModels;
  if (in.AutoFetchMinutes) cfg.AutoFetchMinutes = *in.AutoFetchMinutes;
  if (in.LogDetailPersist) cfg.LogDetailPersist = *in.LogDetailPersist;
  if (in.LogDetailKeep && *in.LogDetailKeep > 0) cfg.LogDetailKeep = *in.LogDetailKeep;
  if (in.AllowedOrigins) cfg.AllowedOrigins = *in.AllowedOrigins;  // normalised on save
}

}  // namespace

void handleGetSettings(App& app, Request&, ResponseWriter& w) {
  auto cfg = app.Config();
  json::object out;
  out["access_key"] = cfg->AccessKey;
  json::array origins;
  for (const auto& o : cfg->AllowedOrigins) origins.emplace_back(o);
  out["allowed_origins"] = std::move(origins);
  out["auto_fetch_minutes"] = cfg->AutoFetchMinutes;
  out["auto_fetch_models"] = cfg->AutoFetchModels;
  out["log_detail_keep"] = cfg->LogDetailKeep;
  out["log_detail_persist"] = cfg->LogDetailPersist;
  out["max_body"] = cfg->MaxBody;
  out["port"] = cfg->Port;
  gateway::writeJSON(w, 200, out);
}

void handlePutSettings(App& app, Request& req, ResponseWriter& w) {
  settingsInput in;
  if (!readInput(req, w, in)) return;
  bool portChanged = false;
  auto err = app.updateConfig([&](config::Config& cfg) -> common::Status {
    int64_t before = cfg.Port;
    apply(in, cfg);
    portChanged = cfg.Port != before;
    return {};
  });
  if (err) {
    writeInvalid(w, 500, "保存失败: " + err->message);
    return;
  }
  // Storing of request details follows the new settings at once.
  app.applyDetailConfig(*app.Config());
  gateway::writeJSON(w, 200, json::object{{"ok", true}, {"port_changed", portChanged}});
}

}  // namespace corvane::admin
