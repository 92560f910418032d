// Substitution through the real gateway: realistic traffic on the three chat-like
// endpoints, streamed, to a fake upstream that first plays one model and then silently
// swaps it for another. The traits are measured on the streams the gateway relays (chat
// completions, messages, responses); the stable phase must raise nothing, the swap must
// turn the pair suspect within ten calls. (simulation_test.cpp runs the long and many
// cases on the engine alone.)
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <random>
#include <set>

#include "fakes/fake_upstream.h"
#include "support/http_client.h"
#include "verify/meta.h"

namespace corvane::verify {
namespace {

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
    "{\"user\": {\"id\": 4821, \"roles\": [\"admin\", \"editor\"], \"active\": true}}",
    "What is the difference between a mutex and a semaphore, with an example?",
    "SELECT name, COUNT(*) FROM orders JOIN customers USING (customer_id) GROUP BY name HAVING COUNT(*) > 5;",
    "Write a short, friendly reply declining the invitation but suggesting next week.",
    "I get 'connection reset by peer' after about thirty seconds of idle time behind the proxy.",
    "List the steps to rotate the TLS certificate on the load balancer without downtime.",
    "for (let i = 0; i < rows.length; i++) { total += rows[i].price * rows[i].qty; }",
    "Our users in Europe report slower page loads since Tuesday's deployment.",
    "The patient is a 54-year-old with a history of hypertension, presenting with dizziness.",
    "Refactor this class so that the database access is injected rather than created inside.",
    "Why does git say my branch has diverged even though I only pulled?",
    "Estimate how much storage we need for 2 million images averaging 350 KB each.",
    "The contract renews automatically unless either party gives 60 days' notice in writing.",
};
const char* const kChinese[] = {
    "请帮我把下面这段话改写得更简洁一些,保留关键数据和结论,不要改变原意。",
    "这个错误在升级依赖之后才出现,回滚到旧版本就正常了,请分析可能的原因。",
    "请用表格对比三种缓存淘汰策略的优缺点,并说明各自适用的场景。",
    "你是一名资深的运维工程师,回答时给出可执行的命令,并解释每一步的作用。",
};

// Requests to the three chat-like endpoints, streamed, in English or Chinese, of any
// length; now and then one is sent again unchanged (a retry).
class Traffic {
 public:
  explicit Traffic(uint32_t seed) : rng_(seed) {}

  struct Call {
    std::string path, body;
  };

  Call next() {
    if (!sent_.empty() && pick(100) < 5) return sent_[pick(sent_.size())];
    bool chinese = pick(5) == 0;
    std::string text = this->text(chinese);
    Call c;
    switch (pick(3)) {
      case 0:
        c.path = "/v1/chat/completions";
        c.body = common::toJSON(json::object{
            {"model", "sim-model"}, {"stream", true},
            {"messages", json::array{json::object{{"role", "system"}, {"content", this->text(chinese)}},
                                     json::object{{"role", "user"}, {"content", text}}}}});
        break;
      case 1:
        c.path = "/v1/messages";
        c.body = common::toJSON(json::object{{"model", "sim-model"},
                                             {"max_tokens", 1024},
                                             {"stream", true},
                                             {"messages", json::array{json::object{{"role", "user"}, {"content", text}}}}});
        break;
      default:
        c.path = "/v1/responses";
        c.body = common::toJSON(json::object{
            {"model", "sim-model"}, {"stream", true}, {"input", json::array{json::object{{"role", "user"}, {"content", text}}}}});
    }
    sent_.push_back(c);
    return c;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // Two to twenty fragments; short questions are common, long pastes rare.
  std::string text(bool chinese) {
    size_t n = 2 + std::min<size_t>(18, size_t(std::exponential_distribution<double>(0.2)(rng_)));
    std::string out;
    for (size_t i = 0; i < n; ++i)
      out += std::string(i ? " " : "") + (chinese ? kChinese[pick(std::size(kChinese))] : kFragments[pick(std::size(kFragments))]);
    return out;
  }
  std::mt19937 rng_;
  std::vector<Call> sent_;
};

const char kAnswer[] =
    "Here is what I found. The function returns undefined because the early return skips the accumulator when the "
    "input is empty; initialise it before the loop, and the empty case falls out naturally. I also renamed two "
    "variables so that the intent is clearer, and added a test for the empty array.";

ModelProfile original() {
  ModelProfile p;
  p.model = "sim-model-2024-08-06";  // a dated name of the model asked for
  p.fingerprint = "fp_a1b2c3";
  p.reasoning = true;
  p.tokensPerChar = 0.26;
  p.cjkTokensPerChar = 0.85;
  p.tokenJitter = 0.04;
  p.tokensPerMessage = 3;
  p.completionTokensPerChar = 0.27;
  p.otherAnswer = kAnswer;
  p.firstTokenMs = 20;
  p.tokensPerSecond = 2000;
  return p;
}

// The same name, 30% more tokens per character, no reasoning, another fingerprint,
// decoding 1.5 times as fast.
ModelProfile swapped() {
  ModelProfile p = original();
  p.tokensPerChar *= 1.3;
  p.cjkTokensPerChar *= 1.3;
  p.completionTokensPerChar *= 1.3;
  p.reasoning = false;
  p.fingerprint = "fp_z9y8x7";
  p.tokensPerSecond *= 1.5;
  return p;
}

class Gateway {
 public:
  explicit Gateway(FakeUpstream& up) {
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

  // Sends one call and returns its sample and annotation once they are in.
  std::pair<VerifySample, LogVerify> send(const Traffic::Call& c) {
    auto r = testing::httpRequest("POST", gw_->url(c.path), c.body, {"Content-Type: application/json"}, 30000);
    EXPECT_EQ(r.status, 200) << c.path << " " << r.body << r.error;
    auto& app = gw_->app();
    // The call is recorded just after its answer went out: wait for a record newer than
    // the last one seen.
    auto newest = [&] { auto l = app.logs().List(1); return l.empty() ? std::string() : l[0].ID; };
    EXPECT_TRUE(testing::waitFor([&] { return newest() != lastID_; }));
    auto entry = app.logs().List(1).at(0);
    lastID_ = entry.ID;
    auto samples = app.verifier().RecentSamples(1);
    EXPECT_EQ(samples.size(), 1u);
    EXPECT_TRUE(entry.Verify);
    if (samples.empty() || !entry.Verify) return {};
    EXPECT_EQ(samples[0].ID, entry.ID);
    return {samples[0], *entry.Verify};
  }
  gateway::App& app() { return gw_->app(); }

 private:
  std::unique_ptr<testing::RunningGateway> gw_;
  std::string lastID_;
};

// Each stream kind yields the traits the tests need: the reported name, answer and
// reasoning text, the billing, and timing no shorter than the fake's own waits.
TEST(Substitution, TraitsAreMeasuredOnEveryKindOfStream) {
  FakeUpstream up;
  ModelProfile p = original();
  p.firstTokenMs = 150;
  p.tokensPerSecond = 400;
  up.setProfile(p);
  Gateway gw(up);
  Traffic traffic(3);
  std::set<std::string> paths;
  for (int i = 0; i < 30 && paths.size() < 3; ++i) {
    auto call = traffic.next();
    if (!paths.insert(call.path).second) continue;
    auto [s, v] = gw.send(call);
    SCOPED_TRACE(call.path);
    EXPECT_EQ(s.Upstream, "sim-model-2024-08-06");
    EXPECT_EQ(s.AnswerChars, int64_t(std::strlen(kAnswer)));
    EXPECT_TRUE(s.ReasoningSeen);
    EXPECT_EQ(s.ReasoningChars, 39);  // the fake's thought
    // 0.27 tokens per character of answer and thought, within the fake's jitter.
    double perChar = double(s.CompTok) / double(s.AnswerChars + s.ReasoningChars);
    EXPECT_NEAR(perChar, 0.27, 0.27 * 0.05);
    EXPECT_GT(s.PromptTok, 0);
    // Timing is measured from the request's arrival, so it is never shorter than the fake's
    // wait; a slow machine only makes the speed lower.
    EXPECT_GE(s.TTFTMS, 150);
    EXPECT_GT(s.DecodeTPS, 0);
    EXPECT_LE(s.DecodeTPS, 400 * 1.1);
    EXPECT_EQ(v.Upstream, "sim-model-2024-08-06");
    EXPECT_EQ(std::find(v.Flags.begin(), v.Flags.end(), "upstream_alias") != v.Flags.end(), true);
  }
  EXPECT_EQ(paths.size(), 3u);
}

TEST(Substitution, ASilentSwapOnRealStreamsIsFlaggedWithinTenCalls) {
  FakeUpstream up;
  for (uint32_t seed : {7u, 11u}) {
    up.setProfile(original());
    Gateway gw(up);
    Traffic traffic(seed);
    for (int i = 0; i < 40; ++i) {
      auto [s, v] = gw.send(traffic.next());
      ASSERT_NE(v.Status, "suspect") << "seed " << seed << ", call " << i;
    }
    up.setProfile(swapped());
    int calls = -1;
    std::string traits;
    for (int i = 1; i <= 10 && calls < 0; ++i) {
      if (gw.send(traffic.next()).second.Status != "suspect") continue;
      calls = i;
      auto view = gw.app().verifier().pairView("sim-model|relay");
      ASSERT_TRUE(view);
      for (const auto& e : view->Evidence) traits += e.Trait + " ";
    }
    EXPECT_GE(calls, 1) << "seed " << seed << ": not suspect within 10 calls";
    std::cout << "[substitution] traffic " << seed << ": 40 calls of the original on chat, messages and responses "
              << "streams, no alert; after the swap suspect at call " << calls << " (" << traits << ")\n";
  }
}

}  // namespace
}  // namespace corvane::verify
