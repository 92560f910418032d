// What the real executable holds on to: the memory of streams whose clients do not read,
// given back once they are gone, and upstream connections, closed when their peer closes
// them and bounded while idle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/fileio.h"
#include "config/config.h"
#include "fakes/fake_upstream.h"
#include "support/binary.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using fakes::FakeUpstream;
using fakes::Reply;
using testing::Binary;
using testing::waitFor;

const char kPath[] = "/v1/chat/completions";

// Resident memory of a process, in KiB.
long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The resident memory once it has settled: two readings a second apart within 256 KiB.
long settledRssKiB(pid_t pid) {
  long last = rssKiB(pid);
  auto until = std::chrono::steady_clock::now() + testing::kPatience;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1s);
    long now = rssKiB(pid);
    if (std::abs(now - last) < 256) return now;
    last = now;
  }
  return last;
}

size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// A gateway process with one channel to `up` and the details kept in memory only.
struct Gateway {
  explicit Gateway(const FakeUpstream& up) {
    config::Config cfg;
    cfg.Port = testing::freePort();
    cfg.AutoFetchModels = false;
    cfg.LogDetailPersist = false;
    cfg.Channels = {testing::relayChannel("main", up.baseURL(), {"m1"})};
    EXPECT_FALSE(config::SaveAtomic(dir.file("config.json"), cfg));
    process = std::make_unique<Binary>(std::vector<std::string>{"-data-dir", dir.path()});
    port = testing::portOf(process->firstLine());
  }
  ~Gateway() { process->stop(SIGTERM); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  int64_t requests() const {
    auto v = testing::parseOrNull(testing::httpRequest("GET", url("/api/status")).body);
    return v.is_object() ? v.at("requests").to_number<int64_t>() : -1;
  }

  testing::TempDir dir;
  std::unique_ptr<Binary> process;
  int port = -1;
};

std::string streamRequest() {
  return R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})";
}

// 200 clients ask for a stream and never read it while the upstream sends without end:
// the gateway stops reading each upstream and holds little per stream beyond the call's
// bounded capture; once the clients are gone its memory is back near where it was.
TEST(Resources, StalledStreamsCostLittleMemoryAndGiveItBackOnceTheyEnd) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under AddressSanitizer the allocator's own memory dwarfs the gateway's";
#endif
  constexpr int kWarm = 64, kStalled = 200;
  constexpr long kCaptureKiB = 256, kBudgetKiB = 128;
  const std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(1000, 'x') + "\"}}]}\n\n";
  FakeUpstream up;
  // Answers of 300 KB for the warm-up, which fill the details kept in memory as any
  // busy day does; then answers without end.
  up.setDefault(kPath, [&](const fakes::RecordedRequest& req) {
    if (req.header("x-test") == "warm") return Reply::sse(std::vector<std::string>(300, event));
    return Reply::endless(200, event, 0ms, "text/event-stream");
  });
  Gateway gw(up);
  ASSERT_GT(gw.port, 0);
  pid_t pid = gw.process->pid();
  for (int i = 0; i < kWarm; ++i) {
    auto r = testing::httpRequest("POST", gw.url(kPath), streamRequest(), {"Content-Type: application/json", "x-test: warm"});
    ASSERT_EQ(r.status, 200) << r.error;
  }
  ASSERT_TRUE(waitFor([&] { return gw.requests() >= kWarm; }));
  long baseline = settledRssKiB(pid);

  std::vector<int> clients;
  for (int i = 0; i < kStalled; ++i) {
    int fd = testing::connectLoopback(gw.port);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string req = testing::rawPost(kPath, streamRequest());
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
    clients.push_back(fd);
  }
  ASSERT_TRUE(up.waitForRequests(kWarm + kStalled));
  long stalled = settledRssKiB(pid);
  double perStream = double(stalled - baseline) / kStalled;
  std::printf("[ memory   ] baseline %ld KiB, %d stalled streams %ld KiB: %.0f KiB each\n", baseline, kStalled, stalled,
              perStream);
  EXPECT_LE(perStream, double(kCaptureKiB + kBudgetKiB));

  for (int fd : clients) ::close(fd);
  ASSERT_TRUE(waitFor([&] { return gw.requests() >= kWarm + kStalled; }));
  long after = 0;
  EXPECT_TRUE(waitFor([&] { return (after = rssKiB(pid)) <= baseline + 20 * 1024; }))
      << "baseline " << baseline << " KiB, after the clients left " << after << " KiB";
  std::printf("[ memory   ] after the clients left: %ld KiB\n", after);
}

// Upstream connections left open for reuse: no more of them than the pool holds, and
// each one closed as soon as the upstream closes its side, without waiting for another
// call to notice.
TEST(Resources, IdleUpstreamConnectionsAreBoundedAndClosedWithTheirPeer) {
  constexpr int kCalls = 100;
  constexpr size_t kIdleConnections = 64;
  auto up = std::make_unique<FakeUpstream>();
  Gateway gw(*up);
  ASSERT_GT(gw.port, 0);
  pid_t pid = gw.process->pid();
  size_t baseline = openDescriptors(pid);

  // Calls at the same time, so that each has a connection of its own.
  auto hold = fakes::makeHold();
  for (int i = 0; i < kCalls; ++i) up->enqueue(kPath, Reply::text(200, "{}", "application/json").holdHeaders(hold));
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kCalls; ++i)
    clients.emplace_back([&] {
      auto r = testing::httpRequest("POST", gw.url(kPath), R"({"model":"m1"})", {"Content-Type: application/json"});
      ok += r.status == 200;
    });
  ASSERT_TRUE(up->waitForRequests(kCalls));
  EXPECT_GE(openDescriptors(pid), baseline + kCalls);
  hold->release();
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok, kCalls);
  // The clients' connections close with their calls; the upstream ones wait for reuse.
  size_t idle = 0;
  EXPECT_TRUE(waitFor([&] { return (idle = openDescriptors(pid) - baseline) <= kIdleConnections; })) << idle;
  EXPECT_GT(idle, 0u) << "no connection was kept for reuse";

  up.reset();  // the upstream closes every connection
  size_t open = 0;
  EXPECT_TRUE(waitFor([&] { return (open = openDescriptors(pid)) == baseline; }))
      << open - baseline << " descriptors left after the upstream closed its side";
}

}  // namespace
}  // namespace corvane
