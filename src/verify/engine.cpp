#include "verify/engine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <set>
#include <bit>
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
// The prompt-density trait takes prompts of at least this many characters per message:
// below it the framing tokens of each message (3 or more) weigh too much.
constexpr int64_t kCharsPerMessage = 200;
constexpr int64_t kAnswerMinChars = 100;
constexpr int64_t kAnswerMinTokens = 16;
constexpr double kDupTolerance = 0.1;
constexpr size_t kDupTableMax = 128;
constexpr size_t kDupTableDrop = 64;

// The change tests. Values are taken as natural logs, so that a change is relative and a
// tokenizer that bills 30% more shows as the same shift in every kind of text.
constexpr int64_t kReady = 8;       // samples of a reference before it is tested against
constexpr int64_t kSeedMax = 32;    // the reference is the median and spread of the first ones
constexpr double kFollow = 1.0 / 32;  // then it follows samples judged normal this slowly
constexpr double kZClip = 5;        // one sample never weighs more than this many spreads
constexpr double kAlarm = 6;        // a side's sum past this is a change: two samples at least
constexpr double kSumCap = 24;      // so that a change that ends is let go of within 24 samples
constexpr double kYoung = 2;        // allowance for the error of a young reference's centre
constexpr double kSuspectScore = 2;

// One numeric trait: its name, least spread, the smallest change worth finding and its
// weight in the evidence score.
// Its spread is taken as `typical` at first and learned from the samples as they come.
struct numericParams {
  const char* name;
  const char* label;
  double floor;
  double typical;
  double minShift;
  double weight;
};
constexpr numericParams kPromptDensity{"prompt_density", "提示词密度", 0.03, 0.06, 0.08, 2};
constexpr numericParams kAnswerDensity{"answer_density", "回答密度", 0.04, 0.07, 0.10, 1};
// Both densities measure the tokenizer: one more test takes the samples of both, so that a
// change that shows in prompts and answers is found sooner than in either alone.
constexpr const char* kDensity = "density";
// Honest timing swings about twofold with the provider's load and prompt-cache hits: it is
// supporting evidence only, listed and counted beside a trait that is not timing.
constexpr numericParams kFirstToken{"first_token", "首字延迟", 0.15, 0.35, 0.5, 0.5};
constexpr numericParams kDecodeSpeed{"decode_speed", "解码速度", 0.10, 0.25, 0.4, 0.5};
constexpr double kTimingWeight = 0.5;  // both timing traits together

// Reasoning: the share of samples with reasoning must be settled (85% one way over at
// least 10 learned samples) before 5 of the last 6 going the other way count as a change.
constexpr int64_t kReasoningReady = 10;
constexpr int64_t kReasoningLearnAll = 12;
constexpr int kReasoningWindow = 6;
constexpr int kReasoningAgainst = 5;
constexpr int64_t kReasoningRefMax = 400;
// Fingerprints: 8 fingerprinted samples make the known set; 4 of the last 5 unknown is a
// change. An unknown fingerprint seen beside known ones for 20 samples is adopted, and so
// are new ones that persist 40 samples while no other trait changed (a provider's update).
constexpr int64_t kFingerprintReady = 8;
constexpr int kFingerprintWindow = 5;
constexpr int kFingerprintUnknown = 4;
constexpr int64_t kFingerprintAdopt = 20;
constexpr int64_t kFingerprintAdoptChanged = 40;
constexpr size_t kFingerprintsMax = 16;

double round2(double x) { return std::round(x * 100) / 100; }
double round6(double x) { return std::round(x * 1e6) / 1e6; }

bool isZero(Clock::time_point t) { return t == Clock::time_point{}; }

uint32_t windowMask(int n) { return n >= 32 ? ~0u : (1u << n) - 1; }

const char* textKind(int64_t cjk, int64_t chars) {
  double share = chars > 0 ? double(cjk) / double(chars) : 0;
  return share < 0.2 ? "latin" : share > 0.6 ? "cjk" : "mixed";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void learnValue(traitRef& r, const numericParams& p, double y) {
  ++r.N;
  if (r.N <= kSeedMax) {
    r.Seed.push_back(y);
    r.Center = median(r.Seed);
    std::vector<double> dev;
    for (double x : r.Seed) dev.push_back(std::fabs(x - r.Center));
    // The spread of a few samples says little: it is drawn towards the typical one, as if
    // kReady samples had shown that.
    double n = double(r.N), seen = 1.4826 * median(dev);
    r.Scale = std::max(p.floor, std::sqrt((n * seen * seen + kReady * p.typical * p.typical) / (n + kReady)));
    if (r.N == kSeedMax) std::vector<double>().swap(r.Seed);
    return;
  }
  // A bounded step: one sample moves the reference by a small part of its spread at most.
  r.Center += kFollow * std::clamp(y - r.Center, -2 * r.Scale, 2 * r.Scale);
  double a = std::min(std::fabs(y - r.Center), 3 * r.Scale);
  r.Scale = std::max(p.floor, r.Scale + kFollow * (1.2533 * a - r.Scale));
}

struct observation {
  double dev = NAN;      // log deviation from a ready reference
  double ref = NAN;      // that reference
  double z = 0, k = 0;   // the deviation in units of the reference's spread, and the allowance
  bool crossed = false;  // this sample made the change
};

// One step of a trait's two-sided CUSUM; true when this step made the change.
bool cusumStep(numericTrait& t, const observation& o, Clock::time_point ts) {
  auto side = [&](double& sum, double step, Clock::time_point& start, double& shift, int64_t& n) {
    double before = sum;
    sum = std::min(kSumCap, std::max(0.0, sum + step - o.k));
    if (sum == 0) {
      shift = 0;
      n = 0;
      return;
    }
    if (before == 0) {
      start = ts;
      shift = 0;
      n = 0;
    }
    shift += o.dev;
    ++n;
  };
  side(t.Up, o.z, t.UpStart, t.UpShift, t.UpN);
  side(t.Down, -o.z, t.DownStart, t.DownShift, t.DownN);
  if (t.Dir == 0) {
    if (t.Up > kAlarm) t.Dir = 1;
    else if (t.Down > kAlarm) t.Dir = -1;
    return t.Dir != 0;
  }
  if ((t.Dir > 0 ? t.Up : t.Down) == 0) t.Dir = 0;
  return false;
}

// Tests one value against the reference of its kind of text, and learns it when it is
// normal (or while the reference is still young) and learning is allowed.
observation observe(numericTrait& t, const numericParams& p, const std::string& kind, double value,
                    Clock::time_point ts, bool learn) {
  observation o;
  if (!(value > 0) || !std::isfinite(value)) return o;
  double y = std::log(value);
  traitRef& r = t.Refs[kind];
  if (r.N < kReady) {
    if (learn) learnValue(r, p, y);
    return o;
  }
  o.dev = y - r.Center;
  o.ref = std::exp(r.Center);
  o.z = std::clamp(o.dev / r.Scale, -kZClip, kZClip);
  // The allowance: half the smallest change worth finding, and more while the reference
  // rests on few samples (the error of its centre).
  o.k = std::max(1.0, p.minShift / (2 * r.Scale)) + kYoung / std::sqrt(double(std::min<int64_t>(r.N, 64)));
  o.crossed = cusumStep(t, o, ts);
  // Samples judged normal (no change under way) refine the reference, each by a bounded step.
  bool normal = t.Dir == 0 && t.Up < kAlarm / 2 && t.Down < kAlarm / 2;
  if (learn && normal) learnValue(r, p, y);
  return o;
}

// The reference a trait is shown with: the kind of text with the most samples.
const traitRef* mainRef(const numericTrait& t) {
  const traitRef* best = nullptr;
  for (const auto& [kind, r] : t.Refs)
    if (r.N >= kReady && (!best || r.N > best->N)) best = &r;
  return best;
}

void observeReasoning(reasoningTrait& t, bool seen, Clock::time_point ts, bool learn) {
  t.Recent = ((t.Recent << 1) | (seen ? 1u : 0u)) & windowMask(kReasoningWindow);
  t.RecentN = std::min(kReasoningWindow, t.RecentN + 1);
  int64_t n = t.RefYes + t.RefNo;
  bool settled = n >= kReasoningReady && double(std::max(t.RefYes, t.RefNo)) >= 0.85 * double(n);
  uint32_t window = windowMask(t.RecentN);
  int against = std::popcount(t.RefYes >= t.RefNo ? ~t.Recent & window : t.Recent & window);
  if (!t.Changed && settled && t.RecentN == kReasoningWindow && against >= kReasoningAgainst) {
    t.Changed = true;
    t.Since = ts;
  } else if (t.Changed && against <= 1) {
    t.Changed = false;
  }
  if (learn && !t.Changed && (n < kReasoningLearnAll || against <= 2)) {
    ++(seen ? t.RefYes : t.RefNo);
    if (t.RefYes + t.RefNo > kReasoningRefMax) t.RefYes /= 2, t.RefNo /= 2;
  }
}

// Returns whether the fingerprint is known (-1 when the sample has none).
int observeFingerprint(fingerprintTrait& t, const std::string& fp, Clock::time_point ts, bool learn,
                       bool othersChanged, bool& crossed) {
  crossed = false;
  if (fp.empty()) return -1;
  bool known = std::find(t.Known.begin(), t.Known.end(), fp) != t.Known.end();
  if (t.RefN < kFingerprintReady) {
    if (learn) {
      ++t.RefN;
      if (!known && t.Known.size() < kFingerprintsMax) t.Known.push_back(fp);
    }
    return 1;
  }
  t.Recent = ((t.Recent << 1) | (known ? 0u : 1u)) & windowMask(kFingerprintWindow);
  t.RecentN = std::min(kFingerprintWindow, t.RecentN + 1);
  for (auto& [f, n] : t.Fresh) ++n;
  if (!known && t.Fresh.size() < kFingerprintsMax) t.Fresh.emplace(fp, 0);
  int unknown = std::popcount(t.Recent & windowMask(t.RecentN));
  if (!t.Changed && t.RecentN == kFingerprintWindow && unknown >= kFingerprintUnknown) {
    t.Changed = true;
    t.ChangedN = 0;
    t.Since = ts;
    crossed = true;
  } else if (t.Changed && unknown <= 1) {
    t.Changed = false;
  }
  auto adopt = [&](auto keep) {
    for (auto it = t.Fresh.begin(); it != t.Fresh.end();) {
      if (keep(it->second)) {
        ++it;
        continue;
      }
      if (t.Known.size() < kFingerprintsMax) t.Known.push_back(it->first);
      it = t.Fresh.erase(it);
    }
  };
  if (t.Changed) {
    // New fingerprints that stay while nothing else changed: the provider's own update.
    if (++t.ChangedN >= kFingerprintAdoptChanged && !othersChanged && learn) {
      adopt([](int64_t) { return false; });
      t.Changed = false;
      t.Recent = 0;
      t.RecentN = 0;
    }
  } else if (learn) {
    adopt([](int64_t n) { return n < kFingerprintAdopt; });
  }
  return known ? 1 : 0;
}

double scoreOf(const verifyKey& k) {
  double s = 0;
  if (k.PromptDensity.Dir || k.Density.Dir) s += kPromptDensity.weight;
  if (k.AnswerDensity.Dir) s += kAnswerDensity.weight;
  if (k.ReasoningT.Changed) s += 1;
  if (k.FingerprintT.Changed) s += 1;
  if (s > 0 && (k.FirstToken.Dir || k.DecodeSpeed.Dir)) s += kTimingWeight;
  return s;
}

void clearChangeTests(verifyKey& k) {
  for (numericTrait* t : {&k.PromptDensity, &k.AnswerDensity, &k.Density, &k.FirstToken, &k.DecodeSpeed}) {
    std::map<std::string, traitRef> refs = std::move(t->Refs);
    *t = numericTrait{};
    t->Refs = std::move(refs);
  }
  k.ReasoningT.Changed = false;
  k.ReasoningT.Recent = 0;
  k.ReasoningT.RecentN = 0;
  k.FingerprintT.Changed = false;
  k.FingerprintT.Recent = 0;
  k.FingerprintT.RecentN = 0;
  k.FingerprintT.Fresh.clear();
  k.EvidenceAlerted = false;
}

void resetVerdictLocked(verifyKey& k, Clock::time_point now) {
  k.ResetAt = now;
  k.MismatchAtReset = k.Mismatch;
  clearChangeTests(k);
}

void relearnLocked(verifyKey& k, Clock::time_point now) {
  k.PromptDensity = {};
  k.AnswerDensity = {};
  k.Density = {};
  k.FirstToken = {};
  k.DecodeSpeed = {};
  k.ReasoningT = {};
  k.FingerprintT = {};
  k.dupPrompt.clear();
  k.series.clear();
  k.seriesNext = 0;
  k.LearnedFrom = now;
  resetVerdictLocked(k, now);
}

void pushSeries(verifyKey& k, const seriesPoint& p) {
  if (k.series.size() < kSeriesMax) {
    k.series.push_back(p);
    return;
  }
  k.series[k.seriesNext] = p;
  k.seriesNext = (k.seriesNext + 1) % kSeriesMax;
}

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

numericTrait decodeNumericTrait(const json::object& o) {
  numericTrait t;
  if (auto* refs = o.if_contains("refs"); refs && refs->is_object()) {
    for (const auto& kv : refs->get_object()) {
      if (!kv.value().is_object()) continue;
      const auto& ro = kv.value().get_object();
      traitRef r;
      read(ro, "n", r.N);
      read(ro, "center", r.Center);
      read(ro, "scale", r.Scale);
      if (auto* seed = ro.if_contains("seed"); seed && seed->is_array())
        for (const auto& x : seed->get_array())
          if (x.is_number()) r.Seed.push_back(x.to_number<double>());
      // A reference that does not hold together is learned again.
      if (r.N < 0 || !(r.Scale > 0) || !std::isfinite(r.Center) || r.Seed.size() > size_t(kSeedMax)) r = {};
      t.Refs.emplace(std::string(kv.key()), std::move(r));
    }
  }
  read(o, "up", t.Up);
  read(o, "down", t.Down);
  read(o, "up_start", t.UpStart);
  read(o, "down_start", t.DownStart);
  read(o, "up_shift", t.UpShift);
  read(o, "down_shift", t.DownShift);
  read(o, "up_n", t.UpN);
  read(o, "down_n", t.DownN);
  read(o, "dir", t.Dir);
  t.Up = std::clamp(t.Up, 0.0, kSumCap);
  t.Down = std::clamp(t.Down, 0.0, kSumCap);
  t.Dir = std::clamp(t.Dir, -1, 1);
  return t;
}

json::object encodeNumericTrait(const numericTrait& t) {
  json::object refs;
  for (const auto& [kind, r] : t.Refs) {
    json::object ro{{"n", r.N}, {"center", round6(r.Center)}, {"scale", round6(r.Scale)}};
    if (!r.Seed.empty()) {
      json::array seed;
      for (double x : r.Seed) seed.emplace_back(std::round(x * 1e4) / 1e4);
      ro["seed"] = std::move(seed);
    }
    refs[kind] = std::move(ro);
  }
  json::object o{{"refs", std::move(refs)}};
  if (t.Up > 0) {
    o["up"] = round6(t.Up);
    o["up_start"] = encodeTime(t.UpStart);
    o["up_shift"] = round6(t.UpShift);
    o["up_n"] = t.UpN;
  }
  if (t.Down > 0) {
    o["down"] = round6(t.Down);
    o["down_start"] = encodeTime(t.DownStart);
    o["down_shift"] = round6(t.DownShift);
    o["down_n"] = t.DownN;
  }
  if (t.Dir) o["dir"] = t.Dir;
  return o;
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
  read(o, "cpt_n", k.cptN);
  read(o, "base_url", k.BaseURL);
  read(o, "model_sent", k.ModelSent);
  read(o, "learned_from", k.LearnedFrom);
  read(o, "verdict_reset_at", k.ResetAt);
  read(o, "mismatch_at_reset", k.MismatchAtReset);
  read(o, "evidence_alerted", k.EvidenceAlerted);
  if (auto* t = o.if_contains("traits"); t && t->is_object()) {
    const auto& traits = t->get_object();
    auto numeric = [&](const char* name, numericTrait& out) {
      auto* v = traits.if_contains(name);
      if (v && v->is_object()) out = decodeNumericTrait(v->get_object());
    };
    numeric(kPromptDensity.name, k.PromptDensity);
    numeric(kAnswerDensity.name, k.AnswerDensity);
    numeric(kDensity, k.Density);
    numeric(kFirstToken.name, k.FirstToken);
    numeric(kDecodeSpeed.name, k.DecodeSpeed);
    if (auto* v = traits.if_contains("reasoning"); v && v->is_object()) {
      const auto& r = v->get_object();
      int64_t recent = 0;
      read(r, "ref_yes", k.ReasoningT.RefYes);
      read(r, "ref_no", k.ReasoningT.RefNo);
      read(r, "recent", recent);
      read(r, "recent_n", k.ReasoningT.RecentN);
      read(r, "changed", k.ReasoningT.Changed);
      read(r, "since", k.ReasoningT.Since);
      k.ReasoningT.Recent = uint32_t(recent) & windowMask(kReasoningWindow);
      k.ReasoningT.RecentN = std::clamp(k.ReasoningT.RecentN, 0, kReasoningWindow);
    }
    if (auto* v = traits.if_contains("fingerprint"); v && v->is_object()) {
      const auto& f = v->get_object();
      int64_t recent = 0;
      read(f, "known", k.FingerprintT.Known);
      read(f, "ref_n", k.FingerprintT.RefN);
      read(f, "recent", recent);
      read(f, "recent_n", k.FingerprintT.RecentN);
      read(f, "fresh", k.FingerprintT.Fresh);
      read(f, "changed", k.FingerprintT.Changed);
      read(f, "changed_n", k.FingerprintT.ChangedN);
      read(f, "since", k.FingerprintT.Since);
      k.FingerprintT.Recent = uint32_t(recent) & windowMask(kFingerprintWindow);
      k.FingerprintT.RecentN = std::clamp(k.FingerprintT.RecentN, 0, kFingerprintWindow);
    }
  }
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
  std::string key = common::toLower(model);
  key.reserve(key.size() + 1 + channel.size());
  key += '|';
  key += channel;
  return key;
}

// ---- the engine ----

VerifyEngine::VerifyEngine(NowFunc now) : now_(std::move(now)) {}

verifyKey& VerifyEngine::pairLocked(const std::string& key, const std::string& channel, const std::string& model,
                                    const std::string& kind, Clock::time_point firstAt) {
  auto it = keys_.find(key);
  if (it != keys_.end()) return it->second;
  dropPairsLocked(kMaxPairs - 1);
  verifyKey k;
  k.Channel = channel;
  k.Model = common::toLower(model);
  k.Kind = kind;
  k.FirstAt = firstAt;
  order_.push_back(key);
  return keys_.emplace(key, std::move(k)).first->second;
}

namespace {
// The latest use of a pair: a sample, a probe, or its creation.
Clock::time_point lastUse(const verifyKey& k) { return std::max({k.LastAt, k.ProbeAt, k.FirstAt}); }
}  // namespace

void VerifyEngine::dropPairsLocked(size_t keep) {
  if (keys_.size() <= keep) return;
  // Least recently used first; among pairs used at the same moment, the one with fewer samples.
  std::vector<std::pair<std::pair<Clock::time_point, int64_t>, std::string>> byUse;
  byUse.reserve(keys_.size());
  for (const auto& [key, k] : keys_) byUse.push_back({{lastUse(k), k.Samples}, key});
  size_t drop = keys_.size() - keep;
  std::partial_sort(byUse.begin(), byUse.begin() + ptrdiff_t(drop), byUse.end());
  std::set<std::string> gone;
  for (size_t i = 0; i < drop; ++i) {
    keys_.erase(byUse[i].second);
    gone.insert(byUse[i].second);
  }
  std::erase_if(order_, [&](const std::string& key) { return gone.contains(key); });
  pairsDropped_ += int64_t(drop);
}

std::string VerifyEngine::statusLocked(const verifyKey& k, Clock::time_point now) const {
  // What came before a reset of the verdict no longer counts.
  bool freshAlert = !k.Alerts.empty() && k.Alerts.back().Ts > k.ResetAt && now - k.Alerts.back().Ts < kAlertFresh;
  bool weakProbe = k.ProbeTotal > 0 && k.ProbeAt > k.ResetAt && now - k.ProbeAt < kProbeFresh && k.ProbeScore < 50;
  if (freshAlert || k.Mismatch > k.MismatchAtReset || weakProbe || scoreOf(k) >= kSuspectScore) return "suspect";
  if (k.Samples >= kOkSamples) return "ok";
  return "collecting";
}

namespace {

bool isDateSuffix(std::string_view s) {
  auto digits = [](std::string_view d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto num = [](std::string_view d) { return std::stoi(std::string(d)); };
  auto monthDay = [&](std::string_view m, std::string_view d) {
    return num(m) >= 1 && num(m) <= 12 && num(d) >= 1 && num(d) <= 31;
  };
  auto year = [&](std::string_view y) { return num(y) >= 2000 && num(y) <= 2099; };
  if (s.size() == 4 && digits(s)) return monthDay(s.substr(0, 2), s.substr(2));  // -MMDD
  if (s.size() == 8 && digits(s)) return year(s.substr(0, 4)) && monthDay(s.substr(4, 2), s.substr(6));
  if (s.size() == 10 && s[4] == '-' && s[7] == '-' && digits(s.substr(0, 4)) && digits(s.substr(5, 2)) &&
      digits(s.substr(8)))
    return year(s.substr(0, 4)) && monthDay(s.substr(5, 2), s.substr(8));  // -YYYY-MM-DD
  return false;
}

// `name` is `base` followed by "-" and a date suffix.
bool datedFormOf(std::string_view name, std::string_view base) {
  return !base.empty() && name.size() > base.size() + 1 && name.starts_with(base) && name[base.size()] == '-' &&
         isDateSuffix(name.substr(base.size() + 1));
}

bool modelAlias(std::string_view requested, std::string_view reported) {
  // A provider or namespace prefix ("openai/", "models/") says nothing about the model.
  auto bare = [](std::string_view n) {
    size_t slash = n.rfind('/');
    return slash == std::string_view::npos ? n : n.substr(slash + 1);
  };
  std::string_view m = bare(requested), u = bare(reported);
  if (m == u || datedFormOf(u, m) || datedFormOf(m, u)) return true;
  if (m.ends_with("-latest")) {
    std::string_view base = m.substr(0, m.size() - 7);
    return u == base || datedFormOf(u, base);
  }
  return false;
}

}  // namespace

LogVerify VerifyEngine::Record(const VerifySample& s) {
  LogVerify out;
  out.Upstream = common::ellipsize(s.Upstream, 64);
  out.FP = common::ellipsize(s.FP, 16);
  out.Reasoning = s.Reasoning;
  if (s.PromptTok > 0 && s.PromptChars > 0) out.PromptCPT = round2(double(s.PromptChars) / double(s.PromptTok));
  // The names in the forms the pair's tables use, made before the lock that every relayed
  // call's sample takes.
  std::string key = pairKey(s.Model, s.Channel);
  // The model name the upstream reports: the requested one, or a dated form of it, is an
  // alias; anything else (a longer name included: gpt-4o answered by gpt-4o-mini) is a
  // mismatch. A request without a model name cannot be judged.
  std::string u = common::toLower(common::trimSpaceView(s.Upstream));
  std::string m = common::toLower(s.Model);
  bool mismatch = !u.empty() && !m.empty() && !modelAlias(m, u);

  std::lock_guard lock(mu_);
  if (ring_.empty()) ring_.resize(kSampleRingSize);
  ring_[ringNext_] = s;
  ringNext_ = (ringNext_ + 1) % kSampleRingSize;
  if (ringNext_ == 0) ringFull_ = true;

  verifyKey& k = pairLocked(key, s.Channel, s.Model, s.Kind, s.Ts);
  // Another base URL is another upstream: what was learned of the old one does not apply.
  if (!s.BaseURL.empty()) {
    if (!k.BaseURL.empty() && k.BaseURL != s.BaseURL) relearnLocked(k, s.Ts);
    k.BaseURL = s.BaseURL;
  }
  ++k.Samples;
  k.LastAt = s.Ts;
  k.Kind = s.Kind;
  if (!common::trimSpaceView(s.Model).empty()) k.ModelSent = s.Model;

  ++k.Upstream[u];
  if (mismatch) {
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

  // The traits against their references. A sample of another model (a mismatched name)
  // and samples of a pair whose evidence already makes it suspect teach the references
  // nothing.
  bool learn = !mismatch && scoreOf(k) < kSuspectScore;
  seriesPoint point{s.Ts, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, int8_t(s.ReasoningSeen), -1};

  // Prompt characters per billed token (cache writes and reads included: Anthropic bills
  // them apart), per kind of text: Chinese prompts take about three times the tokens of
  // English ones, and a user may write either.
  int64_t promptTok = s.PromptTok + s.CacheTok;
  if (s.PromptTok > 0 && s.PromptChars >= kCptMinChars) {
    double c = double(s.PromptChars) / double(promptTok);
    ++k.cptN;
    k.CptMean += (c - k.CptMean) / double(k.cptN);
    // Images and files are billed without characters; tool definitions too, so requests
    // with tools have references of their own.
    if (s.PromptChars >= kCharsPerMessage * std::max<int64_t>(1, s.PromptMsgs) && !s.PromptMedia) {
      std::string kind = std::string(textKind(s.PromptCJK, s.PromptChars)) + (s.PromptTools ? "+tools" : "");
      auto o = observe(k.PromptDensity, kPromptDensity, kind, c, s.Ts, learn);
      point.PromptDensity = float(c);
      if (!std::isnan(o.dev)) {
        point.PromptDev = float(std::expm1(o.dev));
        cusumStep(k.Density, o, s.Ts);
      }
      if (o.crossed)
        addAlert(k, s.Ts,
                 common::format("提示词字符/token 密度漂移(历史均值 %.2f,当前 %.2f),疑似后端换模型", o.ref, c));
    }
  }
  if (k.PromptDensity.Dir) addFlag(out, "cpt_drift");

  // Answer characters per completion token. Reasoning tokens are billed as completion
  // tokens: visible reasoning counts as text, hidden reasoning is taken out of the count.
  int64_t answerChars = s.AnswerChars, answerTok = s.CompTok;
  if (s.ReasoningTok > 0 && s.ReasoningChars == 0) answerTok -= s.ReasoningTok;
  else answerChars += s.ReasoningChars;
  if (answerTok >= kAnswerMinTokens && answerChars >= kAnswerMinChars) {
    double a = double(answerChars) / double(answerTok);
    int64_t cjk = s.AnswerCJK + (answerChars > s.AnswerChars ? s.ReasoningCJK : 0);
    auto o = observe(k.AnswerDensity, kAnswerDensity, textKind(cjk, answerChars), a, s.Ts, learn);
    point.AnswerDensity = float(a);
    if (!std::isnan(o.dev)) {
      point.AnswerDev = float(std::expm1(o.dev));
      cusumStep(k.Density, o, s.Ts);
    }
  }
  if (k.AnswerDensity.Dir) addFlag(out, "answer_density_drift");
  if (k.Density.Dir && !k.PromptDensity.Dir) addFlag(out, "density_drift");

  observeReasoning(k.ReasoningT, s.ReasoningSeen, s.Ts, learn);
  if (k.ReasoningT.Changed) addFlag(out, "reasoning_change");

  bool fpCrossed = false;
  bool othersChanged = k.PromptDensity.Dir || k.AnswerDensity.Dir || k.Density.Dir || k.ReasoningT.Changed;
  point.FingerprintKnown = int8_t(observeFingerprint(k.FingerprintT, s.FP, s.Ts, learn, othersChanged, fpCrossed));
  if (k.FingerprintT.Changed) addFlag(out, "fingerprint_change");

  // Timing: from arrival to the first text, and the decoding speed after it.
  if (s.TTFTMS > 0) {
    auto o = observe(k.FirstToken, kFirstToken, "", double(s.TTFTMS), s.Ts, learn);
    point.FirstTokenMS = float(s.TTFTMS);
    if (!std::isnan(o.dev)) point.FirstTokenDev = float(std::expm1(o.dev));
  }
  if (s.DecodeTPS > 0) {
    auto o = observe(k.DecodeSpeed, kDecodeSpeed, "", s.DecodeTPS, s.Ts, learn);
    point.DecodeSpeed = float(s.DecodeTPS);
    if (!std::isnan(o.dev)) point.DecodeDev = float(std::expm1(o.dev));
  }
  double score = scoreOf(k);
  if (score > 0 && (k.FirstToken.Dir || k.DecodeSpeed.Dir)) addFlag(out, "timing_change");
  pushSeries(k, point);

  // The evidence raises one alert when it first makes the pair suspect (a change of the
  // prompt density has raised its own).
  if (score >= kSuspectScore && !k.EvidenceAlerted) {
    k.EvidenceAlerted = true;
    if (k.Density.Dir && !k.PromptDensity.Dir) {
      double shift = k.Density.Dir > 0 ? k.Density.UpShift / double(std::max<int64_t>(1, k.Density.UpN))
                                       : k.Density.DownShift / double(std::max<int64_t>(1, k.Density.DownN));
      addAlert(k, s.Ts,
               common::format("字符/token 密度漂移(提示词与回答,变化 %+.0f%%),疑似后端换模型", std::expm1(shift) * 100));
    } else if (!k.PromptDensity.Dir) {
      std::string traits;
      auto add = [&](bool changed, const char* label) {
        if (changed) traits += (traits.empty() ? "" : "、") + std::string(label);
      };
      add(k.AnswerDensity.Dir, kAnswerDensity.label);
      add(k.ReasoningT.Changed, "推理输出");
      add(k.FingerprintT.Changed, "系统指纹");
      add(k.FirstToken.Dir, kFirstToken.label);
      add(k.DecodeSpeed.Dir, kDecodeSpeed.label);
      addAlert(k, s.Ts, "多项特征同时变化(" + traits + "),疑似后端换模型");
    }
  } else if (score < kSuspectScore) {
    k.EvidenceAlerted = false;
  }

  // One prompt must be billed the same each time it is sent.
  if (s.PromptHash != 0 && s.PromptTok > 0) {
    auto it = k.dupPrompt.find(s.PromptHash);
    if (it == k.dupPrompt.end() || it->second < 1) {
      k.dupPrompt[s.PromptHash] = promptTok;
      if (k.dupPrompt.size() > kDupTableMax) {
        size_t dropped = 0;
        for (auto d = k.dupPrompt.begin(); d != k.dupPrompt.end() && dropped < kDupTableDrop; ++dropped)
          d = k.dupPrompt.erase(d);
      }
    } else if (int64_t b = it->second; std::fabs(double(b - promptTok)) / double(b) > kDupTolerance) {
      ++k.DupBad;
      if (k.DupBad <= kMaxAlertsRaised)
        addAlert(k, s.Ts,
                 common::format("相同提示词两次上报 prompt_tokens 不一致(%lld vs %lld),疑似换模型/多后端分流",
                                (long long)b, (long long)promptTok));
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

verifyKeyView VerifyEngine::viewLocked(const std::string& key, const verifyKey& k, Clock::time_point now) const {
  verifyKeyView v;
  v.Status = statusLocked(k, now);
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
  v.Score = scoreOf(k);
  v.Learning = !mainRef(k.PromptDensity) && !mainRef(k.AnswerDensity);
  v.ResetAt = k.ResetAt;
  v.LearnedFrom = k.LearnedFrom;
  v.ProbeRunID = k.ProbeRunID;

  auto numeric = [&](const numericTrait& t, const char* name, double weight, const traitRef* ref) {
    if (!t.Dir || !ref) return;
    double shift = t.Dir > 0 ? t.UpShift / double(std::max<int64_t>(1, t.UpN))
                             : t.DownShift / double(std::max<int64_t>(1, t.DownN));
    traitEvidence e;
    e.Trait = name;
    e.Weight = weight;
    e.Ref = std::exp(ref->Center);
    e.Now = e.Ref * std::exp(shift);
    e.Change = std::expm1(shift);
    e.Since = t.Dir > 0 ? t.UpStart : t.DownStart;
    e.Samples = t.Dir > 0 ? t.UpN : t.DownN;
    v.Evidence.push_back(std::move(e));
  };
  numeric(k.PromptDensity, kPromptDensity.name, kPromptDensity.weight, mainRef(k.PromptDensity));
  // The joint test of both densities, when the prompts alone have not shown the change; it
  // is shown against the prompts' reference, else the answers'.
  if (!k.PromptDensity.Dir) {
    const traitRef* ref = mainRef(k.PromptDensity);
    numeric(k.Density, kDensity, kPromptDensity.weight, ref ? ref : mainRef(k.AnswerDensity));
  }
  numeric(k.AnswerDensity, kAnswerDensity.name, kAnswerDensity.weight, mainRef(k.AnswerDensity));
  if (const auto& t = k.ReasoningT; t.Changed) {
    traitEvidence e;
    e.Trait = "reasoning";
    e.Weight = 1;
    e.Ref = double(t.RefYes) / double(std::max<int64_t>(1, t.RefYes + t.RefNo));
    e.Now = double(std::popcount(t.Recent & windowMask(t.RecentN))) / double(std::max(1, t.RecentN));
    e.Change = e.Now - e.Ref;
    e.Since = t.Since;
    e.Samples = t.RecentN;
    v.Evidence.push_back(std::move(e));
  }
  if (const auto& t = k.FingerprintT; t.Changed) {
    traitEvidence e;
    e.Trait = "fingerprint";
    e.Weight = 1;
    e.Ref = double(t.Known.size());
    e.Now = double(std::popcount(t.Recent & windowMask(t.RecentN))) / double(std::max(1, t.RecentN));
    e.Change = e.Now;
    e.Since = t.Since;
    e.Samples = t.ChangedN;
    v.Evidence.push_back(std::move(e));
  }
  // Timing is listed only beside a trait that is not timing.
  if (!v.Evidence.empty()) {
    double timing = k.FirstToken.Dir && k.DecodeSpeed.Dir ? kTimingWeight / 2 : kTimingWeight;
    numeric(k.FirstToken, kFirstToken.name, timing, mainRef(k.FirstToken));
    numeric(k.DecodeSpeed, kDecodeSpeed.name, timing, mainRef(k.DecodeSpeed));
  }
  return v;
}

verifyOverview VerifyEngine::View(bool passive, bool probeOn, int64_t probeMin) {
  verifyOverview o;
  o.PassiveOn = passive;
  o.ProbeOn = probeOn;
  o.ProbeMin = probeMin;
  {
    std::lock_guard lock(mu_);
    o.PairsDropped = pairsDropped_;
    auto now = now_();
    for (const auto& key : order_) {
      const verifyKey& k = keys_.at(key);
      o.SamplesTotal += k.Samples;
      o.RecentAlerts.insert(o.RecentAlerts.end(), k.Alerts.begin(), k.Alerts.end());
      verifyKeyView v = viewLocked(key, k, now);
      if (v.Status == "suspect") ++o.Suspects;
      if (v.Status == "collecting") ++o.Collecting;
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

std::optional<verifyKeyView> VerifyEngine::pairView(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  return viewLocked(key, it->second, now_());
}

bool VerifyEngine::relearn(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return false;
  relearnLocked(it->second, now_());
  return true;
}

bool VerifyEngine::resetVerdict(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return false;
  resetVerdictLocked(it->second, now_());
  return true;
}

std::optional<std::vector<seriesPoint>> VerifyEngine::series(const std::string& key, size_t n) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  const verifyKey& k = it->second;
  std::vector<seriesPoint> all;
  all.reserve(k.series.size());
  size_t start = k.series.size() < kSeriesMax ? 0 : k.seriesNext;
  for (size_t i = 0; i < k.series.size(); ++i) all.push_back(k.series[(start + i) % k.series.size()]);
  if (n < all.size()) all.erase(all.begin(), all.end() - ptrdiff_t(n));
  return all;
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

std::vector<probePair> VerifyEngine::probePairs(std::chrono::seconds window) {
  std::lock_guard lock(mu_);
  auto cutoff = now_() - window;
  std::vector<probePair> out;
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    const verifyKey& k = keys_.at(*it);
    if (isZero(k.LastAt) || k.LastAt < cutoff) continue;
    out.push_back({k.Channel, k.Model, k.ModelSent, k.LastAt});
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
    json::object doc{{"keys", std::move(keys)}};
    if (pairsDropped_ > 0) doc["pairs_dropped"] = pairsDropped_;
    text = common::toJSON(doc, {.indent = true});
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
  if (auto* d = doc->get_object().if_contains("pairs_dropped"); d && d->is_int64() && d->get_int64() > 0)
    e->pairsDropped_ = d->get_int64();
  e->dropPairsLocked(kMaxPairs);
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
  o["PromptCJK"] = s.PromptCJK;
  o["PromptMsgs"] = s.PromptMsgs;
  o["PromptTools"] = s.PromptTools;
  o["PromptMedia"] = s.PromptMedia;
  o["CacheTok"] = s.CacheTok;
  o["AnswerChars"] = s.AnswerChars;
  o["AnswerCJK"] = s.AnswerCJK;
  o["ReasoningChars"] = s.ReasoningChars;
  o["ReasoningCJK"] = s.ReasoningCJK;
  o["ReasoningTok"] = s.ReasoningTok;
  o["ReasoningSeen"] = s.ReasoningSeen;
  o["TTFTMS"] = s.TTFTMS;
  o["DecodeTPS"] = round2(s.DecodeTPS);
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
  o["cpt_n"] = k.cptN;
  if (!k.BaseURL.empty()) o["base_url"] = k.BaseURL;
  if (!k.ModelSent.empty()) o["model_sent"] = k.ModelSent;
  if (!isZero(k.LearnedFrom)) o["learned_from"] = encodeTime(k.LearnedFrom);
  if (!isZero(k.ResetAt)) o["verdict_reset_at"] = encodeTime(k.ResetAt);
  if (k.MismatchAtReset) o["mismatch_at_reset"] = k.MismatchAtReset;
  if (k.EvidenceAlerted) o["evidence_alerted"] = true;
  json::object traits;
  traits[kPromptDensity.name] = encodeNumericTrait(k.PromptDensity);
  traits[kAnswerDensity.name] = encodeNumericTrait(k.AnswerDensity);
  traits[kDensity] = encodeNumericTrait(k.Density);
  traits[kFirstToken.name] = encodeNumericTrait(k.FirstToken);
  traits[kDecodeSpeed.name] = encodeNumericTrait(k.DecodeSpeed);
  const auto& r = k.ReasoningT;
  json::object reasoning{{"ref_yes", r.RefYes}, {"ref_no", r.RefNo}, {"recent", r.Recent}, {"recent_n", r.RecentN}};
  if (r.Changed) reasoning["changed"] = true, reasoning["since"] = encodeTime(r.Since);
  traits["reasoning"] = std::move(reasoning);
  const auto& f = k.FingerprintT;
  json::array known;
  for (const auto& x : f.Known) known.emplace_back(x);
  json::object fingerprint{{"known", std::move(known)}, {"ref_n", f.RefN}, {"recent", f.Recent}, {"recent_n", f.RecentN}};
  if (!f.Fresh.empty()) fingerprint["fresh"] = encodeCounts(f.Fresh);
  if (f.Changed)
    fingerprint["changed"] = true, fingerprint["changed_n"] = f.ChangedN, fingerprint["since"] = encodeTime(f.Since);
  traits["fingerprint"] = std::move(fingerprint);
  o["traits"] = std::move(traits);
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
  o["score"] = v.Score;
  o["learning"] = v.Learning;
  json::array evidence;
  for (const auto& e : v.Evidence) evidence.emplace_back(encode(e));
  o["evidence"] = std::move(evidence);
  if (!isZero(v.ResetAt)) o["verdict_reset_at"] = encodeTime(v.ResetAt);
  if (!isZero(v.LearnedFrom)) o["learned_from"] = encodeTime(v.LearnedFrom);
  if (!v.ProbeRunID.empty()) o["probe_run_id"] = v.ProbeRunID;
  return o;
}

json::object encode(const traitEvidence& e) {
  // Three decimals: enough for densities, shares and changes of a few percent.
  auto r3 = [](double x) { return std::round(x * 1000) / 1000; };
  return {{"trait", e.Trait}, {"weight", e.Weight},       {"ref", r3(e.Ref)},           {"now", r3(e.Now)},
          {"change", r3(e.Change)}, {"since", encodeTime(e.Since)}, {"samples", e.Samples}};
}

json::object encode(const seriesPoint& p) {
  json::object o{{"ts", encodeTime(p.Ts)}};
  auto put = [&](const char* name, float value) {
    if (!std::isnan(value)) o[name] = std::round(double(value) * 1000) / 1000;
  };
  put("prompt_density", p.PromptDensity);
  put("prompt_dev", p.PromptDev);
  put("answer_density", p.AnswerDensity);
  put("answer_dev", p.AnswerDev);
  put("first_token_ms", p.FirstTokenMS);
  put("first_token_dev", p.FirstTokenDev);
  put("decode_speed", p.DecodeSpeed);
  put("decode_dev", p.DecodeDev);
  o["reasoning"] = p.Reasoning != 0;
  if (p.FingerprintKnown >= 0) o["fingerprint_known"] = p.FingerprintKnown == 1;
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
  o["pairs_dropped"] = ov.PairsDropped;
  return o;
}

}  // namespace corvane::verify
