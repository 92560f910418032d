// Cool-downs of failing channels, and the deadlines that find a stalled stream: a failing
// or hung channel costs one request, not every request.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/fake_upstream.h"
#include "gateway/channel_health.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace corvane {
namespace {

using gateway::ChannelHealth;
using gateway::parseRetryAfter;
namespace json = boost::json;
using fakes::FakeUpstream;
using fakes::Reply;
using testing::httpRequest;
using testing::parseOrNull;
using testing::relayChannel;
using Use = ChannelHealth::Use;
using std::chrono::seconds;

// A clock the test moves by hand.
struct FakeClock {
  // Starts at hour 1000, away from the clock's zero point; the tests only ever move it forward.
  ChannelHealth::Clock::time_point now{std::chrono::hours(1000)};
  ChannelHealth::Now fn() {
    // The function captures this object, so a change to now shows at its next call. The clock must
    // outlive the ChannelHealth built on it and must not be copied or moved meanwhile; the tests
    // declare it first for that reason.
    return [this] { return now; };
  }
};

// use() is more than a query: after the cool-down, the call that gets Use::trial holds the only
// trial until released() or succeeded() ends it. The order of the expectations therefore matters,
// and an extra use() would change the later ones.
TEST(ChannelHealth, RetryAfterKeepsTheChannelBackThenOneCallTriesItAndSuccessClearsIt) {
  FakeClock clock;
  ChannelHealth health(clock.fn());
  EXPECT_EQ(health.use("a", "m"), Use::normal);

  health.failed("a", "m", "上游返回 HTTP 429", seconds(30));
  // 29 of the 30 s are gone, so the channel still cools and view() reports 30 - 29 = 1 s left.
  clock.now += seconds(29);
  EXPECT_EQ(health.use("a", "m"), Use::cooling);
  EXPECT_EQ(health.use("a", "other"), Use::normal) << "a 429 judges the channel for its model only";
  ASSERT_EQ(health.view("a").size(), 1u);
  EXPECT_EQ(health.view("a")[0].remainingSec, 1);
  EXPECT_EQ(health.view("a")[0].lastError, "上游返回 HTTP 429");

  // 29 + 2 = 31 s, just past the end of the cool-down.
  clock.now += seconds(2);
  // Concurrent calls once it is over: one trial at a time.
  EXPECT_EQ(health.use("a", "m"), Use::trial);
  EXPECT_EQ(health.use("a", "m"), Use::cooling);
  health.released("a", "m");  // the trial's client left: judges nothing
  // The clock has not moved since the release: the trial is free again at once, with no new
  // cool-down and no return to normal.
  EXPECT_EQ(health.use("a", "m"), Use::trial);
  health.succeeded("a", "m");
  EXPECT_EQ(health.use("a", "m"), Use::normal);
  // A success removes the entry itself; one that had merely run out would leave a trial to be
  // made.
  EXPECT_TRUE(health.view("a").empty());
}

TEST(ChannelHealth, CoolDownsGrowWithConsecutiveFailuresWithinTheirBounds) {
  struct Case {
    int failures;
    std::optional<seconds> retryAfter;
    seconds expected;
  };
  // Without a Retry-After the time doubles from 10 s: 10, 20, and 80 at the fourth failure. The
  // ninth would give 10 * 2^8 = 2560 s and is held to 300. A Retry-After replaces that schedule
  // and has its own ceiling, 600 s, while zero is taken as given.
  for (const auto& c : std::vector<Case>{{1, std::nullopt, seconds(10)},
                                         {2, std::nullopt, seconds(20)},
                                         {4, std::nullopt, seconds(80)},
                                         {9, std::nullopt, seconds(300)},
                                         {1, seconds(3600), seconds(600)},
                                         {1, seconds(0), seconds(0)}}) {
    FakeClock clock;
    ChannelHealth health(clock.fn());
    // The clock stands still, so what remains is the full length of the last cool-down. Lengths
    // are not added up: two failures give 20 s, not 10 + 20.
    for (int i = 0; i < c.failures; ++i) health.failed("a", "", "refused", c.retryAfter);
    // Holds for the zero-second case too: the failure stays listed although nothing is left to
    // wait.
    ASSERT_EQ(health.view("a").size(), 1u);
    EXPECT_EQ(health.view("a")[0].remainingSec, c.expected.count()) << c.failures << " failures";
    EXPECT_EQ(health.view("a")[0].failures, c.failures);
  }
}

// An empty model stands for the channel as a whole, so its cool-down applies to m1 and m2 alike,
// though neither was named.
TEST(ChannelHealth, ATransportFailureJudgesTheWholeChannelAndAnAnswerShowsItIsReachable) {
  FakeClock clock;
  ChannelHealth health(clock.fn());
  health.failed("a", "", "connection refused");
  EXPECT_EQ(health.use("a", "m1"), Use::cooling);
  EXPECT_EQ(health.use("a", "m2"), Use::cooling);
  EXPECT_EQ(health.use("b", "m1"), Use::normal);
  // A 503 for one model: the channel answers, so only that model stays back.
  health.failed("a", "m1", "上游返回 HTTP 503");
  // No time has passed, so only the m1 failure can have lifted the cool-down of the whole channel.
  EXPECT_EQ(health.use("a", "m2"), Use::normal);
  EXPECT_EQ(health.use("a", "m1"), Use::cooling);
  health.clear("a");
  EXPECT_EQ(health.use("a", "m1"), Use::normal);
}

TEST(ChannelHealth, RetryAfterIsReadAsSecondsOrDate) {
  // A fixed time makes the date cases exact: 08:50:07 is 30 s after 08:49:37.
  auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(parseRetryAfter("30", now), seconds(30));
  EXPECT_EQ(parseRetryAfter(" 0 ", now), seconds(0));
  EXPECT_EQ(parseRetryAfter("Sun, 06 Nov 1994 08:50:07 GMT", now), seconds(30));
  EXPECT_EQ(parseRetryAfter("Sun, 06 Nov 1994 08:00:00 GMT", now), seconds(0)) << "a date in the past";
  // Unreadable or negative values give nullopt, not zero: zero means no wait at all, while nullopt
  // leaves the length to the failure count.
  EXPECT_EQ(parseRetryAfter("soon", now), std::nullopt);
  EXPECT_EQ(parseRetryAfter("-5", now), std::nullopt);
  EXPECT_EQ(parseRetryAfter("", now), std::nullopt);
}

constexpr const char kChat[] = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";
constexpr const char kStreamChat[] = R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})";

// Runs a gateway in front of two fake upstreams on the real clock, which is why times are checked
// as ranges. gw_ is declared last, so it is destroyed before the upstreams and the directory it
// uses.
class ChannelHealthRelay : public ::testing::Test {
 protected:
  // Must come first in each test: gw_ is null until then, and the other helpers use it.
  void start(std::vector<config::Channel> channels) {
    config::Config cfg;
    cfg.Channels = std::move(channels);
    gw_ = std::make_unique<testing::RunningGateway>(cfg, dir_.file("config.json"));
  }
  testing::HttpResult post(const char* body) {
    return httpRequest("POST", gw_->url("/v1/chat/completions"), body, {"Content-Type: application/json"});
  }
  // Takes the number of calls made so far in the test, not an index. It waits for that many
  // records, since a client can have its answer before the call is recorded, then returns the
  // newest.
  json::value lastLog(size_t calls) {
    testing::waitFor([&] { return gw_->app().logs().Count() >= calls; });
    return records::encode(gw_->app().logs().List(1).at(0));
  }
  json::value channels() { return parseOrNull(httpRequest("GET", gw_->url("/api/channels")).body); }

  testing::TempDir dir_;
  FakeUpstream first_, second_;
  std::unique_ptr<testing::RunningGateway> gw_;
};

TEST_F(ChannelHealthRelay, AStalledStreamFailsOverAfterItsFirstByteLimitAndOnlyTheFirstCallPaysIt) {
  auto hung = relayChannel("hung", first_.baseURL(), {"m1"}, 1);
  hung.FirstByteSec = 1;
  hung.ID = "hung-id";
  start({hung, relayChannel("good", second_.baseURL(), {"m1"}, 2)});
  // The head goes out at once, the body never: a relay that accepted and hangs.
  first_.setDefault("/v1/chat/completions", Reply::sse({"data: {}\n\n"}).holdBefore(0, fakes::makeHold()));

  auto began = std::chrono::steady_clock::now();
  auto r = post(kStreamChat);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("data: [DONE]"), std::string::npos) << r.body;
  // Slightly under the 1 s limit, to leave room for timer inaccuracy; a much faster answer would
  // mean the hung channel was never waited for.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, seconds(8)) << "the first-byte limit is 1 s, not the call's 900 s";
  EXPECT_EQ(lastLog(1).at("channel"), "good");

  // The hung channel is cooling as a whole: the next calls go straight to the good one.
  auto list = channels().at("channels").as_array();
  ASSERT_EQ(list[0].at("name"), "hung");
  const auto& cool = list[0].at("cooldown").at(0);
  // Empty because the stall is held against the channel, not the model.
  EXPECT_EQ(cool.at("model"), "");
  EXPECT_GT(cool.at("remaining_sec").as_int64(), 0);
  EXPECT_NE(std::string(cool.at("last_error").as_string()).find("首字节超时"), std::string::npos);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post(kStreamChat).status, 200);
  // Four calls so far, and only the first one reached the hung upstream.
  EXPECT_EQ(first_.requestCount(), 1u);
  EXPECT_EQ(lastLog(4).at("channel"), "good");

  // The console's button clears it: the channel is first again.
  auto id = std::string(list[0].at("id").as_string());
  EXPECT_EQ(httpRequest("DELETE", gw_->url("/api/channels/" + id + "/cooldown")).status, 200);
  EXPECT_FALSE(channels().at("channels").at(0).as_object().contains("cooldown"));
  first_.setDefault("/v1/chat/completions", Reply::sse({"data: {\"choices\":[]}\n\n", "data: [DONE]\n\n"}));
  EXPECT_EQ(post(kStreamChat).status, 200);
  EXPECT_EQ(lastLog(5).at("channel"), "hung");
}

TEST_F(ChannelHealthRelay, ARateLimitedChannelWaitsItsRetryAfterAndStillServesWhenNothingElseCan) {
  start({relayChannel("limited", first_.baseURL(), {"m1"}, 1), relayChannel("spare", second_.baseURL(), {"m1"}, 2)});
  // Queued for one request only; a second request would get the fake's default answer. The request
  // count below, not the status, shows that the channel was skipped.
  first_.enqueue("/v1/chat/completions", Reply::text(429, "slow down").header("Retry-After", "30"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(post(kChat).status, 200);
  EXPECT_EQ(first_.requestCount(), 1u) << "five answers cost one request to the limited channel";
  EXPECT_EQ(second_.requestCount(), 5u);
  auto cool = channels().at("channels").at(0).at("cooldown").at(0);
  EXPECT_EQ(cool.at("model"), "m1");
  // The real clock runs during the five calls, so up to 10 s may have passed on a slow machine.
  EXPECT_GE(cool.at("remaining_sec").as_int64(), 20);
  EXPECT_LE(cool.at("remaining_sec").as_int64(), 30);

  // The spare fails too: the limited channel is still tried, last, and serves.
  second_.enqueue("/v1/chat/completions", Reply::text(503, "down"));
  auto r = post(kChat);
  // The limited upstream has no queued reply left and answers normally, although its 30 s are not
  // over.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(lastLog(6).at("channel"), "limited");
  // Its success cleared its cool-down; the spare is now the one cooling.
  auto list = channels().at("channels").as_array();
  EXPECT_FALSE(list[0].as_object().contains("cooldown"));
  EXPECT_TRUE(list[1].as_object().contains("cooldown"));

  // Everything failing: the record names each attempt, the skipped one included.
  first_.enqueue("/v1/chat/completions", Reply::text(500, "boom"));
  second_.enqueue("/v1/chat/completions", Reply::text(502, "bad gateway"));
  r = post(kChat);
  EXPECT_EQ(r.status, 502);
  // The limited channel, cleared by its last success, is tried first. The spare is still cooling
  // from its 503, so it is noted as skipped, then tried as the last resort: two entries for one
  // channel.
  EXPECT_EQ(lastLog(7).at("err"), "limited: 上游返回 HTTP 500; spare: 冷却中跳过; spare: 上游返回 HTTP 502");
}

TEST_F(ChannelHealthRelay, AStreamThatFallsSilentIsEndedAsBrokenAndCoolsItsChannel) {
  auto quiet = relayChannel("quiet", first_.baseURL(), {"m1"}, 1);
  // Limits the silence between events, where FirstByteSec limits the wait for the first.
  quiet.StreamIdleSec = 1;
  start({quiet});
  auto hold = fakes::makeHold();
  // The hold sits before the second event, so the first is relayed and the stream then falls
  // silent.
  first_.setDefault("/v1/chat/completions",
                    Reply::sse({"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}]}\n\n", "data: [DONE]\n\n"})
                        .holdBefore(1, hold));
  auto r = post(kStreamChat);
  EXPECT_NE(r.body.find("\"a\""), std::string::npos);
  EXPECT_EQ(r.body.find("[DONE]"), std::string::npos);
  EXPECT_FALSE(r.error.empty()) << "the client sees an abnormal end";
  auto log = lastLog(1);
  EXPECT_NE(std::string(log.at("err").as_string()).find("流空闲超时"), std::string::npos) << log;
  EXPECT_TRUE(channels().at("channels").at(0).as_object().contains("cooldown"));
  hold->release();
  // The only candidate still serves while it cools.
  first_.setDefault("/v1/chat/completions", Reply::sse({"data: {\"choices\":[]}\n\n", "data: [DONE]\n\n"}));
  // A cool-down moves a channel behind the others rather than barring it, so a lone channel is
  // still used.
  EXPECT_EQ(post(kStreamChat).status, 200);
  EXPECT_EQ(lastLog(2).at("channel"), "quiet");
}

TEST_F(ChannelHealthRelay, AClientThatLeavesJudgesNothing) {
  start({relayChannel("slow", first_.baseURL(), {"m1"}, 1)});
  auto hold = fakes::makeHold();
  first_.setDefault("/v1/chat/completions", Reply::text(200, "{}").holdHeaders(hold));
  // The client gives up after 500 ms, while the upstream still holds back its headers.
  auto r = httpRequest("POST", gw_->url("/v1/chat/completions"), kChat, {"Content-Type: application/json"}, 500);
  EXPECT_FALSE(r.error.empty());
  ASSERT_TRUE(first_.waitForAborts(1));
  // Called for its wait alone: without it, the check below could pass merely because the call had
  // not finished yet.
  lastLog(1);
  EXPECT_FALSE(channels().at("channels").at(0).as_object().contains("cooldown"));
  hold->release();
}

}  // namespace
}  // namespace corvane
