// Records that survive the end of the process: the real executable killed at random
// moments never leaves a partial JSON file behind and keeps every call older than its
// save delay; an orderly stop keeps the calls that finish while it stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <sys/socket.h>

#include "common/fileio.h"
#include "common/json.h"
#include "config/config.h"
#include "fakes/fake_upstream.h"
#include "support/binary.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::Binary;
using testing::freePort;
using testing::portOf;
using testing::TempDir;
using Steady = std::chrono::steady_clock;

// Every JSON file in the directory must parse completely as an object with its member.
void expectWholeFiles(const std::string& dir) {
  const std::map<std::string, std::string> member = {
      {"config.json", "channels"}, {"call_history.json", "calls"}, {"details.json", "items"}, {"stats.json", "days"}};
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;  // leftover ".tmp" files are allowed
    auto text = common::readFile(entry.path().string());
    ASSERT_TRUE(text.ok()) << name;
    auto doc = common::parseJSON(text.value());
    ASSERT_TRUE(doc.ok() && doc->is_object()) << name << " is not one whole JSON object (" << text->size()
                                              << " bytes)";
    if (auto it = member.find(name); it != member.end()) {
      EXPECT_TRUE(doc->as_object().contains(it->second)) << name;
    }
  }
}

// A config.json in `dir` on a free port with one catch-all channel to `up`, which serves
// every model, and detail persistence on.
void writeConfig(const TempDir& dir, const fakes::FakeUpstream& up, int64_t detailKeep) {
  config::Config cfg;
  cfg.Port = freePort();
  config::Channel ch = testing::relayChannel("main", up.baseURL(), {});
  ch.CatchAll = true;
  cfg.Channels = {ch};
  cfg.LogDetailPersist = true;
  cfg.LogDetailKeep = detailKeep;
  ASSERT_FALSE(config::SaveAtomic(dir.file("config.json"), cfg));
}

std::string chatBody(const std::string& model, bool stream, size_t textSize = 5) {
  return R"({"model":")" + model + R"(","stream":)" + (stream ? "true" : "false") +
         R"(,"messages":[{"role":"user","content":")" + std::string(textSize, 'q') + R"("}]})";
}

// The models of the calls in the history and in the statistics of a running instance.
struct Recorded {
  std::set<std::string> calls, stats;
};
Recorded recordedModels(int port) {
  Recorded out;
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto calls = common::parseJSON(testing::httpRequest("GET", base + "/api/calls?n=1000").body);
  auto stats = common::parseJSON(testing::httpRequest("GET", base + "/api/stats").body);
  EXPECT_TRUE(calls.ok() && stats.ok());
  if (!calls.ok() || !stats.ok()) return out;
  for (const auto& c : calls->at("calls").as_array())
    if (c.at("status") == 200) out.calls.insert(std::string(c.at("model").as_string()));
  for (const auto& m : stats->at("by_model").as_array())
    out.stats.insert(std::string(m.at("name").as_string()));
  return out;
}

// A random generator whose seed is printed, so that a failing run can be repeated.
std::mt19937 seededRng() {
  unsigned seed = std::random_device{}();
  std::printf("[ crash    ] seed %u\n", seed);
  return std::mt19937(seed);
}

TEST(CrashSafety, KilledWhileSavingLeavesEveryFileWhole) {
  TempDir dir;
  fakes::FakeUpstream up(fakes::FakeUpstream::Options{.keepRequests = 1});
  writeConfig(dir, up, 300);

  std::mt19937 rng = seededRng();
  // Large request texts make the details file several megabytes, so that its writes
  // take long enough to be hit.
  std::uniform_int_distribution<size_t> bodySize(20'000, 120'000);
  // The delayed saves start 2.5 s (history) and 4.5 s (details) after a burst. The first round
  // lets both be written. Then each round kills the process either in the middle of a
  // write (within two milliseconds of its temporary file appearing) or at a random moment
  // around the saves.
  std::uniform_int_distribution<int> killAfterMs(2'000, 5'500);
  std::uniform_int_distribution<int> midWriteUs(0, 2'000);
  enum Mode { afterSaves, midDetails, midHistory, anyMoment };
  const Mode rounds[] = {afterSaves, midDetails, midHistory, anyMoment, midDetails, midHistory, anyMoment};

  int midWrite = 0;
  for (size_t round = 0; round < std::size(rounds); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Mode mode = rounds[round];
    Binary p({"-data-dir", dir.path()});
    std::string line = p.firstLine();
    int port = portOf(line);
    // A start that printed no address: what it printed and how it ended.
    ASSERT_GT(port, 0) << "first line \"" << line << "\", wait status " << p.wait();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    for (int i = 0; i < 8; ++i) {
      auto r = testing::httpRequest("POST", url, chatBody("m1", false, bodySize(rng)), {"Content-Type: application/json"});
      ASSERT_EQ(r.status, 200) << r.error;
    }
    auto burstEnd = std::chrono::steady_clock::now();
    // Fine-grained, so that a kill lands within the write it waits for.
    auto waitUntil = [&](const std::function<bool()>& cond, std::chrono::milliseconds limit) {
      while (!cond() && std::chrono::steady_clock::now() - burstEnd < limit) std::this_thread::sleep_for(100us);
      return cond();
    };
    if (mode == afterSaves) {
      ASSERT_TRUE(waitUntil(
          [&] { return common::fileExists(dir.file("details.json")) && common::fileExists(dir.file("call_history.json")); },
          testing::kPatience));
    } else if (mode == anyMoment) {
      std::this_thread::sleep_until(burstEnd + std::chrono::milliseconds(killAfterMs(rng)));
    } else {
      std::string tmp = dir.file(mode == midDetails ? "details.json.tmp" : "call_history.json.tmp");
      // A temporary file left by an earlier kill does not count.
      std::filesystem::remove(tmp);
      midWrite += waitUntil([&] { return common::fileExists(tmp); }, 8s);  // a miss is a kill at another moment
      std::this_thread::sleep_for(std::chrono::microseconds(midWriteUs(rng)));
    }
    EXPECT_EQ(p.stop(SIGKILL), -1);
    expectWholeFiles(dir.path());
    if (HasFatalFailure()) return;
    EXPECT_TRUE(common::fileExists(dir.file("call_history.json")));
    EXPECT_TRUE(common::fileExists(dir.file("details.json")));
  }
  std::printf("[ crash    ] %d kills came while a save was writing\n", midWrite);

  // An orderly stop afterwards writes every file whole, starting from what survived.
  Binary last({"-data-dir", dir.path()});
  ASSERT_GT(portOf(last.firstLine()), 0);
  EXPECT_EQ(last.stop(SIGTERM), 0);
  expectWholeFiles(dir.path());
  EXPECT_TRUE(common::fileExists(dir.file("stats.json")));
  auto history = common::parseJSON(common::readFile(dir.file("call_history.json")).value());
  ASSERT_TRUE(history.ok());
  EXPECT_GE(history->at("calls").as_array().size(), 8u);
}

// Steady traffic, killed at random moments: after each restart every file is whole, and
// the call history and the statistics hold every call that finished more than 3 s before
// the kill (with a second's room for a busy machine's scheduling: a save that steady
// traffic kept postponing would lose every call since the last periodic one, a minute).
TEST(CrashSafety, SteadyTrafficKilledAtRandomMomentsKeepsEveryCallOlderThanThreeSeconds) {
  TempDir dir;
  fakes::FakeUpstream up(fakes::FakeUpstream::Options{.keepRequests = 1});
  writeConfig(dir, up, 500);
  std::mt19937 rng = seededRng();
  std::uniform_int_distribution<int> trafficMs(2'000, 7'000);

  struct Finished {
    std::string model;
    Steady::time_point at;
  };
  // The calls of the previous round that must have survived its kill.
  std::vector<std::string> owed;
  size_t checked = 0;
  auto checkOwed = [&](int port) {
    Recorded got = recordedModels(port);
    for (const auto& m : owed) {
      EXPECT_TRUE(got.calls.count(m)) << m << " is missing from the call history";
      EXPECT_TRUE(got.stats.count(m)) << m << " is missing from the statistics";
    }
    checked += owed.size();
  };

  const int kRounds = 20;
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Binary p({"-data-dir", dir.path()});
    int port = portOf(p.firstLine());
    ASSERT_GT(port, 0);
    checkOwed(port);
    if (round == kRounds) {
      EXPECT_EQ(p.stop(SIGTERM), 0);
      break;
    }

    // Two clients call one after another with short pauses, some calls streamed, each
    // call with a model of its own so that the records can be told apart.
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<Finished> finished;
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c)
      clients.emplace_back([&, c] {
        for (int n = 0; !stop; ++n) {
          std::string model = "r" + std::to_string(round) + "-c" + std::to_string(c) + "-" + std::to_string(n);
          bool stream = n % 3 == 0;
          auto r = testing::httpRequest("POST", url, chatBody(model, stream),
                                        {"Content-Type: application/json", "x-fake-events: 4", "x-fake-delay-ms: 20"});
          auto at = Steady::now();
          if (r.status == 200 && r.error.empty()) {
            std::lock_guard lock(mu);
            finished.push_back({model, at});
          }
          std::this_thread::sleep_for(20ms);
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(trafficMs(rng)));
    auto killedAt = Steady::now();
    EXPECT_EQ(p.stop(SIGKILL), -1);
    stop = true;
    for (auto& t : clients) t.join();
    expectWholeFiles(dir.path());
    if (HasFatalFailure()) return;

    owed.clear();
    for (const auto& f : finished)
      if (f.at < killedAt - 4s) owed.push_back(f.model);
    ASSERT_LT(finished.size(), 1000u) << "a round must fit in the call history";
  }
  std::printf("[ crash    ] %zu calls older than 3 s at %d kills, all kept\n", checked, kRounds);
  EXPECT_GT(checked, 0u);
}

// SIGTERM while a stream is under way: the stream completes, and its call is in the call
// history and the statistics after a restart.
TEST(Shutdown, StreamFinishingDuringShutdownIsKept) {
  TempDir dir;
  fakes::FakeUpstream up;
  writeConfig(dir, up, 100);
  Binary p({"-data-dir", dir.path()});
  int port = portOf(p.firstLine());
  ASSERT_GT(port, 0);

  // About 1.5 s of stream (ten events 150 ms apart); the stop comes once the client has
  // the first event, so at least a second of stream is left.
  int fd = testing::connectLoopback(port);
  ASSERT_GE(fd, 0);
  std::string req = testing::rawPost("/v1/chat/completions", chatBody("during-shutdown", true));
  req.insert(req.find("\r\n") + 2, "x-fake-events: 10\r\nx-fake-delay-ms: 150\r\n");
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
  std::string answer = testing::readUntil(fd, "\"content\"", 30000);
  ASSERT_NE(answer.find("\"content\""), std::string::npos) << answer;
  auto stopAt = Steady::now();
  std::thread stopper([&] { EXPECT_EQ(p.stop(SIGTERM), 0); });
  answer += testing::readUntil(fd, "data: [DONE]\n\n\r\n0\r\n\r\n", 30000);
  ::close(fd);
  stopper.join();
  auto took = Steady::now() - stopAt;
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_TRUE(answer.ends_with("data: [DONE]\n\n\r\n0\r\n\r\n")) << answer;  // whole, with its last chunk
  EXPECT_GT(took, 500ms);  // it waited for the stream
  EXPECT_LT(took, 10s);
  std::printf("[ shutdown ] the stop waited %lld ms for the stream\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());

  Binary again({"-data-dir", dir.path()});
  int port2 = portOf(again.firstLine());
  ASSERT_GT(port2, 0);
  Recorded got = recordedModels(port2);
  EXPECT_TRUE(got.calls.count("during-shutdown"));
  EXPECT_TRUE(got.stats.count("during-shutdown"));
  EXPECT_EQ(again.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace corvane
