// The HTTP server against raw sockets: framing, bad input, time-outs, shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "gateway/http.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace corvane::gateway {
namespace {

using namespace std::chrono_literals;

class ServerFixture : public ::testing::Test {
 protected:
  void start(Handler h, ServerOptions opts = {}) {
    server_ = std::make_unique<Server>(std::move(h), opts);
    ASSERT_FALSE(server_->listen("127.0.0.1:0"));
    thread_ = std::thread([this] { server_->serve(); });
  }
  void TearDown() override {
    if (server_) server_->shutdown(1s);
    if (thread_.joinable()) thread_.join();
  }
  int connectRaw() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(server_->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // Reads until the peer closes or `ms` pass without data.
  static std::string readAll(int fd, int ms = 2000) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
  std::string url(const std::string& p) { return "http://127.0.0.1:" + std::to_string(server_->port()) + p; }

  std::unique_ptr<Server> server_;
  std::thread thread_;
};

Handler echoPath() {
  return [](Request& req, ResponseWriter& w) {
    std::string body;
    if (req.readBodyBlocking(body, 1 << 20) != Request::BodyResult::ok) {
      w.closeAfter();
      w.setHeader("Content-Length", "0");
      w.writeHeader(400);
      return;
    }
    std::string out = req.method() + " " + req.path() + " " + body;
    w.setHeader("Content-Length", std::to_string(out.size()));
    w.write(out);
  };
}

TEST_F(ServerFixture, MalformedRequestsAreRejectedAndServingGoesOn) {
  start(echoPath());
  const char* bad[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const char* req : bad) {
    int fd = connectRaw();
    ::send(fd, req, strlen(req), 0);
    std::string got = readAll(fd);
    ::close(fd);
    EXPECT_TRUE(got.empty() || got.rfind("HTTP/1.1 400", 0) == 0) << req << " -> " << got;
  }
  auto ok = testing::httpRequest("POST", url("/after"), "x");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "POST /after x");
}

TEST_F(ServerFixture, KeepAliveWithUnreadBodyAndPipelining) {
  start([](Request& req, ResponseWriter& w) {
    // Never reads the body: the server must skip it before the next request.
    w.setHeader("Content-Length", std::to_string(req.path().size()));
    w.write(req.path());
  });
  int fd = connectRaw();
  std::string two =
      "POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /two HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, two.data(), two.size(), 0);
  std::string got = testing::readUntil(fd, "/two", 30000);
  ::close(fd);
  EXPECT_NE(got.find("/one"), std::string::npos);
  EXPECT_NE(got.find("/two"), std::string::npos);
}

TEST_F(ServerFixture, ChunkedWritesReachTheClientOneByOne) {
  std::atomic<bool> release{false};
  start([&](Request&, ResponseWriter& w) {
    w.writeHeader(200);
    w.write("first");
    while (!release) std::this_thread::sleep_for(5ms);
    w.write("second");
  });
  int fd = connectRaw();
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  std::string head = testing::readUntil(fd, "5\r\nfirst\r\n", 30000);
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(head.find("5\r\nfirst\r\n"), std::string::npos);
  EXPECT_EQ(head.find("second"), std::string::npos);
  release = true;
  std::string rest = testing::readUntil(fd, "0\r\n\r\n", 30000);
  EXPECT_NE(rest.find("6\r\nsecond\r\n0\r\n\r\n"), std::string::npos);
  ::close(fd);
}

TEST_F(ServerFixture, HeaderTimeoutClosesSlowAndIdleConnections) {
  ServerOptions opts;
  opts.readHeaderTimeout = 200ms;
  start(echoPath(), opts);
  int fd = connectRaw();
  std::string partial = "GET / HTTP/1.1\r\nHost:";
  ::send(fd, partial.data(), partial.size(), 0);
  auto t0 = std::chrono::steady_clock::now();
  std::string got = readAll(fd, 30000);
  auto waited = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  EXPECT_TRUE(got.empty());
  EXPECT_LT(waited, 15s);  // closed by the server, not by our own poll limit
}

// A request body that stops coming ends its connection after the idle limit; one that
// keeps coming, however slowly, is read to its end.
TEST_F(ServerFixture, StalledRequestBodyEndsItsConnection) {
  ServerOptions opts;
  opts.bodyIdleTimeout = 2000ms;
  std::atomic<int> failed{0};
  start(
      [&](Request& req, ResponseWriter& w) {
        std::string body;
        if (req.readBodyBlocking(body, 1 << 20) != Request::BodyResult::ok) {
          ++failed;
          return;
        }
        w.setHeader("Content-Length", std::to_string(body.size()));
        w.write(body);
      },
      opts);
  std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";

  // Trickling: a byte every 300 ms, 3 s in all, well past the idle limit (and each gap
  // far below it, also on a busy machine).
  int fd = connectRaw();
  ::send(fd, head.data(), head.size(), 0);
  for (char c : std::string("0123456789")) {
    std::this_thread::sleep_for(300ms);
    ::send(fd, &c, 1, 0);
  }
  EXPECT_NE(testing::readUntil(fd, "0123456789", 30000).find("0123456789"), std::string::npos);
  ::close(fd);
  EXPECT_EQ(failed, 0);

  // Stalled after a part of the body: the server closes the connection.
  fd = connectRaw();
  ::send(fd, head.data(), head.size(), 0);
  ::send(fd, "0123", 4, 0);
  auto t0 = std::chrono::steady_clock::now();
  std::string got = readAll(fd, 30000);
  auto waited = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  EXPECT_EQ(got.find("0123"), std::string::npos);
  EXPECT_GE(waited, 1500ms);  // not before the idle limit
  EXPECT_LT(waited, 15s);     // closed by the server, not by our own poll limit
  EXPECT_TRUE(testing::waitFor([&] { return failed >= 1; }));
  EXPECT_EQ(failed, 1);
}

TEST_F(ServerFixture, ClientGoneIsNoticed) {
  std::atomic<bool> sawGone{false};
  start([&](Request&, ResponseWriter& w) {
    w.writeHeader(200);
    auto until = std::chrono::steady_clock::now() + testing::kPatience;
    while (!sawGone && std::chrono::steady_clock::now() < until) {
      if (w.clientGone()) sawGone = true;
      std::this_thread::sleep_for(10ms);
    }
  });
  int fd = connectRaw();
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  testing::readUntil(fd, "\r\n\r\n", 30000);
  ::close(fd);
  EXPECT_TRUE(testing::waitFor([&] { return sawGone.load(); }));
}

TEST_F(ServerFixture, ShutdownWaitsForActiveRequestsAndClosesIdleOnes) {
  std::atomic<bool> inHandler{false};
  start([&](Request&, ResponseWriter& w) {
    inHandler = true;
    std::this_thread::sleep_for(300ms);
    w.setHeader("Content-Length", "4");
    w.write("done");
  });
  int idle = connectRaw();  // connected, never sends: must not hold up the shutdown
  std::string answer;
  std::thread client([&] { answer = testing::httpRequest("GET", url("/slow")).body; });
  while (!inHandler) std::this_thread::sleep_for(5ms);
  // A shutdown that waited for the idle connection would take its whole limit.
  auto t0 = std::chrono::steady_clock::now();
  server_->shutdown(30s);
  auto took = std::chrono::steady_clock::now() - t0;
  client.join();
  EXPECT_EQ(answer, "done");
  EXPECT_LT(took, 15s);
  ::close(idle);
}

TEST_F(ServerFixture, HttpOneZeroWithoutLengthClosesAfterBody) {
  start([](Request&, ResponseWriter& w) { w.write("streamed"); });
  int fd = connectRaw();
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  std::string got = readAll(fd);
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK", 0), 0u);
  EXPECT_EQ(got.find("chunked"), std::string::npos);
  EXPECT_NE(got.find("\r\n\r\nstreamed"), std::string::npos);
}

TEST_F(ServerFixture, FramingFaultsOfHandlersDoNotBreakTheConnection) {
  start([](Request& req, ResponseWriter& w) {
    if (req.path() == "/short") {
      w.setHeader("Content-Length", "10");
      w.write("abc");  // the source failed half-way
    } else if (req.path() == "/nocontent") {
      w.writeHeader(204);
      w.write("junk");
    } else {
      w.setHeader("Content-Length", "2");
      w.write("ok");
    }
  });
  // A body shorter than announced ends with the connection closed, not a hanging client.
  int fd = connectRaw();
  std::string req = "GET /short HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  auto t0 = std::chrono::steady_clock::now();
  std::string got = readAll(fd, 30000);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  ::close(fd);
  // No body bytes after a 204: the pipelined request behind it is answered cleanly.
  fd = connectRaw();
  std::string two = "GET /nocontent HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, two.data(), two.size(), 0);
  got = testing::readUntil(fd, "\r\n\r\nok", 30000);
  ::close(fd);
  EXPECT_EQ(got.find("junk"), std::string::npos);
  EXPECT_NE(got.find("\r\n\r\nok"), std::string::npos);
}

TEST(ServerListen, RejectsMalformedPorts) {
  Server s(nullptr);
  EXPECT_TRUE(s.listen("127.0.0.1:80x").has_value());
  EXPECT_TRUE(s.listen("127.0.0.1:").has_value());
  EXPECT_TRUE(s.listen("127.0.0.1:70000").has_value());
}

// A server stopped before it served (the gateway told to quit while it starts) closes its
// listener at once and leaves nothing on its loop that would touch it once it is gone.
TEST(ServerShutdown, BeforeServingClosesTheListenerAndLeavesNothingQueued) {
  EventLoops loops(1);
  loops.start();
  // The loop is held busy, so whatever the shutdown queues on it runs after the server is gone.
  std::promise<void> holding, release;
  boost::asio::post(loops.at(0), [&, held = release.get_future()] {
    holding.set_value();
    held.wait();
  });
  holding.get_future().wait();
  {
    Server server(nullptr, {}, &loops);
    EXPECT_FALSE(server.listen("127.0.0.1:0"));
    server.shutdown(0ms);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(server.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the listener is still open";
    ::close(fd);
    EXPECT_FALSE(server.serve());  // returns at once: the server is stopped
  }
  release.set_value();
  std::promise<void> drained;
  boost::asio::post(loops.at(0), [&] { drained.set_value(); });
  EXPECT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
  loops.stop();
}

}  // namespace
}  // namespace corvane::gateway
