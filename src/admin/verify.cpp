// The verification endpoints: the engine's status view and samples, the verification
// settings, the calibration probes (start, job status, history), and one pair's recent
// traits, its relearning and the reset of its verdict.
#include <algorithm>
#include <optional>
#include <set>

#include "admin/handlers.h"
#include "admin/input.h"
#include "common/strings.h"
#include "gateway/respond.h"

namespace corvane::admin {

namespace {

namespace json = boost::json;

// Used for "n" by both the sample list and the probe history when the query gives none.
constexpr int64_t kDefaultListed = 50;
constexpr int64_t kDefaultSeries = 32;
constexpr int64_t kDefaultPage = 200;  // pairs per page of the status view
// A larger "limit" is cut to this, so limit=1000 lists at most 500 pairs.
constexpr int64_t kMaxPage = 500;

// Each field is optional so that one left unset keeps its stored value; handlePutVerifySettings
// assigns only those that are present.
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

struct pairInput {
  std::string Key;
};

void describeFields(config::FieldSet& f, pairInput& p) { f.add("key", p.Key); }

constexpr const char kNoSuchPair[] = "验真记录不存在";

// Relearns or resets the pair named by the body and answers with its new view.
void changePair(App& app, Request& req, ResponseWriter& w, bool (verify::VerifyEngine::*change)(const std::string&)) {
  pairInput in;
  if (!readInput(req, w, in)) return;
  auto& engine = app.verifier();
  // The change runs first, and the view is read only if it succeeded, so the answer shows the pair
  // after the change. A failed change and a pair without a view both end in the 404 below.
  auto view = (engine.*change)(in.Key) ? engine.pairView(in.Key) : std::nullopt;
  if (!view) {
    writeInvalid(w, 404, kNoSuchPair);
    return;
  }
  gateway::writeJSON(w, 200, json::object{{"ok", true}, {"pair", verify::encode(*view)}});
}

}  // namespace

void handleVerifyStatus(App& app, Request& req, ResponseWriter& w) {
  auto cfg = app.Config();
  const auto& v = cfg->Verify;
  // The engine is handed the current settings with each call, and the result is a local object
  // that the steps below filter and cut.
  verify::verifyOverview view = app.verifier().View(v.Passive, v.ProbeOn, v.ProbeMin);
  // Pairs of channels that no longer exist are hidden; their samples and alerts still count
  // in the totals.
  std::set<std::string> names;
  // Disabled channels are included, so their pairs stay visible; only names absent from the
  // configuration are hidden.
  for (const auto& ch : cfg->Channels) names.insert(ch.Name);
  std::erase_if(view.Keys, [&](const verify::verifyKeyView& k) { return !names.contains(k.Channel); });
  // Counted afresh from the pairs that are left, so hidden channels drop out. This has to come
  // before the status and text filter, or the two totals would change with the search.
  view.Suspects = 0;
  view.Collecting = 0;
  for (const auto& k : view.Keys) {
    // Each comparison adds 1 when true and 0 when false.
    view.Suspects += k.Status == "suspect";
    view.Collecting += k.Status == "collecting";
  }
  // One page of the pairs that match the filter; the totals above count them all.
  std::string q = common::toLower(common::trimSpace(req.query("q")));
  std::string status = common::trimSpace(req.query("status"));
  // Both filters must pass, and an empty one lets everything through. The status has to match
  // exactly, while the text may appear anywhere in the channel name or the model.
  std::erase_if(view.Keys, [&](const verify::verifyKeyView& k) {
    if (!status.empty() && k.Status != status) return true;
    return !q.empty() && common::toLower(k.Channel).find(q) == std::string::npos &&
           k.Model.find(q) == std::string::npos;
  });
  // Taken after filtering and before paging, so a client can work out the number of pages for its
  // current search.
  int64_t total = int64_t(view.Keys.size());
  // An offset beyond the end is lowered to the total: with 120 pairs, offset=500 becomes 120 and
  // gives an empty page. Without this the erase below would run past the end.
  int64_t offset = std::min(gateway::queryInt(req, "offset", 0), total);
  int64_t limit = std::min(gateway::queryInt(req, "limit", kDefaultPage), kMaxPage);
  view.Keys.erase(view.Keys.begin(), view.Keys.begin() + offset);
  // Shortens only a page that is too long. With 450 pairs, offset 400 and limit 200, the 50 that
  // remain are all kept; a bare resize would add blank entries.
  if (int64_t(view.Keys.size()) > limit) view.Keys.resize(size_t(limit));
  // Encoded after the cut, so the reply holds one page. The offset and limit added next are the
  // values applied, which may differ from those requested.
  json::object out = verify::encode(view);
  out["total_keys"] = total;
  out["offset"] = offset;
  out["limit"] = limit;
  // Targets come from the whole configuration, so neither the filter nor the page affects them.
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
    // Out-of-range values are moved to the nearest bound, not refused: -5 is stored as 0, and
    // anything above kMaxProbeMin as kMaxProbeMin.
    if (in.ProbeMin) cfg.Verify.ProbeMin = std::clamp<int64_t>(*in.ProbeMin, 0, config::kMaxProbeMin);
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
  // IDs and model names are trimmed here, so pasted spaces do not matter. A refusal comes back as
  // an error whose message is passed on with status 400.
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

namespace corvane::admin {

void handleRelearnPair(App& app, Request& req, ResponseWriter& w) {
  // Differs from the reset handler only in the engine method passed; changePair reads the body and
  // writes the answer for both.
  changePair(app, req, w, &verify::VerifyEngine::relearn);
}

void handleResetPairVerdict(App& app, Request& req, ResponseWriter& w) {
  changePair(app, req, w, &verify::VerifyEngine::resetVerdict);
}

void handlePairSeries(App& app, Request& req, ResponseWriter& w) {
  std::string key = req.query("key");
  // The cap is applied before the conversion to size_t below, so a request for more than
  // kSeriesMax points asks for kSeriesMax.
  int64_t n = std::min<int64_t>(gateway::queryInt(req, "n", kDefaultSeries), int64_t(verify::kSeriesMax));
  auto points = app.verifier().series(key, size_t(n));
  // No result at all means 404, while a result without points is answered with an empty series.
  if (!points) {
    writeInvalid(w, 404, kNoSuchPair);
    return;
  }
  json::array series;
  for (const auto& p : *points) series.emplace_back(verify::encode(p));
  gateway::writeJSON(w, 200, json::object{{"key", key}, {"series", std::move(series)}});
}

}  // namespace corvane::admin
