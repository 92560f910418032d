// Upstreams that misbehave, as the client and the records see them: answers that break
// off after their head (close, reset, invalid chunking, stall), garbage instead of an
// answer, failure bodies without end, one very long line; clients that leave or stop
// reading. No broken answer may pass for a whole one, and every one is counted as an error.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "common/limits.h"
#include "fakes/fake_upstream.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using fakes::Fault;
using fakes::FakeUpstream;
using fakes::Reply;
using testing::HttpResult;
using testing::relayChannel;
using Clock = std::chrono::steady_clock;

const char kPath[] = "/v1/chat/completions";

std::string chatBody(const std::string& model, bool stream) {
  return R"({"model":")" + model + R"(","stream":)" + (stream ? "true" : "false") +
         R"(,"messages":[{"role":"user","content":"two words"}]})";
}

// A whole chat completion, and a stream of three events, for the faulty channel to break.
Reply completion() {
  return Reply::fromJSON(200, {{"object", "chat.completion"}, {"choices", boost::json::array{{{"index", 0}}}}});
}
const std::string kEvents[] = {"data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n", "data: {\"n\":3}\n\n"};
Reply threeEvents() { return Reply::sse({kEvents[0], kEvents[1], kEvents[2]}); }

// "bad" and "slow" are the faulty upstream (`bad_`), "good" a sound one tried after them.
// Model m1: bad then good; m2: slow then good; solo: bad alone; solo-slow: slow alone;
// plain: good alone. "slow" has a time limit of 2 s, the others 20 s.
class Faults : public ::testing::Test {
 protected:
  Faults() {
    auto bad = relayChannel("bad", bad_.baseURL(), {"m1", "solo"}, 1);
    auto slow = relayChannel("slow", bad_.baseURL(), {"m2", "solo-slow"}, 1);
    auto good = relayChannel("good", good_.baseURL(), {"m1", "m2", "plain"}, 2);
    bad.TimeoutSec = 20;
    slow.TimeoutSec = 2;
    good.TimeoutSec = 20;
    config::Config cfg;
    cfg.Channels = {bad, slow, good};
    gw_ = std::make_unique<testing::RunningGateway>(cfg, "");
  }

  // Each call meets the channels as new: these tests are about one fault at a time, not
  // about the cool-down an earlier one started.
  HttpResult call(const std::string& model, bool stream, std::vector<std::string> headers = {}) {
    for (const auto& ch : gw_->app().Config()->Channels) gw_->app().health().clear(ch.Name);
    headers.push_back("Content-Type: application/json");
    auto r = testing::httpRequest("POST", gw_->url(kPath), chatBody(model, stream), headers, 60000);
    ++calls_;
    return r;
  }

  // The newest record, once the call has been recorded.
  records::LogEntry lastRecord() {
    testing::waitFor([&] { return gw_->app().logs().Count() >= calls_; });
    auto list = gw_->app().logs().List(1);
    return list.empty() ? records::LogEntry{} : list[0];
  }

  records::StatCell statsOf(const std::vector<records::namedStat>& list, const std::string& name) {
    for (const auto& s : list)
      if (s.Name == name) return s.Total;
    return {};
  }

  // The record is the same in the log ring, the call history and the detail.
  void expectSameEverywhere(const records::LogEntry& e) {
    auto history = gw_->app().calls().list(1);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].ID, e.ID);
    EXPECT_EQ(history[0].Err, e.Err);
    EXPECT_EQ(history[0].Channel, e.Channel);
    auto detail = gw_->app().getDetail(e.ID);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->Err, e.Err);
    EXPECT_EQ(detail->Channel, e.Channel);
  }

  std::string badURL() const { return "Post \"" + bad_.baseURL() + kPath + "\": "; }

  FakeUpstream bad_, good_;
  std::unique_ptr<testing::RunningGateway> gw_;
  size_t calls_ = 0;
};

// Not streamed, the body is read before anything goes out: a broken one is that channel's
// failure. The next channel answers; with none left the client gets 502, never a short body.
TEST_F(Faults, BrokenWholeAnswersFailOverOrFailTheCall) {
  struct Case {
    const char* name;
    std::function<Reply()> reply;
    bool slow;          // on the channel with the 2 s limit
    std::string error;  // the end of the error (after the channel's URL, when it has one)
  } cases[] = {
      {"closed mid-body", [] { return completion().breakAfter(1, Fault::close); }, false, ""},
      {"reset mid-body", [] { return completion().breakAfter(1, Fault::reset); }, false, ""},
      {"invalid chunking", [] { return completion().breakAfter(1, Fault::badChunk); }, false, ""},
      {"stalled until the time limit", [] { return completion().breakAfter(1, Fault::stall); }, true,
       "context deadline exceeded"},
      {"garbage instead of an answer", [] { return Reply::garbage("SSH-2.0-x\r\n\r\n"); }, false, ""},
      {"failure body without end", [] { return Reply::endless(503, std::string(16384, 'e')); }, false,
       "上游返回 HTTP 503"},
      {"failure body that crawls", [] { return Reply::endless(503, "e", 50ms); }, false, "上游返回 HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool viaStatus = c.error.rfind("上游", 0) == 0;

    // Another channel is left: it answers, as if the broken one had never answered.
    bad_.enqueue(kPath, c.reply());
    auto started = Clock::now();
    auto r = call(c.slow ? "m2" : "m1", false);
    EXPECT_LT(Clock::now() - started, 10s);  // a failure body is not read to its (missing) end
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    auto answer = testing::parseOrNull(r.body);
    ASSERT_TRUE(answer.is_object()) << r.body;
    EXPECT_EQ(answer.at("object"), "chat.completion");
    auto e = lastRecord();
    EXPECT_EQ(e.Channel, "good");
    EXPECT_EQ(e.Status, 200);
    EXPECT_EQ(e.Err, "");

    // None is left: 502 with the broken channel's error, counted as an error.
    auto before = statsOf(gw_->app().stats().View().ByModel, c.slow ? "solo-slow" : "solo");
    bad_.enqueue(kPath, c.reply());
    r = call(c.slow ? "solo-slow" : "solo", false);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 502);
    std::string message(testing::parseOrNull(r.body).at("error").at("message").as_string());
    if (viaStatus) {
      EXPECT_EQ(message, c.error);
    } else {
      EXPECT_EQ(message.rfind(badURL(), 0), 0u) << message;
      EXPECT_GT(message.size(), badURL().size()) << message;
      EXPECT_TRUE(message.ends_with(c.error)) << message;
    }
    e = lastRecord();
    EXPECT_EQ(e.Status, 502);
    EXPECT_EQ(e.Err, message);
    EXPECT_EQ(e.Channel, "");
    expectSameEverywhere(e);
    auto after = statsOf(gw_->app().stats().View().ByModel, c.slow ? "solo-slow" : "solo");
    EXPECT_EQ(after.Requests, before.Requests + 1);
    EXPECT_EQ(after.Errors, before.Errors + 1);
  }
}

// Streamed, the head is gone once the first event is relayed: a break after it ends the
// client's response without its terminating chunk, so that the client reports an error;
// what was relayed stays, and no other channel is tried.
TEST_F(Faults, BrokenStreamsEndAbnormallyAndAreCountedAsErrors) {
  struct Case {
    const char* name;
    Fault fault;
    bool slow;
    std::string error;
  } cases[] = {
      {"closed mid-body", Fault::close, false, ""},
      {"reset mid-body", Fault::reset, false, ""},
      {"invalid chunking", Fault::badChunk, false, ""},
      {"stalled until the time limit", Fault::stall, true, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string channel = c.slow ? "slow" : "bad";
    auto before = statsOf(gw_->app().stats().View().ByChannel, channel);
    size_t goodCalls = good_.requestCount();
    bad_.enqueue(kPath, threeEvents().breakAfter(1, c.fault));
    auto r = call(c.slow ? "m2" : "m1", true);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.error, "") << "a broken stream reached the client as a whole one";
    EXPECT_EQ(r.body, kEvents[0]);
    EXPECT_EQ(good_.requestCount(), goodCalls);

    auto e = lastRecord();
    EXPECT_EQ(e.Channel, channel);
    EXPECT_EQ(e.Status, 200);
    EXPECT_EQ(e.Bytes, int64_t(kEvents[0].size()));
    EXPECT_EQ(e.Err.rfind(badURL(), 0), 0u) << e.Err;
    EXPECT_GT(e.Err.size(), badURL().size());
    EXPECT_TRUE(e.Err.ends_with(c.error)) << e.Err;
    expectSameEverywhere(e);
    auto detail = gw_->app().getDetail(e.ID);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->ResponseText, kEvents[0]);
    auto after = statsOf(gw_->app().stats().View().ByChannel, channel);
    EXPECT_EQ(after.Requests, before.Requests + 1);
    EXPECT_EQ(after.Errors, before.Errors + 1);
  }
}

// Before the head nothing has gone out, so a stream fails over like any other call.
TEST_F(Faults, StreamsFailOverWhenTheUpstreamBreaksBeforeItsHead) {
  for (auto reply : {Reply::garbage("\x16\x03\x01 not http\r\n\r\n"), Reply::endless(503, "e", 50ms)}) {
    bad_.enqueue(kPath, reply);
    auto started = Clock::now();
    auto r = call("m1", true);
    EXPECT_LT(Clock::now() - started, 10s);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n")) << r.body;
    auto e = lastRecord();
    EXPECT_EQ(e.Channel, "good");
    EXPECT_EQ(e.Err, "");
  }
}

// A line longer than the scanner holds is relayed whole; the scanner skips it and reads
// the events after it (the usage).
TEST_F(Faults, OneVeryLongLineIsRelayedWholeAndTheRestIsStillRead) {
  size_t lineBytes = 2 * common::kMaxEventLine + 7;
  auto r = call("plain", true, {"x-fake-fault: long-line", "x-fake-line-bytes: " + std::to_string(lineBytes)});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(": " + std::string(lineBytes - 2, 'x') + "\n\n"), std::string::npos);
  EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n"));
  auto e = lastRecord();
  EXPECT_EQ(e.Err, "");
  EXPECT_EQ(e.TokensIn, 2);
  EXPECT_EQ(e.TokensOut, 5);
  EXPECT_EQ(e.Bytes, int64_t(r.body.size()));
}

// A client that leaves while the first channel has not answered yet: no other channel is
// tried, and the record names the channel the call was on.
TEST_F(Faults, ClientThatLeavesDuringTheFailoverStopsIt) {
  auto hold = fakes::makeHold();
  bad_.enqueue(kPath, completion().holdHeaders(hold));
  int fd = testing::connectLoopback(gw_->port());
  ASSERT_GE(fd, 0);
  std::string req = testing::rawPost(kPath, chatBody("m1", false));
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
  ASSERT_TRUE(hold->waitReached());
  ::close(fd);
  ++calls_;
  auto e = lastRecord();
  hold->release();
  EXPECT_EQ(e.Channel, "bad");
  EXPECT_EQ(e.Status, 502);
  EXPECT_EQ(e.Err, badURL() + "context canceled");
  EXPECT_EQ(good_.requestCount(), 0u);
}

// A client that stops reading holds the call (and its upstream connection) no longer than
// the channel's time limit.
TEST_F(Faults, ClientThatStopsReadingEndsAtTheTimeLimit) {
  bad_.enqueue(kPath, Reply::endless(200, "data: " + std::string(16384, 'x') + "\n\n", 0ms, "text/event-stream"));
  int fd = testing::connectLoopback(gw_->port());
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string req = testing::rawPost(kPath, chatBody("solo-slow", true));
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
  ++calls_;
  auto e = lastRecord();  // never arrives while the call is held
  EXPECT_EQ(e.Channel, "slow");
  EXPECT_EQ(e.Err, badURL() + "context deadline exceeded");
  EXPECT_TRUE(bad_.waitForAborts(1));  // the upstream connection is closed too
  ::close(fd);
}

// Streams still running when the shutdown's grace time is up are cut: each client sees
// its answer end without the terminating chunk, and each record says why.
TEST(Shutdown, StreamsItCutsAreRecordedAsBroken) {
  FakeUpstream up;
  up.setDefault(kPath, Reply::endless(200, "data: {\"n\":1}\n\n", 20ms, "text/event-stream"));
  config::Config cfg;
  cfg.Channels = {relayChannel("main", up.baseURL(), {"m1"})};
  testing::RunningGateway gw(cfg, "");
  constexpr int kStreams = 10;
  std::vector<int> clients;
  for (int i = 0; i < kStreams; ++i) {
    int fd = testing::connectLoopback(gw.port());
    ASSERT_GE(fd, 0);
    std::string req = testing::rawPost(kPath, chatBody("m1", true));
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
    ASSERT_NE(testing::readUntil(fd, "data: {\"n\":1}", 30000).find("data: {\"n\":1}"), std::string::npos);
    clients.push_back(fd);
  }
  gw.shutdown(200ms);
  for (int fd : clients) {
    std::string rest = testing::readUntil(fd, "\r\n0\r\n\r\n", 30000);  // until the close
    EXPECT_FALSE(rest.ends_with("\r\n0\r\n\r\n")) << "a cut stream ended as a whole one";
    ::close(fd);
  }
  auto records = gw.app().calls().list(0);
  ASSERT_EQ(records.size(), size_t(kStreams));
  for (const auto& e : records) {
    EXPECT_EQ(e.Status, 200);
    EXPECT_EQ(e.Err, "服务关闭,流被中断");
  }
  EXPECT_EQ(gw.app().stats().View().Today.Errors, kStreams);
  EXPECT_TRUE(up.waitForAborts(kStreams)) << "the upstream streams are closed too";
}

// A name of this machine that the system's resolver maps to 127.0.0.1, where the fakes
// listen (curl resolves "localhost" itself, without the resolver); empty when none does.
std::string resolvedLoopbackName() {
  char host[256] = {};
  std::vector<std::string> names;
  if (::gethostname(host, sizeof host - 1) == 0) names.emplace_back(host);
  names.emplace_back("localhost.localdomain");
  for (const auto& name : names) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) continue;
    bool loopback = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    ::freeaddrinfo(found);
    if (loopback) return name;
  }
  return "";
}

// A channel named by a host name, which curl resolves on a thread whose socket it closes
// without telling the loop: calls after one whose client left half way through its answer,
// and every other call, are served at once with their own answers. (A watch kept on the
// resolver socket's number once left the connection that got the number unwatched, and
// its call waited for curl's next timer: 10 s.)
TEST(Cancellation, CallsAfterALeftCallAreServedAtOnceWithTheirOwnAnswers) {
  std::string name = resolvedLoopbackName();
  if (name.empty()) GTEST_SKIP() << "no name of this machine resolves to 127.0.0.1";
  FakeUpstream up;
  config::Config cfg;
  cfg.Channels = {relayChannel("named", "http://" + name + ":" + std::to_string(up.port()), {"m1"})};
  // One loop: a new socket takes the number that the last one closed.
  testing::RunningGateway gw(cfg, "", nullptr, 1);
  int serial = 0;
  auto callsAreServedAtOnce = [&] {
    for (int i = 0; i < 3; ++i) {
      std::string answer = "{\"n\":" + std::to_string(serial++) + "}";
      up.enqueue(kPath, Reply::text(200, answer, "application/json"));
      auto started = Clock::now();
      auto r = testing::httpRequest("POST", gw.url(kPath), chatBody("m1", false), {"Content-Type: application/json"});
      EXPECT_EQ(r.status, 200) << r.error;
      EXPECT_EQ(r.body, answer);
      EXPECT_LT(Clock::now() - started, 2s);
    }
  };
  callsAreServedAtOnce();
  for (size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE("after the client of call " + std::to_string(round + 1) + " left");
    // The client leaves while the upstream's answer is half way: that connection is closed,
    // never handed to the next call.
    auto hold = fakes::makeHold();
    up.enqueue(kPath, Reply::sse({"{\"object\":\"chat.", "completion\"}"}).holdBefore(1, hold));
    int fd = testing::connectLoopback(gw.port());
    ASSERT_GE(fd, 0);
    std::string req = testing::rawPost(kPath, chatBody("m1", false));
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
    ASSERT_TRUE(hold->waitReached());
    ::close(fd);
    EXPECT_TRUE(up.waitForAborts(round + 1));
    hold->release();
    callsAreServedAtOnce();
  }
}

}  // namespace
}  // namespace corvane
