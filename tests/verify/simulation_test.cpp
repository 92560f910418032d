// The substitution simulation: seeded traffic of model profiles fed to the engine as the
// relay would sample it, on a clock the test moves. Honest upstreams over 5,000 calls per
// pair (mixed prompt lengths and languages, dated model names, timing that swings with
// load and prompt-cache hits, an outage and a 503 burst while probes run) must never turn
// a pair suspect; silent swaps of the model must, within a few calls. The figures printed
// here are the ones docs/VERIFICATION.md reports. (substitution_test.cpp measures the same
// traits on real streams through the gateway.)
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <iomanip>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "common/fileio.h"
#include "support/http_client.h"
#include "support/wait.h"
#include "verify/engine.h"
#include "verify/probe.h"

namespace corvane::verify {
namespace {

using namespace std::chrono_literals;

// How a model bills and answers.
struct Profile {
  std::string reported = "sim-model-2024-08-06";  // a dated name of the model asked for
  double promptRate = 0.26;  // prompt tokens per Latin character
  double cjkRate = 0.85;     // per CJK character
  int64_t perMessage = 3;    // framing tokens per message
  double answerRate = 0.27;  // completion tokens per character of answer or reasoning text
  double answerCJKRate = 0.9;
  bool reasoning = true;     // visible reasoning before the answer
  std::vector<std::pair<std::string, double>> fingerprints = {{"fp_a1b2c3", 0.85}, {"fp_d4e5f6", 0.15}};
  double firstTokenMs = 700;     // unloaded, no cache hit
  double tokensPerSecond = 55;   // unloaded
};

// The swapped model: denser billing, and as the case says, no reasoning, another
// fingerprint, decoding 1.5 times as fast.
Profile swapped(const Profile& p, double density, bool reasoningAndFingerprint) {
  Profile s = p;
  s.promptRate *= density;
  s.cjkRate *= density;
  s.answerRate *= density;
  s.answerCJKRate *= density;
  if (reasoningAndFingerprint) {
    s.reasoning = false;
    s.fingerprints = {{"fp_z9y8x7", 1}};
  }
  s.tokensPerSecond *= 1.5;
  return s;
}

// The mix of a pair's traffic.
struct Mix {
  double chinese = 0.2;  // prompts written in Chinese
  double mixed = 0.1;    // prompts that mix both
  double stream = 0.7;
};

// One request as the client sends it; a re-sent request is the same object again.
struct Request {
  int64_t latin = 0, cjk = 0, messages = 1;
  double textFactor = 1;  // this text's tokens per character against plain prose (code, data, ...)
  uint64_t hash = 0;
  bool chinese = false;
  bool stream = false;
};

// A pair's traffic against whatever profile the upstream plays at the moment.
class Traffic {
 public:
  Traffic(uint32_t seed, Mix mix) : rng_(seed), mix_(mix) {}

  Request next() {
    if (!sent_.empty() && uniform() < 0.05) return sent_[pick(sent_.size())];  // a retry
    Request r;
    double lang = uniform();
    r.chinese = lang < mix_.chinese;
    bool mixed = !r.chinese && lang < mix_.chinese + mix_.mixed;
    // From a one-line question to a long paste, and conversations of several turns.
    double chars = std::clamp(std::exp(std::normal_distribution<double>(std::log(500), 1.0)(rng_)), 20.0, 30000.0);
    if (r.chinese) chars /= 3;  // the same content in fewer characters
    double share = r.chinese ? 0.85 + 0.1 * uniform() : mixed ? 0.3 + 0.25 * uniform() : 0.02 * uniform();
    r.cjk = int64_t(chars * share);
    r.latin = int64_t(chars) - r.cjk;
    double m = uniform();
    r.messages = m < 0.4 ? 1 : m < 0.7 ? 2 : 3 + int64_t(pick(7));
    r.textFactor = std::exp(std::normal_distribution<double>(0, 0.05)(rng_));
    r.hash = rng_() | 1;
    r.stream = uniform() < mix_.stream;
    sent_.push_back(r);
    return r;
  }

  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  double lognormal(double sigma) { return std::exp(std::normal_distribution<double>(0, sigma)(rng_)); }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
  Mix mix_;
  std::vector<Request> sent_;
};

// A fixed jitter of a request's billing: the same body is always billed the same.
double jitter(uint64_t hash, double width) {
  double u = double((hash * 0x9E3779B97F4A7C15ull) >> 11) / double(1ull << 53);
  return 1 + width * (2 * u - 1);
}

// The provider's load: a level between 1 and 2 that changes every few hundred calls.
class Load {
 public:
  double at(Traffic& t) {
    if (left_-- <= 0) {
      level_ = 1 + t.uniform();
      left_ = 150 + int(t.pick(250));
    }
    return level_;
  }

 private:
  double level_ = 1;
  int left_ = 0;
};

// The sample the relay would take of one call of `r` answered by `p`.
VerifySample answer(const Request& r, const Profile& p, Traffic& t, Load& load, Clock::time_point ts,
                    const std::string& channel) {
  VerifySample s;
  s.Ts = ts;
  s.Channel = channel;
  s.Model = "sim-model";
  s.Kind = "openai";
  s.Upstream = p.reported;
  double fpPick = t.uniform();
  for (const auto& [fp, share] : p.fingerprints) {
    s.FP = fp;
    if ((fpPick -= share) < 0) break;
  }
  s.PromptChars = r.latin + r.cjk;
  s.PromptCJK = r.cjk;
  s.PromptMsgs = r.messages;
  s.PromptHash = r.hash;
  double tokens = (double(r.latin) * p.promptRate + double(r.cjk) * p.cjkRate) * r.textFactor * jitter(r.hash, 0.04);
  s.PromptTok = std::max<int64_t>(1, std::llround(tokens) + r.messages * p.perMessage);
  // The answer: in the prompt's language, of any length; reasoning before it.
  double chars = std::clamp(700 * t.lognormal(0.8), 30.0, 8000.0);
  if (r.chinese) chars /= 3;
  s.AnswerChars = int64_t(chars);
  s.AnswerCJK = r.chinese ? int64_t(chars * 0.9) : 0;
  // Reasoning in the prompt's language, as a model mostly thinks.
  s.ReasoningChars = p.reasoning ? int64_t(std::clamp(1200 * t.lognormal(0.6), 50.0, 20000.0)) : 0;
  if (r.chinese) s.ReasoningChars /= 3;
  s.ReasoningCJK = r.chinese ? int64_t(double(s.ReasoningChars) * 0.9) : 0;
  s.Reasoning = s.ReasoningSeen = p.reasoning;
  int64_t cjk = s.AnswerCJK + s.ReasoningCJK, latin = s.AnswerChars + s.ReasoningChars - cjk;
  double comp = (double(latin) * p.answerRate + double(cjk) * p.answerCJKRate) * t.lognormal(0.05);
  s.CompTok = std::max<int64_t>(1, std::llround(comp));
  s.CompChars = s.AnswerChars;
  // Timing of streams whose client kept up: load slows both, a prompt-cache hit halves the
  // wait for the first token.
  double level = load.at(t);
  if (r.stream && t.uniform() > 0.05) {
    double cache = t.uniform() < 0.3 ? 0.5 : 1;
    s.TTFTMS = std::max<int64_t>(1, std::llround(p.firstTokenMs * level * cache * t.lognormal(0.25)));
    s.DecodeTPS = p.tokensPerSecond / level * t.lognormal(0.15);
  }
  return s;
}

// An engine on a clock the test moves (probe runs read it from their own thread).
class Bench {
 public:
  explicit Bench(const std::string& path = "", Clock::time_point start = Clock::time_point(1714527000s))
      : ns_(start.time_since_epoch().count()), engine_(loadVerifyState(path, [this] { return now(); })) {}
  Clock::time_point now() const { return Clock::time_point(Clock::duration(ns_.load())); }
  void advance(Clock::duration d) { ns_ += d.count(); }
  VerifyEngine& engine() { return *engine_; }

 private:
  std::atomic<Clock::rep> ns_;
  std::unique_ptr<VerifyEngine> engine_;
};

const char kPair[] = "sim-model|relay";

std::string changedTraits(VerifyEngine& e, const std::string& key) {
  auto v = e.pairView(key);
  std::string out;
  if (!v) return out;
  for (const auto& ev : v->Evidence) out += (out.empty() ? "" : "+") + ev.Trait;
  return out;
}

struct Detection {
  int calls = -1;  // calls after the swap until the pair was suspect; -1: not within the limit
  std::string by;  // the traits that had changed by then
  int falseAlarms = 0;  // calls before the swap that found the pair suspect
};

// `before` calls of the honest profile, then the swapped one until the pair is suspect (at
// most `limit` calls). With `restartFile`, the gateway restarts at the swap: the state is
// saved and a new engine loads it.
Detection runSwap(const Profile& honest, const Profile& swap, int before, uint32_t seed, int limit,
                  const std::string& restartFile = "") {
  auto bench = std::make_unique<Bench>();
  Traffic traffic(seed, Mix{});
  Load load;
  auto call = [&](const Profile& p) {
    bench->advance(std::chrono::seconds(5 + traffic.pick(60)));
    return bench->engine().Record(answer(traffic.next(), p, traffic, load, bench->now(), "relay"));
  };
  Detection d;
  for (int i = 0; i < before; ++i) d.falseAlarms += call(honest).Status == "suspect";
  if (!restartFile.empty()) {
    EXPECT_FALSE(bench->engine().save(restartFile));
    bench = std::make_unique<Bench>(restartFile, bench->now() + 10min);
  }
  for (int i = 1; i <= limit; ++i) {
    if (call(swap).Status == "suspect") {
      d.calls = i;
      d.by = changedTraits(bench->engine(), kPair);
      break;
    }
  }
  return d;
}

const uint32_t kSeeds[] = {7, 11, 23, 42, 99};

std::string latencies(const std::vector<Detection>& runs) {
  std::ostringstream out;
  for (size_t i = 0; i < runs.size(); ++i) out << (i ? ", " : "") << (runs[i].calls < 0 ? std::string("—") : std::to_string(runs[i].calls));
  return out.str();
}

TEST(Simulation, SilentSwapsAreFlaggedWithinTenCallsAtThirtyPercentAndThirtyAtFifteen) {
  std::cout << "[simulation] swap at | density | reasoning and fingerprint | decoding | calls until suspect ("
            << std::size(kSeeds) << " traffic seeds) | traits changed\n";
  for (int at : {20, 40, 150}) {
    for (double density : {1.30, 1.15}) {
      for (bool alsoGone : {false, true}) {
        std::vector<Detection> runs;
        std::map<std::string, int> by;
        for (uint32_t seed : kSeeds) {
          runs.push_back(runSwap(Profile{}, swapped(Profile{}, density, alsoGone), at, seed, 60));
          const auto& d = runs.back();
          EXPECT_EQ(d.falseAlarms, 0) << at << " " << density << " seed " << seed;
          int budget = density > 1.2 ? 10 : 30;
          EXPECT_GE(d.calls, 1) << at << " " << density << " seed " << seed;
          EXPECT_LE(d.calls, budget) << at << " " << density << " " << alsoGone << " seed " << seed;
          ++by[d.by];
        }
        std::string traits;
        for (const auto& [t, n] : by) traits += (traits.empty() ? "" : "; ") + t + " ×" + std::to_string(n);
        std::cout << "[simulation] " << at << " | +" << std::lround((density - 1) * 100) << "% | "
                  << (alsoGone ? "gone / new" : "kept") << " | ×1.5 | " << latencies(runs) << " | " << traits << "\n";
      }
    }
  }
}

TEST(Simulation, ASwapAcrossARestartIsFlaggedWithinTenCalls) {
  testing::TempDir dir;
  for (double density : {1.30, 1.15}) {
    std::vector<Detection> runs;
    for (uint32_t seed : kSeeds) {
      runs.push_back(runSwap(Profile{}, swapped(Profile{}, density, true), 150, seed, 60, dir.file("verify_state.json")));
      EXPECT_GE(runs.back().calls, 1) << seed;
      EXPECT_LE(runs.back().calls, density > 1.2 ? 10 : 30) << density << " seed " << seed;
      EXPECT_EQ(runs.back().falseAlarms, 0) << seed;
    }
    std::cout << "[simulation] restart, then +" << std::lround((density - 1) * 100)
              << "% with reasoning gone and a new fingerprint: calls until suspect " << latencies(runs) << "\n";
  }
}

// Honest pairs, one engine as in the gateway, interleaved calls; an automatic prober on the
// same clock asks a model that knows most answers, through an outage and a 503 burst.
TEST(Simulation, HonestTrafficOf5000CallsPerPairNeverTurnsAPairSuspect) {
  struct PairSetup {
    std::string channel;
    Mix mix;
    Profile profile;
  };
  Profile plain;  // no reasoning, one fingerprint, no date in its name
  plain.reasoning = false;
  plain.reported = "sim-model";
  plain.fingerprints = {{"fp_0c0ffee", 1}};
  Profile noFingerprint;
  noFingerprint.fingerprints = {{"", 1}};
  noFingerprint.reported = "SIM-MODEL";
  Profile chineseHeavy;
  chineseHeavy.reported = "sim-model-0806";
  std::vector<PairSetup> pairs = {
      {"english", {0, 0.02, 0.7}, Profile{}},   {"mostly-chinese", {0.8, 0.1, 0.7}, chineseHeavy},
      {"half-half", {0.45, 0.1, 0.5}, Profile{}}, {"plain", {0.2, 0.1, 0.9}, plain},
      {"no-fp", {0.2, 0.1, 0.6}, noFingerprint},   {"not-streamed", {0.2, 0.1, 0.05}, Profile{}},
      {"mixed-heavy", {0.1, 0.4, 0.7}, Profile{}}, {"default", Mix{}, Profile{}},
  };
  const int kCalls = 5000;

  Bench bench;
  std::atomic<int> down{0};  // 0: up; 1: unreachable; 2: answering 503
  config::Config cfg;
  cfg.Verify.ProbeOn = true;
  cfg.Verify.ProbeMin = 30;
  for (size_t i = 0; i < pairs.size(); ++i) {
    config::Channel ch;
    ch.ID = "c" + std::to_string(i);
    ch.Name = pairs[i].channel;
    ch.Kind = "openai";
    ch.Models = {"sim-model"};
    ch.Enabled = true;
    cfg.Channels.push_back(ch);
  }
  probeStore store("", [&] { return bench.now(); });
  std::mutex recordedMu;
  std::vector<ProbeRun> recorded;
  // The honest model gets one question in eight wrong, whichever are drawn.
  Prober prober(
      store, bench.engine(),
      [&](const config::Channel&, const std::string&, const std::string& q, const std::function<bool()>&) {
        if (down == 1) return ProbeAnswer{"", "", "", 0, 0, "请求失败: Post \"http://relay/v1/chat/completions\": connection refused", true};
        if (down == 2) return ProbeAnswer{"", "", "", 0, 0, "上游 HTTP 503: overloaded", true};
        const auto& bank = questionBank();
        for (size_t i = 0; i < bank.size(); ++i)
          if (bank[i].Prompt == q) return ProbeAnswer{i % 8 == 3 ? "不知道" : "答案:" + bank[i].Expected[0], "sim-model", "", 20, 3, ""};
        return ProbeAnswer{"?", "", "", 0, 0, ""};
      },
      [&](const ProbeRun& r) {
        std::lock_guard lock(recordedMu);
        recorded.push_back(r);
      },
      [&] { return bench.now(); });
  auto runs = [&] {
    std::lock_guard lock(recordedMu);
    return recorded.size();
  };

  std::vector<Traffic> traffic;
  std::vector<Load> loads(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) traffic.emplace_back(uint32_t(1000 + i), pairs[i].mix);
  std::mt19937 order(4242);
  std::vector<int> made(pairs.size(), 0);
  int samples = 0, suspectCalls = 0, failed = 0;
  std::map<std::string, int> evidenceSeen;  // trait -> calls after which it was listed
  std::set<std::string> reported;           // pairs whose first suspect call was reported
  const int total = kCalls * int(pairs.size());
  for (int step = 0; step < total; ++step) {
    // The outage and the 503 burst, for every channel at once.
    double at = double(step) / total;
    down = at >= 0.40 && at < 0.40 + 50.0 / kCalls ? 1 : at >= 0.70 && at < 0.70 + 12.0 / kCalls ? 2 : 0;
    bench.advance(std::chrono::milliseconds(500 + order() % 7000));
    size_t i = order() % pairs.size();
    while (made[i] >= kCalls) i = (i + 1) % pairs.size();
    ++made[i];
    Request r = traffic[i].next();
    VerifySample s = answer(r, pairs[i].profile, traffic[i], loads[i], bench.now(), pairs[i].channel);
    if (down) {
      ++failed;  // a failed call is not sampled
    } else {
      ++samples;
      LogVerify v = bench.engine().Record(s);
      if (v.Status == "suspect") {
        ++suspectCalls;
        if (reported.insert(pairs[i].channel).second)
          ADD_FAILURE() << pairs[i].channel << " suspect at its call " << made[i] << ": "
                        << changedTraits(bench.engine(), "sim-model|" + pairs[i].channel);
      }
      auto view = bench.engine().pairView("sim-model|" + pairs[i].channel);
      for (const auto& e : view->Evidence) ++evidenceSeen[e.Trait];
    }
    size_t before = runs();
    if (prober.maybeAutoProbe(cfg, 1) == 1) ASSERT_TRUE(testing::waitFor([&] { return runs() > before; }));
  }
  auto view = bench.engine().View(true, true, 30);
  EXPECT_EQ(view.Suspects, 0);
  EXPECT_TRUE(view.RecentAlerts.empty());
  int inconclusive = 0, lowest = 100;
  std::set<std::string> probed;
  for (const auto& r : recorded) {
    inconclusive += r.Inconclusive;
    if (!r.Inconclusive) lowest = std::min(lowest, int(r.Score));
    probed.insert(r.Channel);
  }
  EXPECT_GE(inconclusive, 1);  // a run met the outage or the burst
  EXPECT_EQ(probed.size(), pairs.size());  // every pair had its turn
  std::cout << "[simulation] honest: " << pairs.size() << " pairs × " << kCalls << " calls, " << samples
            << " samples, " << failed << " failed calls (outage and 503 burst); calls that found a pair suspect: "
            << suspectCalls << "; probe runs " << recorded.size() << " (" << inconclusive
            << " inconclusive, lowest score " << lowest << ")";
  for (const auto& [t, n] : evidenceSeen) std::cout << "; " << t << " listed after " << n << " calls";
  std::cout << "\n";
}

}  // namespace
}  // namespace corvane::verify
