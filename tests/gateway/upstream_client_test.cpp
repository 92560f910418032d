// The upstream client on its event loop: calls on one loop share its connections, a
// cancelled call lets go of its connection and handle at once, a slow reader pauses the
// transfer with bounded memory (and no busy waiting), and the call's deadline holds while
// nobody reads.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <ctime>
#include <future>

#include "fakes/fake_upstream.h"
#include "fakes/net_fakes.h"
#include "gateway/upstream.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using fakes::FakeUpstream;
using fakes::Reply;
using gateway::Task;

// A GET of `url`. (Calls are named variables before they go into a coroutine: GCC 12
// destroys a braced temporary passed to a coroutine inside co_await twice.)
gateway::UpstreamCall get(const std::string& url) {
  gateway::UpstreamCall call;
  call.method = "GET";
  call.url = url;
  return call;
}

// ASSERT for coroutines, which cannot `return`.
#define CO_ASSERT(cond, why)                    \
  do {                                          \
    if (!(cond)) {                              \
      ADD_FAILURE() << #cond << ": " << (why);  \
      co_return;                                \
    }                                           \
  } while (0)

// One loop and a client on it; `run` runs a coroutine there and waits for it.
class OnLoop : public ::testing::Test {
 protected:
  OnLoop() { loops_.start(); }

  template <class F>
  void run(F body) {
    asio::co_spawn(loops_.at(0), body(), asio::use_future).get();
  }
  std::future<void> spawn(Task<void> task) { return asio::co_spawn(loops_.at(0), std::move(task), asio::use_future); }
  static Task<void> cancelLater(std::shared_ptr<gateway::CancelSignal> signal, std::chrono::milliseconds d) {
    co_await sleep(d);
    signal->cancel();
  }
  static Task<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  // A GET whose whole body must be `want`. By value: a spawned fetch outlives its caller's
  // locals.
  Task<void> fetch(std::string url, std::string want) {
    auto call = get(url);
    auto resp = co_await client_.send(call);
    CO_ASSERT(resp, resp.error().message);
    std::string body;
    bool read = co_await resp.value()->readAll(body, 1024);
    EXPECT_TRUE(read) << resp.value()->error();
    EXPECT_EQ(body, want);
  }

  FakeUpstream fake_;
  gateway::EventLoops loops_{1};
  gateway::UpstreamClient client_{loops_};
};

TEST_F(OnLoop, CallsShareTheLoopsConnections) {
  fakes::Forwarder counted(fake_.port(), {"127.0.0.1", std::nullopt});
  std::string url = "http://127.0.0.1:" + std::to_string(counted.port()) + "/v1/x";
  fake_.setDefault("/v1/x", Reply::text(200, "ok"));

  run([&]() -> Task<void> {
    for (int i = 0; i < 5; ++i) co_await fetch(url, "ok");
  });
  EXPECT_EQ(counted.connections(), 1u) << "calls one after another use one connection";

  // Four at once need four connections: the idle one and three new ones.
  auto hold = fakes::makeHold();
  for (int i = 0; i < 4; ++i) fake_.enqueue("/v1/x", Reply::text(200, "held").holdHeaders(hold));
  std::vector<std::future<void>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(spawn(fetch(url, "held")));
  ASSERT_TRUE(fake_.waitForRequests(9));
  hold->release();
  for (auto& c : calls) c.get();
  EXPECT_EQ(counted.connections(), 4u);

  run([&]() -> Task<void> {
    for (int i = 0; i < 8; ++i) co_await fetch(url, "ok");
  });
  EXPECT_EQ(counted.connections(), 4u) << "later calls reuse the open connections";
  EXPECT_GE(client_.spareHandles(), 4u) << "easy handles are kept for reuse";
}

TEST_F(OnLoop, CancelledCallsCloseTheirConnectionAndFreeTheirHandle) {
  std::string base = fake_.baseURL();
  enum class How { signalBeforeHead, signalMidBody, responseMidBody };
  struct Case {
    const char* what;
    How how;
  } cases[] = {
      {"signal while waiting for the head", How::signalBeforeHead},
      {"signal in the middle of the body", How::signalMidBody},
      {"the response, in the middle of the body", How::responseMidBody},
  };
  size_t aborts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto hold = fakes::makeHold();
    if (c.how == How::signalBeforeHead)
      fake_.enqueue("/s", Reply::endless(200, "data: x\n\n", 5ms).holdHeaders(hold));
    else
      fake_.enqueue("/s", Reply::endless(200, "data: x\n\n", 5ms));
    auto started = std::chrono::steady_clock::now();
    run([&]() -> Task<void> {
      auto signal = std::make_shared<gateway::CancelSignal>();
      auto call = get(base + "/s");
      call.cancel = signal;
      if (c.how == How::signalBeforeHead) {
        // The server notices its client leave while the upstream has not answered yet.
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, cancelLater(signal, 200ms), asio::detached);
        auto resp = co_await client_.send(call);
        CO_ASSERT(!resp, "an answer came");
        EXPECT_EQ(resp.error().message, "Get \"" + base + "/s\": context canceled");
        co_return;
      }
      auto resp = co_await client_.send(call);
      CO_ASSERT(resp, resp.error().message);
      auto& r = *resp.value();
      std::string piece;
      bool got = co_await r.read(piece, 1024);
      CO_ASSERT(got, r.error());
      if (c.how == How::signalMidBody) signal->cancel();
      else r.cancel();
      while (co_await r.read(piece, 1024)) {
      }
      EXPECT_EQ(r.error(), "Get \"" + base + "/s\": context canceled");
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);  // the answer itself never ends
    EXPECT_TRUE(fake_.waitForAborts(++aborts)) << "the upstream sees its connection close";
    EXPECT_EQ(client_.spareHandles(), 1u) << "the handle is back for the next call";
    hold->release();
  }
  fake_.setDefault("/ok", Reply::text(200, "fine"));
  run([&]() -> Task<void> { co_await fetch(base + "/ok", "fine"); });
}

// Process CPU time, all threads.
std::chrono::milliseconds cpuTime() {
  return std::chrono::milliseconds(std::clock() * 1000 / CLOCKS_PER_SEC);
}

TEST_F(OnLoop, SlowReaderPausesTheTransferWithBoundedMemory) {
  const std::string fill(16384, 'a');
  fake_.enqueue("/big", Reply::endless(200, fill));
  run([&]() -> Task<void> {
    auto call = get(fake_.baseURL() + "/big");
    auto resp = co_await client_.send(call);
    CO_ASSERT(resp, resp.error().message);
    auto& r = *resp.value();
    size_t total = 0, most = 0;
    std::string piece;
    auto readFor = [&](size_t bytes) -> Task<void> {
      for (size_t goal = total + bytes; total < goal;) {
        bool got = co_await r.read(piece, 4096);
        CO_ASSERT(got, r.error());
        total += piece.size();
        CO_ASSERT(piece == fill.substr(0, piece.size()), "the body arrives whole and in order");
        most = std::max(most, r.buffered());
        if (total % (256 * 1024) < 4096) co_await sleep(1ms);  // let the upstream catch up
      }
    };
    co_await readFor(4 << 20);

    // Nobody reads for a while: the transfer waits, without spinning on its socket.
    auto cpuBefore = cpuTime();
    co_await sleep(400ms);
    EXPECT_LT(cpuTime() - cpuBefore, 150ms);
    most = std::max(most, r.buffered());

    // And goes on once the reader is back.
    co_await readFor(4 << 20);
    // The limit (8 KiB) plus at most one of curl's pieces (8 KiB).
    EXPECT_LE(most, size_t(16 * 1024));
    EXPECT_GE(most, size_t(8 * 1024)) << "the answer filled up while nobody read";
  });
  EXPECT_TRUE(fake_.waitForAborts(1)) << "releasing an unfinished answer closes its connection";
}

TEST(UpstreamDeadline, EndsTheCallWhileNobodyReads) {
  FakeUpstream fake;
  fake.enqueue("/big", Reply::endless(200, std::string(16384, 'a')));
  gateway::EventLoops loops(1);
  loops.start();
  gateway::UpstreamClient client(loops);
  auto call = get(fake.baseURL() + "/big");
  call.timeout = 600ms;
  auto started = std::chrono::steady_clock::now();
  auto resp = client.sendBlocking(call);
  ASSERT_TRUE(resp) << resp.error().message;
  std::string piece;
  ASSERT_TRUE(resp.value()->read(piece, 1024));
  // The transfer is paused for the reader, which does not come back: at the deadline the
  // upstream connection is closed all the same.
  ASSERT_TRUE(fake.waitForAborts(1));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 550ms);
  while (resp.value()->read(piece, 1 << 16)) {
  }
  EXPECT_EQ(resp.value()->error(), "Get \"" + fake.baseURL() + "/big\": context deadline exceeded");
}

}  // namespace
}  // namespace corvane
