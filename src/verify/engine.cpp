#include "verify/engine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <tuple>

#include "common/fileio.h"
#include "common/strings.h"
#include "verify/json_fields.h"

namespace corvane::verify {

namespace {

constexpr auto kAlertFresh = std::chrono::hours(24);
constexpr auto kProbeFresh = std::chrono::hours(24);
constexpr auto kSameAlertWindow = std::chrono::seconds(600);
constexpr int64_t kMaxAlertsRaised = 3;       // mismatch and repeated-prompt alerts per pair
constexpr int64_t kCptMinChars = 150;         // shorter prompts say little about the tokenizer
constexpr int64_t kCptMinSamples = 6;         // before outliers are judged
constexpr double kCptRelTolerance = 0.12;
constexpr double kDupTolerance = 0.1;
constexpr size_t kDupTableMax = 128;
constexpr size_t kDupTableDrop = 64;

double round2(double x) { return std::round(x * 100) / 100; }

bool isZero(Clock::time_point t) { return t == Clock::time_point{}; }

void addAlert(verifyKey& k, Clock::time_point at, std::string msg) {
  if (!k.Alerts.empty()) {
    const auto& last = k.Alerts.back();
    if (last.Msg == msg && at - last.Ts < kSameAlertWindow) return;
  }
  k.Alerts.push_back({at, std::move(msg)});
  if (k.Alerts.size() > kMaxAlertsPerPair) k.Alerts.erase(k.Alerts.begin(), k.Alerts.end() - kMaxAlertsPerPair);
}

void addFlag(LogVerify& v, const char* flag) {
  if (std::find(v.Flags.begin(), v.Flags.end(), flag) == v.Flags.end()) v.Flags.emplace_back(flag);
}

verifyKey decodeKey(const json::object& o) {
  verifyKey k;
  read(o, "channel", k.Channel);
  read(o, "model", k.Model);
  read(o, "kind", k.Kind);
  read(o, "samples", k.Samples);
  read(o, "first_at", k.FirstAt);
  read(o, "last_at", k.LastAt);
  read(o, "upstream", k.Upstream);
  read(o, "fp_seen", k.FPSeen);
  read(o, "fp_total", k.FPTotal);
  read(o, "reasoning", k.Reasoning);
  read(o, "non_reasoning", k.NonReasoning);
  read(o, "cpt_mean", k.CptMean);
  read(o, "dup_bad", k.DupBad);
  read(o, "mismatch", k.Mismatch);
  if (auto* a = o.if_contains("alerts"); a && a->is_array()) {
    for (const auto& e : a->get_array()) {
      if (!e.is_object()) continue;
      verifyAlert alert;
      read(e.get_object(), "ts", alert.Ts);
      read(e.get_object(), "msg", alert.Msg);
      k.Alerts.push_back(std::move(alert));
    }
  }
  read(o, "probe_at", k.ProbeAt);
  read(o, "probe_score", k.ProbeScore);
  read(o, "probe_pass", k.ProbePass);
  read(o, "probe_total", k.ProbeTotal);
  read(o, "probe_run_id", k.ProbeRunID);
  return k;
}

json::object encodeCounts(const std::map<std::string, int64_t>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;  // the map's order is ascending
  return o;
}

json::value encodeAlerts(const std::vector<verifyAlert>& alerts) {
  if (alerts.empty()) return nullptr;
  json::array a;
  for (const auto& x : alerts) a.emplace_back(encode(x));
  return a;
}

}  // namespace

std::string pairKey(const std::string& model, const std::string& channel) {
  return common::toLower(model) + "|" + channel;
}

// ---- the engine ----

VerifyEngine::VerifyEngine(NowFunc now) : now_(std::move(now)) {}

verifyKey& VerifyEngine::pairLocked(const std::string& key, const std::string& channel, const std::string& model,
                                    const std::string& kind, Clock::time_point firstAt) {
  auto it = keys_.find(key);
  if (it != keys_.end()) return it->second;
  verifyKey k;
  k.Channel = channel;
  k.Model = common::toLower(model);
  k.Kind = kind;
  k.FirstAt = firstAt;
  order_.push_back(key);
  return keys_.emplace(key, std::move(k)).first->second;
}

std::string VerifyEngine::statusLocked(const verifyKey& k, Clock::time_point now) const {
  bool freshAlert = !k.Alerts.empty() && now - k.Alerts.back().Ts < kAlertFresh;
  bool weakProbe = k.ProbeTotal > 0 && now - k.ProbeAt < kProbeFresh && k.ProbeScore < 50;
  if (freshAlert || k.Mismatch >= 1 || weakProbe) return "suspect";
  if (k.Samples >= kOkSamples) return "ok";
  return "collecting";
}

LogVerify VerifyEngine::Record(const VerifySample& s) {
  LogVerify out;
  out.Upstream = common::ellipsize(s.Upstream, 64);
  out.FP = common::ellipsize(s.FP, 16);
  out.Reasoning = s.Reasoning;
  if (s.PromptTok > 0 && s.PromptChars > 0) out.PromptCPT = round2(double(s.PromptChars) / double(s.PromptTok));

  std::lock_guard lock(mu_);
  if (ring_.empty()) ring_.resize(kSampleRingSize);
  ring_[ringNext_] = s;
  ringNext_ = (ringNext_ + 1) % kSampleRingSize;
  if (ringNext_ == 0) ringFull_ = true;

  verifyKey& k = pairLocked(pairKey(s.Model, s.Channel), s.Channel, s.Model, s.Kind, s.Ts);
  ++k.Samples;
  k.LastAt = s.Ts;
  k.Kind = s.Kind;

  // The model name the upstream reports. A dated or extended name of the requested model
  // (either contains the other) is an alias; anything else is a mismatch.
  std::string u = common::toLower(common::trimSpace(s.Upstream));
  std::string m = common::toLower(s.Model);
  ++k.Upstream[u];
  if (!u.empty() && !common::contains(u, m) && !common::contains(m, u)) {
    ++k.Mismatch;
    if (k.Mismatch <= kMaxAlertsRaised)
      addAlert(k, s.Ts, "上游回显模型与请求不符:请求 " + s.Model + ",回显 " + s.Upstream + "(疑似注水/路由错误)");
    addFlag(out, "upstream_mismatch");
  } else if (!u.empty() && u != m) {
    addFlag(out, "upstream_alias");
  }

  if (!s.FP.empty()) {
    ++k.FPTotal;
    ++k.FPSeen[s.FP];
  }

  // Reasoning output that a settled majority of the pair's samples had (or lacked).
  ++(s.Reasoning ? k.Reasoning : k.NonReasoning);
  int64_t r = k.Reasoning, n = k.NonReasoning;
  if (r + n >= 6 && double(std::max(r, n)) / double(r + n) >= 0.85 && s.Reasoning != (r >= n))
    addFlag(out, "reasoning_shift");

  // Prompt characters per token: another tokenizer shows as a run of outliers.
  if (s.PromptTok > 0 && s.PromptChars >= kCptMinChars) {
    double c = double(s.PromptChars) / double(s.PromptTok);
    bool outlier = false;
    if (k.cptN > 0) {
      double tolerance = std::max(kCptRelTolerance * k.CptMean, 3 * std::sqrt(k.cptM2 / double(k.cptN)));
      outlier = k.cptN >= kCptMinSamples && tolerance > 0 && std::fabs(c - k.CptMean) > tolerance;
    }
    if (outlier) {
      ++k.cptOut;
      if (k.cptOut >= 3 && k.cptOut <= 6) {
        addAlert(k, s.Ts,
                 common::format("提示词字符/token 密度漂移(历史均值 %.2f,当前 %.2f),疑似后端换模型", k.CptMean, c));
        addFlag(out, "cpt_drift");
      }
    } else {
      k.cptOut = 0;
    }
    ++k.cptN;
    double old = k.CptMean;
    k.CptMean += (c - old) / double(k.cptN);
    k.cptM2 += (c - k.CptMean) * (c - old);
  }

  // One prompt must be billed the same each time it is sent.
  if (s.PromptHash != 0 && s.PromptTok > 0) {
    auto it = k.dupPrompt.find(s.PromptHash);
    if (it == k.dupPrompt.end() || it->second < 1) {
      k.dupPrompt[s.PromptHash] = s.PromptTok;
      if (k.dupPrompt.size() > kDupTableMax) {
        size_t dropped = 0;
        for (auto d = k.dupPrompt.begin(); d != k.dupPrompt.end() && dropped < kDupTableDrop; ++dropped)
          d = k.dupPrompt.erase(d);
      }
    } else if (int64_t b = it->second; std::fabs(double(b - s.PromptTok)) / double(b) > kDupTolerance) {
      ++k.DupBad;
      if (k.DupBad <= kMaxAlertsRaised)
        addAlert(k, s.Ts,
                 common::format("相同提示词两次上报 prompt_tokens 不一致(%lld vs %lld),疑似换模型/多后端分流",
                                (long long)b, (long long)s.PromptTok));
      addFlag(out, "dup_token_mismatch");
    }
  }

  out.Status = statusLocked(k, now_());
  if (out.Status == "suspect") addFlag(out, "suspect");
  return out;
}

void VerifyEngine::setProbeResult(const std::string& channel, const std::string& model, Clock::time_point runStart,
                                  int passed, double score, int total, const std::string& runID) {
  std::lock_guard lock(mu_);
  verifyKey& k = pairLocked(pairKey(model, channel), channel, model, "", runStart);
  k.ProbeAt = runStart;
  k.ProbeScore = score;
  k.ProbePass = passed;
  k.ProbeTotal = total;
  k.ProbeRunID = runID;
}

verifyOverview VerifyEngine::View(bool passive, bool probeOn, int64_t probeMin) {
  verifyOverview o;
  o.PassiveOn = passive;
  o.ProbeOn = probeOn;
  o.ProbeMin = probeMin;
  {
    std::lock_guard lock(mu_);
    auto now = now_();
    for (const auto& key : order_) {
      const verifyKey& k = keys_.at(key);
      o.SamplesTotal += k.Samples;
      o.RecentAlerts.insert(o.RecentAlerts.end(), k.Alerts.begin(), k.Alerts.end());
      verifyKeyView v;
      v.Status = statusLocked(k, now);
      if (v.Status == "suspect") ++o.Suspects;
      if (v.Status == "collecting") ++o.Collecting;
      v.Key = key;
      v.Channel = k.Channel;
      v.Model = k.Model;
      v.Kind = k.Kind;
      v.Samples = k.Samples;
      v.Upstream = k.Upstream;
      v.Fingerprints = int64_t(k.FPSeen.size());
      v.CptMean = k.CptMean;
      v.Reasoning = k.Reasoning;
      v.NonReasoning = k.NonReasoning;
      v.Mismatch = k.Mismatch;
      v.DupBad = k.DupBad;
      v.Alerts = k.Alerts;
      v.ProbeAt = k.ProbeAt;
      v.ProbeScore = k.ProbeScore;
      v.ProbePass = k.ProbePass;
      v.ProbeTotal = k.ProbeTotal;
      v.LastAt = k.LastAt;
      o.Keys.push_back(std::move(v));
    }
  }
  std::sort(o.Keys.begin(), o.Keys.end(), [](const verifyKeyView& a, const verifyKeyView& b) {
    return std::tie(a.Channel, a.Model) < std::tie(b.Channel, b.Model);
  });
  std::stable_sort(o.RecentAlerts.begin(), o.RecentAlerts.end(),
                   [](const verifyAlert& a, const verifyAlert& b) { return a.Ts > b.Ts; });
  if (o.RecentAlerts.size() > kRecentAlerts) o.RecentAlerts.resize(kRecentAlerts);
  return o;
}

std::vector<VerifySample> VerifyEngine::RecentSamples(int64_t n) {
  std::lock_guard lock(mu_);
  size_t avail = ringFull_ ? kSampleRingSize : ringNext_;
  size_t take = avail;
  if (n > 0 && uint64_t(n) <= avail) take = size_t(n);
  std::vector<VerifySample> out;
  out.reserve(take);
  for (size_t i = 0; i < take; ++i) {
    const auto& s = ring_[(ringNext_ + kSampleRingSize - 1 - i) % kSampleRingSize];
    if (!isZero(s.Ts)) out.push_back(s);
  }
  return out;
}

std::vector<activePair> VerifyEngine::activePairs(std::chrono::seconds window) {
  std::lock_guard lock(mu_);
  auto cutoff = now_() - window;
  std::vector<activePair> out;
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    const verifyKey& k = keys_.at(*it);
    if (isZero(k.LastAt) || k.LastAt < cutoff) continue;
    out.push_back({k.Channel, k.Model});
  }
  return out;
}

common::Status VerifyEngine::save(const std::string& path) {
  if (path.empty()) return {};
  // Held from the snapshot to the rename: two saves never share the temporary file, and
  // the later snapshot is always the one left on disk.
  std::lock_guard saving(saveMu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    json::object keys;
    for (const auto& [key, k] : keys_) keys[key] = encode(k);  // ascending key order
    text = common::toJSON(json::object{{"keys", std::move(keys)}}, {.indent = true});
  }
  return common::writeFileAtomic(path, text, kVerifyFileMode, /*makeDir=*/false);
}

std::unique_ptr<VerifyEngine> loadVerifyState(const std::string& path, VerifyEngine::NowFunc now) {
  auto e = std::make_unique<VerifyEngine>(std::move(now));
  if (path.empty()) return e;
  auto data = common::readFile(path);
  if (!data) return e;
  auto doc = common::parseJSON(data.value());
  if (!doc || !doc->is_object()) return e;
  auto* keys = doc->get_object().if_contains("keys");
  if (!keys || !keys->is_object()) return e;
  for (const auto& kv : keys->get_object()) {
    if (!kv.value().is_object()) continue;
    std::string key(kv.key());
    e->keys_[key] = decodeKey(kv.value().get_object());
    e->order_.push_back(key);
  }
  std::sort(e->order_.begin(), e->order_.end());
  e->order_.erase(std::unique(e->order_.begin(), e->order_.end()), e->order_.end());
  return e;
}

std::string verifyStateFilePath(const std::string& cfgPath) {
  if (cfgPath.empty()) return "";
  return common::joinPath(common::dirName(cfgPath), "verify_state.json");
}

// ---- JSON forms ----

json::object encode(const VerifySample& s) {
  json::object o;
  o["ID"] = s.ID;
  o["Ts"] = encodeTime(s.Ts);
  o["Channel"] = s.Channel;
  o["Model"] = s.Model;
  o["Kind"] = s.Kind;
  o["Upstream"] = s.Upstream;
  o["FP"] = s.FP;
  o["PromptTok"] = s.PromptTok;
  o["CompTok"] = s.CompTok;
  o["PromptChars"] = s.PromptChars;
  o["CompChars"] = s.CompChars;
  o["Reasoning"] = s.Reasoning;
  o["DurMS"] = s.DurMS;
  o["FirstMS"] = s.FirstMS;
  o["PromptHash"] = s.PromptHash;
  return o;
}

json::object encode(const verifyAlert& a) { return {{"ts", encodeTime(a.Ts)}, {"msg", a.Msg}}; }

json::object encode(const verifyKey& k) {
  json::object o;
  o["channel"] = k.Channel;
  o["model"] = k.Model;
  o["kind"] = k.Kind;
  o["samples"] = k.Samples;
  o["first_at"] = encodeTime(k.FirstAt);
  o["last_at"] = encodeTime(k.LastAt);
  o["upstream"] = encodeCounts(k.Upstream);
  o["fp_seen"] = encodeCounts(k.FPSeen);
  o["fp_total"] = k.FPTotal;
  o["reasoning"] = k.Reasoning;
  o["non_reasoning"] = k.NonReasoning;
  o["cpt_mean"] = k.CptMean;
  o["dup_bad"] = k.DupBad;
  o["mismatch"] = k.Mismatch;
  o["alerts"] = encodeAlerts(k.Alerts);
  o["probe_at"] = encodeTime(k.ProbeAt);
  o["probe_score"] = k.ProbeScore;
  o["probe_pass"] = k.ProbePass;
  o["probe_total"] = k.ProbeTotal;
  if (!k.ProbeRunID.empty()) o["probe_run_id"] = k.ProbeRunID;
  return o;
}

json::object encode(const verifyKeyView& v) {
  json::object o;
  o["key"] = v.Key;
  o["channel"] = v.Channel;
  o["model"] = v.Model;
  o["kind"] = v.Kind;
  o["samples"] = v.Samples;
  o["status"] = v.Status;
  o["upstream"] = encodeCounts(v.Upstream);
  o["fingerprints"] = v.Fingerprints;
  o["cpt_mean"] = v.CptMean;
  o["reasoning"] = v.Reasoning;
  o["non_reasoning"] = v.NonReasoning;
  o["mismatch"] = v.Mismatch;
  o["dup_bad"] = v.DupBad;
  o["alerts"] = encodeAlerts(v.Alerts);
  o["probe_at"] = encodeTime(v.ProbeAt);
  o["probe_score"] = v.ProbeScore;
  o["probe_pass"] = v.ProbePass;
  o["probe_total"] = v.ProbeTotal;
  o["last_at"] = encodeTime(v.LastAt);
  return o;
}

json::object encode(const verifyOverview& ov) {
  json::object o;
  o["passive_on"] = ov.PassiveOn;
  o["probe_on"] = ov.ProbeOn;
  o["probe_min"] = ov.ProbeMin;
  json::array keys;
  for (const auto& k : ov.Keys) keys.emplace_back(encode(k));
  o["keys"] = std::move(keys);
  o["samples_total"] = ov.SamplesTotal;
  o["suspects"] = ov.Suspects;
  o["collecting"] = ov.Collecting;
  o["recent_alerts"] = encodeAlerts(ov.RecentAlerts);
  return o;
}

}  // namespace corvane::verify
