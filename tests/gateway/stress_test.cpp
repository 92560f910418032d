// Many streams at once while a fifth of the upstream exchanges misbehave and a tenth of
// the clients leave half way: every call gets an answer or a clean failure, each is
// recorded once, the calls after it all are served at once, and nothing is left behind
// (no descriptor, no thread) once the gateway and the upstream are gone.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "fakes/fake_upstream.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using fakes::Fault;
using fakes::Reply;

size_t entriesIn(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Each call holds four descriptors in this process (client, both gateway sides, fake).
void allowDescriptors(rlim_t n) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= n) return;
  lim.rlim_cur = std::min(n, lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

TEST(Stress, ConcurrentStreamsWithMisbehavingUpstreams) {
  constexpr int kCalls = 500;
  allowDescriptors(4 * kCalls + 512);
  size_t fdsBefore = entriesIn("/proc/self/fd");
  size_t threadsBefore = entriesIn("/proc/self/task");

  const std::string events[] = {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n",
                                "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n",
                                "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2}}\n\n",
                                "data: [DONE]\n\n"};
  std::atomic<int> good{0}, faulty{0};
  {
    auto fake = std::make_unique<fakes::FakeUpstream>();
    std::atomic<int> serial{0};
    // One exchange in five misbehaves, each way in turn. The clients that leave get a
    // sound answer that takes its time, so that they leave before its end.
    fake->setDefault("/v1/chat/completions", [&](const fakes::RecordedRequest& req) {
      auto stream = Reply::sse({events[0], events[1], events[2], events[3]});
      if (req.body.find("\"leaving\"") != std::string::npos)
        return Reply::sse({events[0], events[1], events[2], events[3]}, 300ms);
      switch (serial++ % 20) {
        case 0: return stream.breakAfter(1, Fault::reset);
        case 1: return stream.breakAfter(2, Fault::stall);
        case 2: return Reply::garbage("");  // closed before answering
        case 3: return Reply::garbage("SSH-2.0-not-http\r\n\r\n");
        default: return stream;
      }
    });
    auto ch = testing::relayChannel("flaky", fake->baseURL(), {"m"});
    // Ends the stalled streams; long enough that the healthy ones finish within it also in
    // a sanitizer build on a busy machine, where 500 calls at once take several seconds.
    ch.TimeoutSec = 20;
    config::Config cfg;
    cfg.Channels = {ch};
    auto gw = std::make_unique<testing::RunningGateway>(cfg, "");

    std::vector<std::thread> clients;
    std::atomic<int> left{0};
    const std::string body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
    const std::string leaving = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"leaving"}]})";
    for (int i = 0; i < kCalls; ++i)
      clients.emplace_back([&, i] {
        if (i % 10 == 5) {
          // Leaves once the first event is in, as a user pressing stop.
          int fd = testing::connectLoopback(gw->port());
          std::string req = testing::rawPost("/v1/chat/completions", leaving);
          ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
          testing::readUntil(fd, "\"a\"", 60000);
          ::close(fd);
          ++left;
          return;
        }
        auto r = testing::httpRequest("POST", gw->url("/v1/chat/completions"), body,
                                      {"Content-Type: application/json"}, 60000);
        bool whole = r.error.empty() && r.status == 200 && r.body.size() >= events[3].size() &&
                     r.body.compare(r.body.size() - events[3].size(), events[3].size(), events[3]) == 0;
        ++(whole ? good : faulty);
      });
    for (auto& t : clients) t.join();

    // Four exchanges in twenty go wrong. libcurl sends a request again when a reused
    // connection closes before any answer, so an exchange closed before answering may be
    // followed by any other; the other three faults always reach the client.
    int stayed = kCalls - left;
    EXPECT_EQ(left, kCalls / 10);
    EXPECT_EQ(good + faulty, stayed);
    EXPECT_GE(faulty, stayed / 20 * 3);
    EXPECT_LE(faulty, (stayed + 19) / 20 * 4);
    // One record per call, each broken answer with its error; a client that left is no
    // failure. A call is recorded just after its client has the answer.
    EXPECT_TRUE(testing::waitFor([&] { return gw->app().calls().count() >= size_t(kCalls); }));
    auto records = gw->app().calls().list(0);
    ASSERT_EQ(records.size(), size_t(kCalls));
    std::set<std::string> ids;
    int withError = 0;
    for (const auto& e : records) {
      ids.insert(e.ID);
      withError += !e.Err.empty();
    }
    EXPECT_EQ(ids.size(), size_t(kCalls));
    EXPECT_EQ(withError, faulty.load());

    // After all that, a call takes what its upstream needs (nothing): no connection the
    // storm left behind holds it up.
    for (int i = 0; i < 20; ++i) {
      serial = 4;  // a sound answer
      auto started = std::chrono::steady_clock::now();
      auto r = testing::httpRequest("POST", gw->url("/v1/chat/completions"), body, {"Content-Type: application/json"});
      EXPECT_EQ(r.status, 200) << r.error;
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
    gw.reset();
    fake.reset();
  }
  // Threads end as they finish; wait for the last ones.
  testing::waitFor([&] { return entriesIn("/proc/self/task") <= threadsBefore && entriesIn("/proc/self/fd") <= fdsBefore; });
  EXPECT_EQ(entriesIn("/proc/self/fd"), fdsBefore);
  EXPECT_EQ(entriesIn("/proc/self/task"), threadsBefore);
}

}  // namespace
}  // namespace corvane
