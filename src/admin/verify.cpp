// The verification endpoints: the engine's status view and samples, the verification
// settings, and the calibration probes (start, job status, history).
#include <optional>
#include <set>

#include "admin/handlers.h"
#include "admin/input.h"
#include "common/strings.h"
#include "gateway/respond.h"

namespace corvane::admin {

namespace {

namespace json = boost::json;

constexpr int64_t kDefaultListed = 50;

struct verifySettingsInput {
  std::optional<bool> Passive;
  std::optional<bool> ProbeOn;
  std::optional<int64_t> ProbeMin;
};

void describeFields(config::FieldSet& f, verifySettingsInput& s) {
  f.add("passive", s.Passive);
  f.add("probe_on", s.ProbeOn);
  f.add("probe_min", s.ProbeMin);
}

struct startProbeInput {
  std::string ChannelID;
  std::string Model;
};

void describeFields(config::FieldSet& f, startProbeInput& s) {
  f.add("channel_id", s.ChannelID);
  f.add("model", s.Model);
}

}  // namespace

void handleVerifyStatus(App& app, Request&, ResponseWriter& w) {
  auto cfg = app.Config();
  const auto& v = cfg->Verify;
  verify::verifyOverview view = app.verifier().View(v.Passive, v.ProbeOn, v.ProbeMin);
  // Pairs of channels that no longer exist are hidden; their samples and alerts still count
  // in the totals.
  std::set<std::string> names;
  for (const auto& ch : cfg->Channels) names.insert(ch.Name);
  std::erase_if(view.Keys, [&](const verify::verifyKeyView& k) { return !names.contains(k.Channel); });
  view.Suspects = 0;
  view.Collecting = 0;
  for (const auto& k : view.Keys) {
    view.Suspects += k.Status == "suspect";
    view.Collecting += k.Status == "collecting";
  }
  json::object out = verify::encode(view);
  if (v.ProbeOn) {
    json::array targets;
    for (const auto& t : verify::probeTargets(*cfg)) targets.emplace_back(verify::encode(t));
    // Left out when there is nothing to probe.
    if (!targets.empty()) out["probe_targets"] = std::move(targets);
  }
  gateway::writeJSON(w, 200, out);
}

void handleVerifySamples(App& app, Request& req, ResponseWriter& w) {
  json::array samples;
  for (const auto& s : app.verifier().RecentSamples(gateway::queryInt(req, "n", kDefaultListed)))
    samples.emplace_back(verify::encode(s));
  gateway::writeJSON(w, 200, json::object{{"samples", std::move(samples)}});
}

void handlePutVerifySettings(App& app, Request& req, ResponseWriter& w) {
  verifySettingsInput in;
  if (!readInput(req, w, in)) return;
  auto err = app.updateConfig([&](config::Config& cfg) -> common::Status {
    if (in.Passive) cfg.Verify.Passive = *in.Passive;
    if (in.ProbeOn) cfg.Verify.ProbeOn = *in.ProbeOn;
    if (in.ProbeMin) cfg.Verify.ProbeMin = std::max<int64_t>(*in.ProbeMin, 0);
    return {};
  });
  if (err) {
    writeInvalid(w, 500, "保存失败: " + err->message);
    return;
  }
  gateway::writeJSON(w, 200, json::object{{"ok", true}});
}

void handleStartProbe(App& app, Request& req, ResponseWriter& w) {
  startProbeInput in;
  if (!readInput(req, w, in)) return;
  auto id = app.prober().startProbe(*app.Config(), common::trimSpace(in.ChannelID), common::trimSpace(in.Model));
  if (!id) {
    writeInvalid(w, 400, id.error().message);
    return;
  }
  gateway::writeJSON(w, 200, json::object{{"ok", true}, {"run_id", id.value()}});
}

void handleProbeJobStatus(App& app, Request& req, ResponseWriter& w) {
  auto job = app.probes().job(req.param("id"));
  if (!job) {
    writeInvalid(w, 404, "任务不存在或已过期");
    return;
  }
  gateway::writeJSON(w, 200, verify::encode(*job));
}

void handleProbeHistory(App& app, Request& req, ResponseWriter& w) {
  json::array runs;
  for (const auto& r : app.probes().history(gateway::queryInt(req, "n", kDefaultListed)))
    runs.emplace_back(verify::encode(r));
  gateway::writeJSON(w, 200, json::object{{"runs", std::move(runs)}});
}

}  // namespace corvane::admin
