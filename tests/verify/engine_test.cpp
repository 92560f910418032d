// The passive verification engine: the rules as scripted sample sequences, statuses,
// probe results, the views, and verify_state.json.
#include "verify/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/fileio.h"
#include "common/strings.h"
#include "support/http_client.h"

namespace corvane::verify {
namespace {

using namespace std::chrono_literals;
using Flags = std::vector<std::string>;

const Clock::time_point kStart = Clock::time_point(1714527000s);

// An engine on a clock the test moves.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : engine_([this] { return now_; }) {}

  // A sample of the pair alpha-7|Main at the current moment.
  VerifySample sample(const std::string& upstream = "") {
    VerifySample s;
    s.ID = "id" + std::to_string(++serial_);
    s.Ts = now_;
    s.Channel = "Main";
    s.Model = "alpha-7";
    s.Kind = "openai";
    s.Upstream = upstream;
    return s;
  }
  // A sample whose prompt has `chars` characters billed as `tokens` tokens.
  VerifySample billed(int64_t chars, int64_t tokens, uint64_t hash = 0) {
    VerifySample s = sample();
    s.PromptChars = chars;
    s.PromptTok = tokens;
    s.PromptHash = hash;
    return s;
  }
  LogVerify record(const VerifySample& s) {
    now_ += 1s;
    return engine_.Record(s);
  }
  verifyKeyView pair() {
    auto v = engine_.View(true, false, 0);
    EXPECT_EQ(v.Keys.size(), 1u);
    return v.Keys.empty() ? verifyKeyView{} : v.Keys[0];
  }
  static bool has(const LogVerify& v, const std::string& flag) {
    return std::find(v.Flags.begin(), v.Flags.end(), flag) != v.Flags.end();
  }

  Clock::time_point now_ = kStart;
  std::atomic<int> serial_{0};  // samples may be made on several threads
  VerifyEngine engine_;
};

TEST_F(EngineTest, ReportedModelName) {
  struct Case {
    const char* requested;
    const char* reported;
    Flags flags;
    size_t alerts;
    const char* status;
  } cases[] = {
      {"alpha-7", "alpha-7-0806", {"upstream_alias"}, 0, "collecting"},
      {"alpha-7", "ALPHA-7", {}, 0, "collecting"},
      {"alpha-7", "  alpha-7 ", {}, 0, "collecting"},
      {"alpha-7", "alpha-7-20240806", {"upstream_alias"}, 0, "collecting"},
      {"alpha-7", "alpha-7-2024-08-06", {"upstream_alias"}, 0, "collecting"},
      {"alpha-7-latest", "alpha-7-20240806", {"upstream_alias"}, 0, "collecting"},
      {"alpha-7-latest", "alpha-7", {"upstream_alias"}, 0, "collecting"},
      {"alpha-7-20240806", "alpha-7", {"upstream_alias"}, 0, "collecting"},
      {"openai/alpha-7", "alpha-7", {"upstream_alias"}, 0, "collecting"},
      // A longer name is another model, and so is a suffix that is no date.
      {"gpt-4o", "gpt-4o-mini", {"upstream_mismatch", "suspect"}, 1, "suspect"},
      {"Alpha-7-Pro", "alpha-7", {"upstream_mismatch", "suspect"}, 1, "suspect"},
      {"alpha-7", "alpha-7-9999", {"upstream_mismatch", "suspect"}, 1, "suspect"},
      {"alpha-7-latest", "alpha-7-mini-20240806", {"upstream_mismatch", "suspect"}, 1, "suspect"},
      {"", "gpt-4o", {"upstream_alias"}, 0, "collecting"},
      {"alpha-7", "", {}, 0, "collecting"},
      {"alpha-7", "beta-3", {"upstream_mismatch", "suspect"}, 1, "suspect"},
  };
  for (const auto& c : cases) {
    VerifyEngine e([this] { return now_; });
    VerifySample s = sample(c.reported);
    s.Model = c.requested;
    LogVerify v = e.Record(s);
    EXPECT_EQ(v.Flags, c.flags) << c.requested << " / " << c.reported;
    EXPECT_EQ(v.Status, c.status) << c.requested << " / " << c.reported;
    auto view = e.View(true, false, 0);
    ASSERT_EQ(view.Keys.size(), 1u);
    EXPECT_EQ(view.Keys[0].Alerts.size(), c.alerts) << c.reported;
    EXPECT_EQ(view.Keys[0].Key, std::string(common::toLower(c.requested)) + "|Main");
  }
}

TEST_F(EngineTest, MismatchAlertsStopAtThreeAndTheStatusStaysSuspect) {
  for (int i = 0; i < 5; ++i) {
    now_ += 11min;  // past the window in which one alert text is stored once
    LogVerify v = record(sample("beta-3"));
    EXPECT_EQ(v.Flags, (Flags{"upstream_mismatch", "suspect"})) << i;
  }
  auto p = pair();
  EXPECT_EQ(p.Mismatch, 5);
  ASSERT_EQ(p.Alerts.size(), 3u);
  EXPECT_EQ(p.Alerts[0].Msg, "上游回显模型与请求不符:请求 alpha-7,回显 beta-3(疑似注水/路由错误)");
  EXPECT_EQ(p.Upstream, (std::map<std::string, int64_t>{{"beta-3", 5}}));
  // The alerts age out, the mismatch count does not.
  now_ += 48h;
  EXPECT_EQ(pair().Status, "suspect");
}

TEST_F(EngineTest, OneAlertTextIsStoredOnceWithinTenMinutes) {
  record(sample("beta-3"));
  now_ += 9min;
  record(sample("beta-3"));
  EXPECT_EQ(pair().Alerts.size(), 1u);
  now_ += 10min;
  record(sample("beta-3"));
  EXPECT_EQ(pair().Alerts.size(), 2u);
}

TEST_F(EngineTest, EightCleanSamplesMakeAPairOk) {
  for (int i = 1; i <= 8; ++i) {
    LogVerify v = record(sample("alpha-7"));
    EXPECT_EQ(v.Status, i < 8 ? "collecting" : "ok") << i;
    EXPECT_TRUE(v.Flags.empty());
  }
}

TEST_F(EngineTest, ReasoningThatComesAndGoes) {
  struct Case {
    int reasoning;   // samples with reasoning first
    bool shiftFlag;  // then one without: flagged?
  } cases[] = {{6, true}, {5, false}};
  for (const auto& c : cases) {
    VerifyEngine e([this] { return now_; });
    for (int i = 0; i < c.reasoning; ++i) {
      VerifySample s = sample();
      s.Reasoning = true;
      EXPECT_FALSE(has(e.Record(s), "reasoning_shift"));
    }
    EXPECT_EQ(has(e.Record(sample()), "reasoning_shift"), c.shiftFlag) << c.reasoning;
  }
  // A settled pair without reasoning flags one that suddenly has it.
  for (int i = 0; i < 6; ++i) record(sample());
  VerifySample s = sample();
  s.Reasoning = true;
  LogVerify v = record(s);
  EXPECT_TRUE(has(v, "reasoning_shift"));
  EXPECT_TRUE(v.Reasoning);
  EXPECT_EQ(v.Status, "collecting");  // a flag, not an alert
}

// Prompt characters per token against a reference that the outliers do not move: each
// sequence is a list of ratios (100 tokens each; 0 is a prompt shorter than 150 characters).
// A lasting change is flagged within three samples, on every sample while it lasts, with one
// alert that names the reference; a lone outlier or honest spread is not.
TEST_F(EngineTest, CharactersPerTokenDrift) {
  auto repeat = [](double c, int n) { return std::vector<double>(size_t(n), c); };
  auto join = [](std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<double> ratios;
    int changeAt;  // index of the first changed sample; -1: no change to find
  } cases[] = {
      {"20 at 4, then 8", join(repeat(4, 20), repeat(8, 6)), 20},
      {"7 at 4, then 8: a young reference still sees a doubling", join(repeat(4, 7), repeat(8, 6)), 7},
      {"a smaller ratio drifts too", join(repeat(4, 20), repeat(3, 6)), 20},
      {"a short prompt leaves the test alone", join(repeat(4, 20), {8, 0, 8, 8, 8, 8}), 20},
      {"one outlier among honest samples", join(repeat(4, 20), join({8}, repeat(4, 10))), -1},
      {"steady traffic within 10 percent", join(repeat(4, 20), {4.4, 3.6, 4.4, 3.6, 4.4, 3.6, 4.4, 3.6}), -1},
  };
  for (const auto& c : cases) {
    VerifyEngine e([this] { return now_; });
    int first = -1;
    for (size_t i = 0; i < c.ratios.size(); ++i) {
      VerifySample s = c.ratios[i] == 0 ? billed(149, 100) : billed(int64_t(c.ratios[i] * 100), 100);
      now_ += 1s;
      s.Ts = now_;
      LogVerify v = e.Record(s);
      if (first < 0 && has(v, "cpt_drift")) first = int(i);
      if (first >= 0 && c.ratios[i] != 0) {
        EXPECT_TRUE(has(v, "cpt_drift")) << c.name << ", sample " << i;
        EXPECT_EQ(v.Status, "suspect") << c.name << ", sample " << i;
      }
    }
    if (c.changeAt < 0) {
      EXPECT_EQ(first, -1) << c.name;
    } else {
      EXPECT_GE(first, c.changeAt) << c.name;
      EXPECT_LE(first, c.changeAt + 3) << c.name;
    }
    auto view = e.View(true, false, 0);
    EXPECT_EQ(view.Keys[0].Alerts.size(), c.changeAt < 0 ? 0u : 1u) << c.name;
  }

  // The alert names the reference and the sample's ratio.
  for (int i = 0; i < 20; ++i) record(billed(400, 100));
  for (int i = 0; i < 4; ++i) record(billed(800, 100));
  auto p = pair();
  ASSERT_EQ(p.Alerts.size(), 1u);
  EXPECT_EQ(p.Alerts[0].Msg, "提示词字符/token 密度漂移(历史均值 4.00,当前 8.00),疑似后端换模型");
  ASSERT_FALSE(p.Evidence.empty());
  EXPECT_EQ(p.Evidence[0].Trait, "prompt_density");
  EXPECT_NEAR(p.Evidence[0].Ref, 4, 1e-9);
  EXPECT_NEAR(p.Evidence[0].Change, 1, 0.01);
}

TEST_F(EngineTest, ShortPromptsNeverTouchTheRunningMean) {
  for (int i = 0; i < 20; ++i) record(billed(149, 10 + i));
  EXPECT_EQ(pair().CptMean, 0);
  // The annotation still shows the ratio.
  EXPECT_EQ(record(billed(149, 10)).PromptCPT, 14.9);
  record(billed(300, 100));
  EXPECT_EQ(pair().CptMean, 3);
}

TEST_F(EngineTest, OnePromptBilledTwice) {
  struct Case {
    int64_t first, second;
    bool flagged;
  } cases[] = {{1000, 1090, false}, {1000, 1101, true}, {1000, 899, true}, {1000, 900, false}};
  for (const auto& c : cases) {
    VerifyEngine e([this] { return now_; });
    e.Record(billed(100, c.first, 42));
    LogVerify v = e.Record(billed(100, c.second, 42));
    EXPECT_EQ(has(v, "dup_token_mismatch"), c.flagged) << c.first << " vs " << c.second;
    auto alerts = e.View(true, false, 0).Keys[0].Alerts;
    EXPECT_EQ(alerts.size(), c.flagged ? 1u : 0u);
    if (c.flagged) {
      EXPECT_EQ(alerts[0].Msg, "相同提示词两次上报 prompt_tokens 不一致(1000 vs " + std::to_string(c.second) +
                                   "),疑似换模型/多后端分流");
    }
  }
  // The first count stays the reference; a hash of 0 or no token count is no prompt.
  record(billed(100, 1000, 7));
  EXPECT_TRUE(has(record(billed(100, 1200, 7)), "dup_token_mismatch"));
  EXPECT_FALSE(has(record(billed(100, 1050, 7)), "dup_token_mismatch"));
  record(billed(100, 10, 0));
  EXPECT_FALSE(has(record(billed(100, 500, 0)), "dup_token_mismatch"));
  EXPECT_EQ(pair().DupBad, 1);
}

TEST_F(EngineTest, AnnotationShortensNamesAndRoundsTheRatio) {
  VerifySample s = billed(17, 8);
  s.Model = std::string(70, 'a');
  s.Upstream = std::string(70, 'a');
  s.FP = "fp_0123456789abcdef";
  s.Reasoning = true;
  LogVerify v = record(s);
  EXPECT_EQ(v.Upstream, std::string(64, 'a') + "…");
  EXPECT_EQ(v.FP, "fp_0123456789abc…");
  EXPECT_EQ(v.PromptCPT, 2.13);  // 2.125, half away from zero
  EXPECT_TRUE(v.Reasoning);
  EXPECT_EQ(record(billed(1000, 3)).PromptCPT, 333.33);
  EXPECT_EQ(record(billed(0, 3)).PromptCPT, 0);
  // A name is never cut inside a character.
  s.Upstream = std::string(63, 'a') + "模型";
  EXPECT_EQ(record(s).Upstream, std::string(63, 'a') + "…");
}

TEST_F(EngineTest, ProbeResultsFeedTheStatus) {
  for (int i = 0; i < 8; ++i) record(sample());
  engine_.setProbeResult("Main", "Alpha-7", now_, 8, 40, 20, "p1-1");
  auto p = pair();
  EXPECT_EQ(p.Status, "suspect");
  EXPECT_EQ(p.ProbeScore, 40);
  EXPECT_EQ(p.ProbePass, 8);
  EXPECT_EQ(p.ProbeTotal, 20);
  EXPECT_EQ(p.Samples, 8);
  now_ += 24h;
  EXPECT_EQ(pair().Status, "ok");
  record(sample());
  engine_.setProbeResult("Main", "alpha-7", now_, 20, 100, 20, "p1-2");
  EXPECT_EQ(pair().Status, "ok");

  // A probe of a pair without traffic creates it; it is never an active pair.
  engine_.setProbeResult("Other", "beta", now_, 0, 0, 20, "p1-3");
  auto view = engine_.View(true, true, 30);
  ASSERT_EQ(view.Keys.size(), 2u);
  EXPECT_EQ(view.Keys[1].Key, "beta|Other");
  EXPECT_EQ(view.Keys[1].Status, "suspect");
  EXPECT_EQ(view.Keys[1].LastAt, Clock::time_point{});
  EXPECT_EQ(engine_.activePairs(24h), (std::vector<activePair>{{"Main", "alpha-7"}}));
}

TEST_F(EngineTest, ViewSortsPairsAndListsTheNewestAlerts) {
  auto at = [&](const char* channel, const char* model, const char* upstream) {
    VerifySample s = sample(upstream);
    s.Channel = channel;
    s.Model = model;
    record(s);
  };
  at("b", "m2", "");
  at("a", "m9", "x1");
  at("b", "m1", "");
  for (int i = 0; i < 14; ++i) {
    now_ += 11min;
    VerifySample s = billed(100, 1000 + 200 * i, 99);  // a prompt billed differently each time
    s.Channel = "a";
    s.Model = "m1";
    record(s);
  }
  auto v = engine_.View(false, true, 15);
  EXPECT_FALSE(v.PassiveOn);
  EXPECT_TRUE(v.ProbeOn);
  EXPECT_EQ(v.ProbeMin, 15);
  std::vector<std::string> keys;
  for (const auto& k : v.Keys) keys.push_back(k.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"m1|a", "m9|a", "m1|b", "m2|b"}));
  EXPECT_EQ(v.SamplesTotal, 17);
  EXPECT_EQ(v.Suspects, 2);
  EXPECT_EQ(v.Collecting, 2);  // m1|b and m2|b; m1|a has 14 samples but fresh alerts
  // One mismatch alert and three repeated-prompt alerts in all, newest first.
  ASSERT_EQ(v.RecentAlerts.size(), 4u);
  for (size_t i = 1; i < v.RecentAlerts.size(); ++i) EXPECT_GE(v.RecentAlerts[i - 1].Ts, v.RecentAlerts[i].Ts);
  EXPECT_NE(v.RecentAlerts.back().Msg.find("回显 x1"), std::string::npos);
}

TEST_F(EngineTest, AlertListsAreBounded) {
  // Five pairs with three mismatch alerts each: the view lists the newest twelve.
  for (int i = 0; i < 25; ++i) {
    VerifySample s = sample("other-" + std::to_string(i));  // a new text each time
    s.Channel = "c" + std::to_string(i % 5);
    record(s);
  }
  auto v = engine_.View(true, false, 0);
  for (const auto& k : v.Keys) EXPECT_EQ(k.Alerts.size(), 3u);
  ASSERT_EQ(v.RecentAlerts.size(), 12u);
  EXPECT_NE(v.RecentAlerts.front().Msg.find("other-14"), std::string::npos);

  // Repeated prompts billed anew raise three alerts, then only flags.
  VerifyEngine e([this] { return now_; });
  for (int i = 0; i < 20; ++i) {
    e.Record(billed(100, 1000 + i, uint64_t(100 + i)));
    e.Record(billed(100, 5000 + i, uint64_t(100 + i)));  // another alert text each time
  }
  auto k = e.View(true, false, 0).Keys[0];
  EXPECT_EQ(k.DupBad, 20);
  EXPECT_EQ(k.Alerts.size(), 3u);
}

TEST_F(EngineTest, APairKeepsItsNewestSixteenAlerts) {
  testing::TempDir dir;
  std::string alerts;
  for (int i = 0; i < 20; ++i)
    alerts += std::string(i ? "," : "") + R"({"ts":"2024-05-01T09:30:00Z","msg":"old )" + std::to_string(i) + R"("})";
  ASSERT_FALSE(common::writeFileAtomic(dir.file("v.json"),
                                       R"({"keys":{"alpha-7|Main":{"channel":"Main","model":"alpha-7","alerts":[)" +
                                           alerts + "]}}}",
                                       0644));
  auto e = loadVerifyState(dir.file("v.json"), [this] { return now_; });
  e->Record(sample("beta-3"));
  auto k = e->View(true, false, 0).Keys[0];
  ASSERT_EQ(k.Alerts.size(), 16u);
  EXPECT_EQ(k.Alerts.front().Msg, "old 5");
  EXPECT_NE(k.Alerts.back().Msg.find("beta-3"), std::string::npos);
}

TEST_F(EngineTest, RecentSamplesNewestFirstFromARingOf500) {
  EXPECT_TRUE(engine_.RecentSamples(50).empty());
  for (int i = 0; i < 510; ++i) record(sample());
  struct Case {
    int64_t n;
    size_t want;
  } cases[] = {{0, 500}, {-1, 500}, {3, 3}, {500, 500}, {1000, 500}};
  for (const auto& c : cases) EXPECT_EQ(engine_.RecentSamples(c.n).size(), c.want) << c.n;
  auto newest = engine_.RecentSamples(2);
  EXPECT_EQ(newest[0].ID, "id510");
  EXPECT_EQ(newest[1].ID, "id509");
  EXPECT_EQ(engine_.RecentSamples(0).back().ID, "id11");
}

TEST_F(EngineTest, ActivePairsAreTheRecentlyUsedOnesNewestCreatedFirst) {
  auto use = [&](const char* channel) {
    VerifySample s = sample();
    s.Channel = channel;
    record(s);
  };
  use("old");
  now_ += 2h;
  use("first");
  use("second");
  now_ += 23h;  // "old" was last used 25 hours ago
  use("first");
  EXPECT_EQ(engine_.activePairs(24h), (std::vector<activePair>{{"second", "alpha-7"}, {"first", "alpha-7"}}));
}

TEST_F(EngineTest, ConcurrentRecordsAllCount) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        VerifySample s = billed(400, 100, uint64_t(i + 1));
        s.Channel = "c" + std::to_string(t % 2);
        engine_.Record(s);
        if (i % 50 == 0) engine_.View(true, false, 0);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(engine_.View(true, false, 0).SamplesTotal, 800);
  EXPECT_EQ(engine_.RecentSamples(0).size(), 500u);
}

// ---- verify_state.json ----

class EngineFileTest : public EngineTest {
 protected:
  std::string path() const { return dir_.file("verify_state.json"); }
  testing::TempDir dir_;
};

TEST_F(EngineFileTest, SaveWritesThePairsAndARestartKeepsStatusesAndAlerts) {
  for (int i = 0; i < 8; ++i) record(billed(400, 100, 5));
  record(sample("beta-3"));
  VerifySample fp = sample();
  fp.FP = "fp_a";
  fp.Channel = "Side";
  record(fp);
  engine_.setProbeResult("Side", "alpha-7", now_, 20, 100, 20, "p9-1");
  ASSERT_FALSE(engine_.save(path()));

  auto text = common::readFile(path());
  ASSERT_TRUE(text);
  auto doc = common::parseJSON(text.value());
  ASSERT_TRUE(doc);
  const auto& keys = doc->at("keys").as_object();
  std::vector<std::string> names;
  for (const auto& kv : keys) names.emplace_back(kv.key());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha-7|Main", "alpha-7|Side"}));
  const auto& main = keys.at("alpha-7|Main").as_object();
  std::vector<std::string> members;
  for (const auto& kv : main) members.emplace_back(kv.key());
  // The long-standing members in their order, then the added ones (the learned references).
  EXPECT_EQ(members, (std::vector<std::string>{"channel", "model", "kind", "samples", "first_at", "last_at",
                                               "upstream", "fp_seen", "fp_total", "reasoning", "non_reasoning",
                                               "cpt_mean", "dup_bad", "mismatch", "alerts", "probe_at",
                                               "probe_score", "probe_pass", "probe_total", "cpt_n", "model_sent",
                                               "traits"}));
  EXPECT_EQ(main.at("probe_at"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(main.at("upstream"), (json::object{{"", 8}, {"beta-3", 1}}));
  EXPECT_EQ(main.at("cpt_mean").to_number<double>(), 4.0);
  const auto& side = keys.at("alpha-7|Side").as_object();
  EXPECT_TRUE(side.at("alerts").is_null());
  EXPECT_EQ(side.at("probe_run_id"), "p9-1");
  EXPECT_EQ(side.at("fp_seen"), (json::object{{"fp_a", 1}}));
  EXPECT_NE(text->find("\n  \"keys\": {\n    \"alpha-7|Main\": {\n      \"channel\": \"Main\""), std::string::npos);
  EXPECT_FALSE(common::fileExists(path() + ".tmp"));

  auto before = engine_.View(true, false, 0);
  auto loaded = loadVerifyState(path(), [this] { return now_; });
  auto after = loaded->View(true, false, 0);
  ASSERT_EQ(after.Keys.size(), 2u);
  EXPECT_EQ(encode(after), encode(before));
  EXPECT_TRUE(loaded->RecentSamples(50).empty());
  // The in-memory tables start afresh: the repeated prompt is new again.
  EXPECT_FALSE(has(loaded->Record(billed(400, 300, 5)), "dup_token_mismatch"));
}

TEST_F(EngineFileTest, UnusableFilesStartEmptyAndAreReplacedAtTheNextSave) {
  const char* cases[] = {"", "{not json", "[]", R"({"keys": 3})", R"({"pairs": {}})"};
  for (const char* text : cases) {
    ASSERT_FALSE(common::writeFileAtomic(path(), text, 0644));
    auto e = loadVerifyState(path(), [this] { return now_; });
    EXPECT_TRUE(e->View(true, false, 0).Keys.empty()) << text;
    e->Record(sample());
    ASSERT_FALSE(e->save(path()));
    EXPECT_EQ(loadVerifyState(path())->View(true, false, 0).Keys.size(), 1u) << text;
  }
  EXPECT_TRUE(loadVerifyState(dir_.file("missing.json"))->View(true, false, 0).Keys.empty());
  EXPECT_FALSE(loadVerifyState("")->save(""));  // no path: nothing written, no error
}

TEST_F(EngineFileTest, LoadTakesEntriesUnderTheirKeysAndFillsMissingMaps) {
  ASSERT_FALSE(common::writeFileAtomic(path(), R"({"keys": {
    "z|B": {"channel": "B", "model": "z", "samples": 9, "last_at": "2024-05-01T09:30:00.5+08:00",
            "probe_at": "0001-01-01T00:00:00Z", "cpt_mean": "wrong type"},
    "a|A": {"channel": "A", "model": "a", "samples": 2, "upstream": null, "mismatch": 1,
            "alerts": [{"ts": "2024-05-01T09:30:00Z", "msg": "m"}]},
    "bad": 7
  }})", 0644));
  auto e = loadVerifyState(path(), [this] { return now_; });
  auto v = e->View(true, false, 0);
  ASSERT_EQ(v.Keys.size(), 2u);
  EXPECT_EQ(v.Keys[0].Key, "a|A");
  EXPECT_EQ(v.Keys[0].Status, "suspect");
  EXPECT_EQ(v.Keys[0].Alerts.size(), 1u);
  EXPECT_EQ(v.Keys[1].Status, "ok");
  EXPECT_EQ(v.Keys[1].LastAt, Clock::time_point(1714527000s + 500ms));
  EXPECT_EQ(v.Keys[1].ProbeAt, Clock::time_point{});
  EXPECT_EQ(v.Keys[1].CptMean, 0);
  EXPECT_EQ(v.SamplesTotal, 11);
  // Loaded pairs are ordered by key; the automatic prober walks them from the last.
  VerifySample s = sample();
  s.Channel = "A";
  s.Model = "a";
  e->Record(s);
  EXPECT_EQ(e->activePairs(24h), (std::vector<activePair>{{"B", "z"}, {"A", "a"}}));
}

}  // namespace
}  // namespace corvane::verify

namespace corvane::verify {
namespace {

using namespace std::chrono_literals;

// A pair learned at 4 prompt characters per token, on a clock the test moves.
class LearnedPairTest : public ::testing::Test {
 protected:
  LearnedPairTest() : engine_(std::make_unique<VerifyEngine>([this] { return now_; })) {}
  LogVerify send(double ratio, const std::string& baseURL = "https://a.example/v1") {
    now_ += 1s;
    VerifySample s;
    s.Ts = now_;
    s.Channel = "Main";
    s.Model = "Alpha-7";
    s.PromptChars = int64_t(ratio * 100);
    s.PromptTok = 100;
    s.BaseURL = baseURL;
    return engine_->Record(s);
  }
  verifyKeyView view() { return engine_->pairView("alpha-7|Main").value(); }
  Clock::time_point now_ = Clock::time_point(1714527000s);
  std::unique_ptr<VerifyEngine> engine_;
};

// What was learned is stored: after a restart a changed density is found against it, and
// the same traffic as before stays unremarkable.
TEST_F(LearnedPairTest, TheReferenceSurvivesARestart) {
  testing::TempDir dir;
  for (int i = 0; i < 30; ++i) ASSERT_NE(send(4).Status, "suspect");
  ASSERT_FALSE(engine_->save(dir.file("verify_state.json")));
  engine_ = loadVerifyState(dir.file("verify_state.json"), [this] { return now_; });
  for (int i = 0; i < 10; ++i) EXPECT_NE(send(4).Status, "suspect") << i;
  int calls = 0;
  while (calls < 10 && send(2.8).Status != "suspect") ++calls;
  EXPECT_LT(calls, 10) << "the restart forgot the reference";
}

// Relearning on purpose, or through a new base URL, clears the references and the verdict;
// a reset of the verdict keeps the references.
TEST_F(LearnedPairTest, RelearnResetAndANewBaseURL) {
  for (int i = 0; i < 30; ++i) send(4);
  for (int i = 0; i < 6; ++i) send(2.8);
  ASSERT_EQ(view().Status, "suspect");

  // Reset: the verdict clears, the reference stays (the changed traffic is found again).
  auto resetAt = now_;
  ASSERT_TRUE(engine_->resetVerdict("alpha-7|Main"));
  EXPECT_NE(view().Status, "suspect");
  EXPECT_EQ(view().ResetAt, resetAt);
  EXPECT_TRUE(view().Evidence.empty());
  int calls = 0;
  while (calls < 10 && send(2.8).Status != "suspect") ++calls;
  EXPECT_LT(calls, 10);

  // Relearn: the new density becomes the reference.
  ASSERT_TRUE(engine_->relearn("alpha-7|Main"));
  EXPECT_EQ(view().LearnedFrom, now_);
  EXPECT_TRUE(view().Learning);
  for (int i = 0; i < 30; ++i) EXPECT_NE(send(2.8).Status, "suspect") << i;

  // Another base URL is another upstream: learned afresh, without a verdict.
  auto before = now_;
  for (int i = 0; i < 30; ++i) EXPECT_NE(send(4, "https://b.example/v1").Status, "suspect") << i;
  EXPECT_GT(view().LearnedFrom, before);

  EXPECT_FALSE(engine_->relearn("nope|Main"));
  EXPECT_FALSE(engine_->resetVerdict("nope|Main"));
  EXPECT_FALSE(engine_->series("nope|Main", 10));
}

// A mismatch counts for good, until the verdict is reset; a later mismatch counts again.
TEST_F(LearnedPairTest, AResetClearsAMismatch) {
  VerifySample s;
  s.Ts = now_;
  s.Channel = "Main";
  s.Model = "alpha-7";
  s.Upstream = "beta-3";
  engine_->Record(s);
  ASSERT_EQ(view().Status, "suspect");
  now_ += 25h;
  ASSERT_EQ(view().Status, "suspect");
  ASSERT_TRUE(engine_->resetVerdict("alpha-7|Main"));
  EXPECT_EQ(view().Status, "collecting");
  EXPECT_EQ(view().Mismatch, 1);  // the count itself stays
  s.Ts = now_;
  EXPECT_EQ(engine_->Record(s).Status, "suspect");
}

// The chart data: the recent samples, oldest first, each trait where it was measured.
TEST_F(LearnedPairTest, SeriesHoldsTheRecentSamples) {
  for (int i = 0; i < int(kSeriesMax) + 10; ++i) send(i < int(kSeriesMax) + 5 ? 4 : 5);
  auto all = engine_->series("alpha-7|Main", 1000);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), kSeriesMax);
  EXPECT_EQ(all->back().Ts, now_);
  EXPECT_LT(all->front().Ts, all->back().Ts);
  EXPECT_FLOAT_EQ(all->back().PromptDensity, 5);
  EXPECT_NEAR(all->back().PromptDev, 0.25, 0.01);
  EXPECT_TRUE(std::isnan(all->back().AnswerDensity));
  auto json = encode(all->back());
  EXPECT_EQ(json.at("prompt_density").to_number<double>(), 5);
  EXPECT_FALSE(json.contains("answer_density"));
  EXPECT_EQ(engine_->series("alpha-7|Main", 3)->size(), 3u);
}

// The pairs are bounded: a new pair beyond the bound drops the least recently used one,
// and the count of dropped pairs is kept and stored.
TEST_F(LearnedPairTest, PairsAreBoundedAndTheLeastRecentlyUsedGoFirst) {
  testing::TempDir dir;
  for (size_t i = 0; i < kMaxPairs; ++i) {
    now_ += 1s;
    VerifySample s;
    s.Ts = now_;
    s.Channel = "c";
    s.Model = "m" + std::to_string(i);
    engine_->Record(s);
  }
  now_ += 1s;
  VerifySample old;
  old.Ts = now_;
  old.Channel = "c";
  old.Model = "m0";  // the oldest pair is used again, so the second oldest goes
  engine_->Record(old);
  EXPECT_EQ(engine_->View(true, false, 0).PairsDropped, 0);
  VerifySample fresh = old;
  fresh.Model = "new";
  engine_->Record(fresh);
  auto v = engine_->View(true, false, 0);
  EXPECT_EQ(v.Keys.size(), kMaxPairs);
  EXPECT_EQ(v.PairsDropped, 1);
  EXPECT_TRUE(engine_->pairView("m0|c"));
  EXPECT_FALSE(engine_->pairView("m1|c"));
  EXPECT_TRUE(engine_->pairView("new|c"));
  EXPECT_EQ(encode(v).at("pairs_dropped"), 1);
  ASSERT_FALSE(engine_->save(dir.file("verify_state.json")));
  EXPECT_EQ(loadVerifyState(dir.file("verify_state.json"))->View(true, false, 0).PairsDropped, 1);
}

}  // namespace
}  // namespace corvane::verify
