// A substitution simulation: realistic traffic through the gateway to a fake upstream that
// first serves one model faithfully and then silently swaps it for another. The stable
// phase must raise no alert; each kind of swap is detected (or not) after as many samples
// as the rules imply. The figures printed here are the ones docs/VERIFICATION.md reports.
#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "fakes/fake_upstream.h"
#include "support/http_client.h"
#include "verify/meta.h"

namespace corvane::verify {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using fakes::FakeUpstream;
using fakes::ModelProfile;

// Pieces of what people ask models: questions, instructions, code, data, prose.
const char* const kFragments[] = {
    "Can you explain why this function returns undefined when the array is empty?",
    "Summarise the following meeting notes in three bullet points for the team.",
    "def merge(a, b):\n    out = []\n    while a and b:\n        out.append(a.pop(0) if a[0] < b[0] else b.pop(0))\n    return out + a + b\n",
    "The quarterly report shows revenue grew 12% while operating costs rose by 4%.",
    "Translate this paragraph into formal English, keeping the technical terms as they are.",
    "请帮我把下面这段话改写得更简洁一些,保留关键数据。",
    "{\"user\": {\"id\": 4821, \"roles\": [\"admin\", \"editor\"], \"active\": true}}",
    "What is the difference between a mutex and a semaphore, with an example?",
    "SELECT name, COUNT(*) FROM orders JOIN customers USING (customer_id) GROUP BY name HAVING COUNT(*) > 5;",
    "Write a short, friendly reply declining the invitation but suggesting next week.",
    "I get 'connection reset by peer' after about thirty seconds of idle time behind the proxy.",
    "这个错误在升级依赖之后才出现,回滚到旧版本就正常了。",
    "List the steps to rotate the TLS certificate on the load balancer without downtime.",
    "for (let i = 0; i < rows.length; i++) { total += rows[i].price * rows[i].qty; }",
    "Our users in Europe report slower page loads since Tuesday's deployment.",
    "Give me three names for a hiking app that tracks elevation and weather.",
    "The patient is a 54-year-old with a history of hypertension, presenting with dizziness.",
    "Refactor this class so that the database access is injected rather than created inside.",
    "请用表格对比三种缓存淘汰策略的优缺点。",
    "Why does git say my branch has diverged even though I only pulled?",
    "Draft a commit message for a change that fixes the race between save and reload.",
    "Estimate how much storage we need for 2 million images averaging 350 KB each.",
    "The contract renews automatically unless either party gives 60 days' notice in writing.",
    "Check this regular expression: ^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}$",
};

const char* const kSystems[] = {
    "You are a helpful assistant. Answer concisely.",
    "You are a senior software engineer reviewing code for correctness and clarity. Point out bugs first.",
    "You are a careful translator. Preserve meaning, tone and formatting.",
    "你是一名资深的运维工程师,回答时给出可执行的命令。",
};

// A stream of varied requests: single questions, system prompts, conversations, long
// pastes and one-liners; now and then a request is sent again unchanged (a retry).
class Traffic {
 public:
  explicit Traffic(uint32_t seed) : rng_(seed) {}

  std::string next() {
    if (!sent_.empty() && pick(100) < 5) return sent_[pick(sent_.size())];
    json::array messages;
    int style = int(pick(4));
    if (style >= 1) messages.push_back(message("system", kSystems[pick(std::size(kSystems))]));
    if (style == 3)
      for (size_t turns = 1 + pick(3); turns > 0; --turns) {
        messages.push_back(message("user", text()));
        messages.push_back(message("assistant", text()));
      }
    messages.push_back(message("user", text()));
    json::object body{{"model", "sim-model"}, {"messages", std::move(messages)}};
    if (pick(2)) body["stream"] = true;
    std::string out = common::toJSON(body);
    sent_.push_back(out);
    return out;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  static json::object message(const char* role, const std::string& content) {
    return {{"role", role}, {"content", content}};
  }
  // One to thirty fragments; short questions are common, long pastes rare.
  std::string text() {
    size_t n = 1 + std::min<size_t>(29, size_t(std::exponential_distribution<double>(0.25)(rng_)));
    std::string out;
    for (size_t i = 0; i < n; ++i) out += std::string(i ? " " : "") + kFragments[pick(std::size(kFragments))];
    return out;
  }
  std::mt19937 rng_;
  std::vector<std::string> sent_;
};

ModelProfile original() {
  ModelProfile p;
  p.model = "sim-model-2024-08-06";  // a dated name of the model asked for
  p.fingerprint = "fp_a1b2c3";
  p.reasoning = true;
  p.tokensPerChar = 0.26;
  p.tokenJitter = 0.05;
  p.tokensPerMessage = 3;  // role and framing, as chat APIs bill them
  return p;
}

// A gateway with one channel to the fake, and the pair's state after each call.
class Simulation {
 public:
  explicit Simulation(FakeUpstream& up) {
    config::Channel ch;
    ch.Name = "relay";
    ch.BaseURL = up.baseURL();
    ch.APIKey = "k";
    ch.Models = {"sim-model"};
    ch.Enabled = true;
    config::Config cfg;
    cfg.Channels = {ch.Normalize()};
    gw_ = std::make_unique<testing::RunningGateway>(cfg, "");
  }

  struct Outcome {
    std::string status;
    bool cptDrift = false, dupMismatch = false, reasoningShift = false, mismatch = false;
  };

  // Sends one request and returns the pair's state once its sample is in.
  Outcome send(const std::string& body) {
    auto r = testing::httpRequest("POST", gw_->url("/v1/chat/completions"), body, {"Content-Type: application/json"},
                                  30000);
    EXPECT_EQ(r.status, 200) << r.body << r.error;
    auto& app = gw_->app();
    // The call is recorded just after its answer went out: wait until the newest record
    // is a new one (the ring is bounded, so its count stops growing).
    auto newest = [&] { auto l = app.logs().List(1); return l.empty() ? std::string() : l[0].ID; };
    EXPECT_TRUE(testing::waitFor([&] { return newest() != lastID_; }));
    auto entry = app.logs().List(1).at(0);
    lastID_ = entry.ID;
    Outcome o;
    if (!entry.Verify) return o;
    const auto& flags = entry.Verify->Flags;
    auto has = [&](const char* f) { return std::find(flags.begin(), flags.end(), f) != flags.end(); };
    o.status = entry.Verify->Status;
    o.cptDrift = has("cpt_drift");
    o.dupMismatch = has("dup_token_mismatch");
    o.reasoningShift = has("reasoning_shift");
    o.mismatch = has("upstream_mismatch");
    return o;
  }
  gateway::App& app() { return gw_->app(); }

 private:
  std::unique_ptr<testing::RunningGateway> gw_;
  std::string lastID_;  // the newest record before the next call
};

TEST(Substitution, AStableUpstreamRaisesNoAlertOver1000Calls) {
  FakeUpstream up;
  up.setProfile(original());
  Simulation sim(up);
  Traffic traffic(20240806);
  std::set<std::string> flagsSeen;
  size_t qualifying = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string body = traffic.next();
    qualifying += countPromptChars(body) >= 150;
    auto o = sim.send(body);
    ASSERT_NE(o.status, "suspect") << "call " << i;
    EXPECT_FALSE(o.cptDrift || o.dupMismatch || o.reasoningShift || o.mismatch) << "call " << i;
  }
  auto view = sim.app().verifier().View(true, false, 0);
  ASSERT_EQ(view.Keys.size(), 1u);
  const auto& pair = view.Keys[0];
  EXPECT_EQ(pair.Status, "ok");
  EXPECT_EQ(pair.Samples, 1000);
  EXPECT_TRUE(view.RecentAlerts.empty());
  EXPECT_EQ(pair.Mismatch, 0);
  EXPECT_EQ(pair.DupBad, 0);
  EXPECT_EQ(pair.NonReasoning, 0);
  EXPECT_EQ(pair.Fingerprints, 1);
  std::cout << "[substitution] stable: 1000 calls, " << qualifying
            << " with 150 or more prompt characters, mean characters per token " << pair.CptMean << ", no alert\n";
}

// Each kind of swap on a fresh gateway: 150 calls to the original, then the swapped model
// until the pair turns suspect (at most 200 calls).
struct Swap {
  const char* name;
  std::function<void(ModelProfile&)> change;
};

struct Detection {
  int samples = -1;           // calls after the swap until the pair was suspect; -1: never
  int impliedByDrift = -1;    // the third call after the swap with a prompt of 150+ characters
  int firstRepeat = -1;       // the first call after the swap that repeats an earlier prompt
  bool reasoningFlagged = false;
  std::string by;             // the rule that turned it
};

Detection runSwap(FakeUpstream& up, const Swap& swap, uint32_t seed) {
  up.setProfile(original());
  Simulation sim(up);
  Traffic traffic(seed);
  std::set<uint64_t> seen;
  for (int i = 0; i < 150; ++i) {
    std::string body = traffic.next();
    seen.insert(hashRequest(body));
    EXPECT_NE(sim.send(body).status, "suspect") << swap.name << ", before the swap, call " << i;
  }
  ModelProfile swapped = original();
  swap.change(swapped);
  up.setProfile(swapped);
  Detection d;
  int qualifying = 0;
  for (int i = 1; i <= 200 && d.samples < 0; ++i) {
    std::string body = traffic.next();
    if (countPromptChars(body) >= 150 && ++qualifying == 3) d.impliedByDrift = i;
    if (d.firstRepeat < 0 && seen.count(hashRequest(body))) d.firstRepeat = i;
    seen.insert(hashRequest(body));
    auto o = sim.send(body);
    d.reasoningFlagged |= o.reasoningShift;
    if (o.status == "suspect") {
      d.samples = i;
      d.by = o.mismatch ? "upstream_mismatch" : o.cptDrift ? "cpt_drift" : o.dupMismatch ? "dup_token_mismatch" : "?";
    }
  }
  std::cout << "[substitution] " << swap.name << ", traffic " << seed << ": "
            << (d.samples > 0 ? "suspect after " + std::to_string(d.samples) + " samples (" + d.by + ")"
                              : std::string("not suspect after 200 samples"))
            << "; third qualifying sample " << d.impliedByDrift << ", first repeated prompt " << d.firstRepeat
            << (d.reasoningFlagged ? ", reasoning_shift flagged" : "") << "\n";
  return d;
}

TEST(Substitution, SwapsAreDetectedWithinTheSamplesTheRulesImply) {
  FakeUpstream up;
  // The same traffic for every kind of swap; the silent swaps under several traffic mixes.
  const uint32_t seed = 7;
  const uint32_t seeds[] = {7, 11, 23, 42, 99};

  // Another name in the answers: the first sample.
  auto renamed = runSwap(up, {"reported name", [](ModelProfile& p) { p.model = "cheap-model-mini"; }}, seed);
  EXPECT_EQ(renamed.samples, 1);
  EXPECT_EQ(renamed.by, "upstream_mismatch");

  // A silent swap: the same name, another tokenizer (31% more tokens per character), no
  // reasoning, another fingerprint. Every qualifying sample is an outlier, so the third one
  // raises the drift alert, unless a prompt billed before the swap is sent again first.
  for (uint32_t s : seeds) {
    auto silent = runSwap(up,
                          {"silent swap (tokens per character 0.26 -> 0.34, reasoning gone, new fingerprint)",
                           [](ModelProfile& p) {
                             p.tokensPerChar = 0.34;
                             p.reasoning = false;
                             p.fingerprint = "fp_z9y8x7";
                           }},
                          s);
    ASSERT_GT(silent.samples, 0) << s;
    EXPECT_LE(silent.samples, silent.impliedByDrift) << s;
    if (silent.samples < silent.impliedByDrift) {
      EXPECT_EQ(silent.by, "dup_token_mismatch") << s;
      EXPECT_EQ(silent.samples, silent.firstRepeat) << s;
    } else {
      EXPECT_EQ(silent.by, "cpt_drift") << s;
    }
    EXPECT_TRUE(silent.reasoningFlagged) << s;
  }

  // Smaller changes, measured and reported: a 15% shift is past the 12% tolerance for long
  // prompts but not for short ones, whose per-message tokens weigh more, so a run of three
  // outliers may or may not come; an 8% shift stays inside the tolerance and below the 10%
  // repeated-prompt tolerance.
  for (uint32_t s : seeds)
    runSwap(up, {"tokenizer only, 15% more tokens", [](ModelProfile& p) { p.tokensPerChar = 0.30; }}, s);
  runSwap(up, {"tokenizer only, 8% more tokens", [](ModelProfile& p) { p.tokensPerChar = 0.28; }}, seed);
  auto reasoning = runSwap(up, {"reasoning gone only", [](ModelProfile& p) { p.reasoning = false; }}, seed);
  EXPECT_TRUE(reasoning.reasoningFlagged);
  runSwap(up, {"fingerprint only", [](ModelProfile& p) { p.fingerprint = "fp_other"; }}, seed);
}

}  // namespace
}  // namespace corvane::verify
