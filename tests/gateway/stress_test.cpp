// Many streams at once while a fifth of the upstream exchanges misbehave: every call gets
// an answer or a clean failure, each is recorded once, and nothing is left behind (no
// descriptor, no thread) once the gateway and the upstream are gone.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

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
    // One exchange in five misbehaves, each way in turn.
    fake->setDefault("/v1/chat/completions", [&](const fakes::RecordedRequest&) {
      auto stream = Reply::sse({events[0], events[1], events[2], events[3]});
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
    const std::string body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
    for (int i = 0; i < kCalls; ++i)
      clients.emplace_back([&] {
        auto r = testing::httpRequest("POST", gw->url("/v1/chat/completions"), body,
                                      {"Content-Type: application/json"}, 60000);
        bool whole = r.error.empty() && r.status == 200 && r.body.size() >= events[3].size() &&
                     r.body.compare(r.body.size() - events[3].size(), events[3].size(), events[3]) == 0;
        ++(whole ? good : faulty);
      });
    for (auto& t : clients) t.join();

    // libcurl sends a request again when a reused connection closes before any answer,
    // so an exchange closed before answering may be followed by any other; the other
    // three faults always reach the client.
    EXPECT_EQ(good + faulty, kCalls);
    EXPECT_GE(faulty, kCalls / 20 * 3);
    EXPECT_LE(faulty, kCalls / 5);
    // One record per call, each broken answer with its error. A call is recorded just
    // after its client has the answer.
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
