// The upstream client on its event loop, through both of its transports (the own exchange
// for plain http on this machine, libcurl for the same upstream behind TLS): calls on one
// loop share its connections, a reused connection the upstream closed instead of answering
// is retried once on a new one, a cancelled call lets go of its connection and handle at
// once, a slow reader holds bounded memory (and no busy waiting), and the call's deadline
// holds while nobody reads. Then what only the own exchange does itself: coded bodies.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <zlib.h>

#include <ctime>
#include <future>

#include "common/fileio.h"
#include "fakes/fake_upstream.h"
#include "fakes/net_fakes.h"
#include "gateway/upstream.h"
#include "support/http_client.h"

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

// The transport that carries a fixture's calls.
enum class Via { own, curl };
std::string viaName(const ::testing::TestParamInfo<Via>& info) { return info.param == Via::own ? "Own" : "Curl"; }

// The fake upstream as a call of the given transport reaches it: plain http, or behind a
// TLS forwarder (trusted through SSL_CERT_FILE, set before the client is made).
class Upstream {
 public:
  explicit Upstream(Via via) : via_(via) {
    common::writeFileAtomic(certs_.file("ca.pem"), cert_.certPem, 0644);
    if (via == Via::curl) tls_ = std::make_unique<fakes::Forwarder>(fake.port(), fakes::Forwarder::Options{"127.0.0.1", cert_});
  }
  // A forwarder in front of the fake that counts connections, speaking this transport's way.
  std::unique_ptr<fakes::Forwarder> counted() const {
    return std::make_unique<fakes::Forwarder>(
        fake.port(), fakes::Forwarder::Options{"127.0.0.1", via_ == Via::curl ? std::optional(cert_) : std::nullopt});
  }
  std::string baseURL(const fakes::Forwarder* through = nullptr) const {
    if (!through) through = tls_.get();
    if (!through) return fake.baseURL();
    return (via_ == Via::curl ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(through->port());
  }
  std::string caFile() const { return certs_.file("ca.pem"); }

  FakeUpstream fake;

 private:
  Via via_;
  testing::TempDir certs_;
  fakes::TestCert cert_ = fakes::TestCert::make({"127.0.0.1"});
  std::unique_ptr<fakes::Forwarder> tls_;
};

// One loop and a client on it; `run` runs a coroutine there and waits for it.
class OnLoop : public ::testing::TestWithParam<Via> {
 protected:
  OnLoop() : up_(GetParam()), env_({{"SSL_CERT_FILE", up_.caFile()}}), fake_(up_.fake) { loops_.start(); }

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

  Upstream up_;
  testing::ScopedEnv env_;
  FakeUpstream& fake_;
  gateway::EventLoops loops_{1};
  gateway::UpstreamClient client_{loops_};
};

INSTANTIATE_TEST_SUITE_P(Transports, OnLoop, ::testing::Values(Via::own, Via::curl), viaName);

TEST_P(OnLoop, CallsShareTheLoopsConnections) {
  auto forwarder = up_.counted();
  auto& counted = *forwarder;
  std::string url = up_.baseURL(&counted) + "/v1/x";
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
  EXPECT_GE(client_.spareHandles(), 4u) << "the calls' state is kept for reuse";
}

// An upstream may close a kept-alive connection just as the next request goes out on it
// (its keep-alive limit): the request is sent again once, on a new connection, since not a
// byte of an answer came. A new connection that closes without an answer is the call's
// failure.
TEST_P(OnLoop, AReusedConnectionClosedInsteadOfAnsweringIsTriedOnceMore) {
  auto forwarder = up_.counted();
  std::string url = up_.baseURL(forwarder.get()) + "/v1/x";
  fake_.enqueue("/v1/x", Reply::text(200, "first"));
  fake_.enqueue("/v1/x", Reply::garbage(""));  // the connection closes, nothing said
  fake_.enqueue("/v1/x", Reply::text(200, "second"));
  run([&]() -> Task<void> {
    co_await fetch(url, "first");
    co_await fetch(url, "second");
  });
  EXPECT_EQ(fake_.received().size(), 3u);
  EXPECT_EQ(forwarder->connections(), 2u);

  fake_.enqueue("/v1/fresh", Reply::garbage(""));
  run([&]() -> Task<void> {
    auto other = up_.counted();  // a place with no connection kept
    auto call = get(up_.baseURL(other.get()) + "/v1/fresh");
    auto resp = co_await client_.send(call);
    CO_ASSERT(!resp, "an answer came");
    EXPECT_NE(resp.error().message.find("/v1/fresh\": "), std::string::npos) << resp.error().message;
  });
}

TEST_P(OnLoop, CancelledCallsCloseTheirConnectionAndFreeTheirHandle) {
  std::string base = up_.baseURL();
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

// libcurl's transfer fills its buffer and pauses; the own exchange reads only when its
// reader asks. Either way a call holds at most 16 KiB its reader has not taken.
TEST_P(OnLoop, SlowReaderHoldsBoundedMemory) {
  const std::string fill(16384, 'a');
  fake_.enqueue("/big", Reply::endless(200, fill));
  run([&]() -> Task<void> {
    auto call = get(up_.baseURL() + "/big");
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
    EXPECT_LE(most, size_t(16 * 1024));
    // curl's limit (8 KiB) plus at most one of its pieces (8 KiB).
    if (GetParam() == Via::curl) {
      EXPECT_GE(most, size_t(8 * 1024)) << "the answer filled up while nobody read";
    }
  });
  EXPECT_TRUE(fake_.waitForAborts(1)) << "releasing an unfinished answer closes its connection";
}

TEST_P(OnLoop, TheDeadlineEndsTheCallWhileNobodyReads) {
  fake_.enqueue("/big", Reply::endless(200, std::string(16384, 'a')));
  auto call = get(up_.baseURL() + "/big");
  call.timeout = 600ms;
  auto started = std::chrono::steady_clock::now();
  auto resp = client_.sendBlocking(call);
  ASSERT_TRUE(resp) << resp.error().message;
  std::string piece;
  ASSERT_TRUE(resp.value()->read(piece, 1024));
  // Nobody comes back for the rest: at the deadline the upstream connection is closed all
  // the same.
  ASSERT_TRUE(fake_.waitForAborts(1));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 550ms);
  while (resp.value()->read(piece, 1 << 16)) {
  }
  EXPECT_EQ(resp.value()->error(), "Get \"" + up_.baseURL() + "/big\": context deadline exceeded");
}

// ---- coded bodies (the own exchange decodes them itself) ----

std::string zlibCoded(const std::string& text, int bits) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, uLong(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// An answer with these header lines and this body, in chunks of at most 7 bytes, so that
// the coded bytes arrive in many pieces.
std::string chunkedAnswer(const std::string& headers, const std::string& body) {
  std::string out = "HTTP/1.1 200 OK\r\n" + headers + "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t i = 0; i < body.size(); i += 7) {
    std::string piece = body.substr(i, 7);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(OwnExchange, CodedBodiesArriveDecodedAndABrokenCodingFailsTheCall) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "data: {\"choices\":[{\"delta\":{\"content\":\"word " + std::to_string(i) + "\"}}]}\n\n";
  std::string gzip = zlibCoded(text, 16 + MAX_WBITS);
  struct Case {
    const char* what;
    std::string coding;
    std::string body;
    bool whole;
    std::string want;          // the body read, when whole
    bool keepsCodingHeader;    // a coding left as it came keeps its header
  } cases[] = {
      {"gzip", "gzip", gzip, true, text, false},
      {"x-gzip", "x-gzip", gzip, true, text, false},
      {"deflate with its zlib wrapper", "deflate", zlibCoded(text, MAX_WBITS), true, text, false},
      {"deflate without it", "deflate", zlibCoded(text, -MAX_WBITS), true, text, false},
      {"a coding it does not decode", "br", "not really brotli", true, "not really brotli", true},
      {"broken gzip", "gzip", "\x1f\x8b\x08\x00garbage that is no deflate stream", false, "", false},
      {"gzip cut short", "gzip", gzip.substr(0, gzip.size() / 2), false, "", false},
  };
  gateway::EventLoops loops(1);
  loops.start();
  gateway::UpstreamClient client(loops);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::CannedServer canned(chunkedAnswer("Content-Type: text/event-stream\r\nContent-Encoding: " + c.coding + "\r\n", c.body));
    gateway::UpstreamCall call;
    call.method = "GET";
    call.url = canned.baseURL() + "/s";
    auto resp = client.sendBlocking(call);
    ASSERT_TRUE(resp) << resp.error().message;
    bool hasCoding = false;
    for (const auto& h : resp.value()->headers()) hasCoding |= h.name == "Content-Encoding";
    EXPECT_EQ(hasCoding, c.keepsCodingHeader);
    std::string body;
    bool ok = resp.value()->readAll(body, 1 << 20);
    EXPECT_EQ(ok, c.whole) << resp.value()->error();
    if (c.whole) EXPECT_EQ(body, c.want);
    else EXPECT_FALSE(resp.value()->error().empty());
  }
}

// A header value with a line break (a key pasted with its newline) would put a line of its
// own into the request: the call is refused before anything is sent.
TEST(OwnExchange, AHeaderWithALineBreakIsNeverSent) {
  FakeUpstream fake;
  gateway::EventLoops loops(1);
  loops.start();
  gateway::UpstreamClient client(loops);
  gateway::UpstreamCall call;
  call.method = "GET";
  call.url = fake.baseURL() + "/x";
  call.headers = {{"Authorization", "Bearer key\r\nX-Smuggled: 1"}};
  auto resp = client.sendBlocking(call);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message, "Get \"" + fake.baseURL() + "/x\": a request header holds a line break: Authorization");
  EXPECT_TRUE(fake.received().empty());
}

}  // namespace
}  // namespace corvane
