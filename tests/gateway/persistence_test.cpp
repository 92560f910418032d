// When the stores reach their files: delayed saves after calls, the periodic save, Close,
// failed saves, and switching detail persistence on and off.
#include "gateway/persistence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/fileio.h"
#include "common/log.h"
#include "fakes/fake_upstream.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using Steady = std::chrono::steady_clock;
using fakes::FakeUpstream;
using gateway::CoalescingTimer;
using gateway::PersistTimings;
using testing::httpRequest;
using testing::RunningGateway;
using testing::TempDir;

const char kChat[] = R"({"model":"m1","messages":[{"role":"user","content":"hello"}]})";

// Shortened save timings for one test.
class Timings {
 public:
  explicit Timings(PersistTimings t) : saved_(gateway::persistTimings()) { gateway::persistTimings() = t; }
  ~Timings() { gateway::persistTimings() = saved_; }

 private:
  PersistTimings saved_;
};

PersistTimings fast() { return {.autosave = 150ms, .callsDelay = 50ms, .detailDelay = 50ms}; }

// Every write of a file replaces it by a rename, so a change of inode, time or size
// marks one write. Polls the files on its own thread and notes when each one changed.
class WriteWatch {
 public:
  explicit WriteWatch(std::vector<std::string> paths) : paths_(std::move(paths)) {
    for (const auto& p : paths_) last_[p] = identity(p);
    thread_ = std::thread([this] {
      while (!stop_) {
        for (const auto& p : paths_) {
          auto id = identity(p);
          std::lock_guard lock(mu_);
          if (id != last_[p]) last_[p] = id, writes_[p].push_back(Steady::now());
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~WriteWatch() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Steady::time_point> writes(const std::string& path) {
    std::lock_guard lock(mu_);
    return writes_[path];
  }

  static std::tuple<ino_t, int64_t, off_t> identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {0, 0, 0};
    return {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, st.st_size};
  }

 private:
  std::vector<std::string> paths_;
  std::mutex mu_;
  std::map<std::string, std::tuple<ino_t, int64_t, off_t>> last_;
  std::map<std::string, std::vector<Steady::time_point>> writes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Log output goes to a file of its own for the test's duration.
class LogCapture {
 public:
  explicit LogCapture(std::string path) : path_(std::move(path)) { common::openLogFile(path_); }
  ~LogCapture() { common::closeLogFile(); }
  size_t count(const std::string& needle) const {
    auto text = common::readFile(path_);
    if (!text) return 0;
    size_t n = 0;
    for (size_t at = text->find(needle); at != std::string::npos; at = text->find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::string path_;
};

using testing::waitFor;

json::value readJSON(const std::string& path) {
  auto text = common::readFile(path);
  if (!text) return nullptr;
  auto v = common::parseJSON(text.value());
  return v ? v.value() : json::value();
}

std::vector<std::string> detailIDs(const std::string& path) {
  std::vector<std::string> out;
  auto doc = readJSON(path);
  if (!doc.is_object()) return out;
  for (const auto& item : doc.at("items").as_array()) out.emplace_back(item.at("id").as_string());
  return out;
}

records::LogDetail detail(const std::string& id) {
  records::LogDetail d;
  d.ID = id;
  d.RequestText = "request of " + id;
  return d;
}

// ---- the timer ----

TEST(CoalescingTimer, EveryScheduleIsServedWithinTheDelayWhileSchedulesKeepComing) {
  constexpr auto delay = 200ms;
  std::mutex mu;
  std::vector<Steady::time_point> scheduled, ran;
  CoalescingTimer t(delay, [&] {
    std::lock_guard lock(mu);
    ran.push_back(Steady::now());
  });
  // Steady requests, far longer than the delay: a timer that restarted on each one would
  // not run before they stop, seconds after the first.
  auto until = Steady::now() + 3000ms;
  while (Steady::now() < until) {
    {
      std::lock_guard lock(mu);
      scheduled.push_back(Steady::now());
    }
    t.schedule();
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(delay + 300ms);
  std::lock_guard lock(mu);
  ASSERT_GE(ran.size(), 3u);
  // Each request has a run that starts after it and at most the delay later (with room
  // for a busy machine's late wake-ups), and runs are not more frequent than the delay.
  for (auto s : scheduled) {
    auto run = std::lower_bound(ran.begin(), ran.end(), s);
    ASSERT_NE(run, ran.end());
    EXPECT_LT(*run - s, delay + 800ms);
  }
  for (size_t i = 1; i < ran.size(); ++i) EXPECT_GE(ran[i] - ran[i - 1], delay);
  EXPECT_GE(ran.front() - scheduled.front(), delay);
}

TEST(CoalescingTimer, ScheduleDuringARunRunsAgainAndStopDropsAPendingRun) {
  std::atomic<int> runs{0};
  std::atomic<bool> inside{false};
  CoalescingTimer d(20ms, [&] {
    inside = true;
    std::this_thread::sleep_for(100ms);
    inside = false;
    ++runs;
  });
  d.schedule();
  ASSERT_TRUE(waitFor([&] { return inside.load(); }));
  d.schedule();
  EXPECT_TRUE(waitFor([&] { return runs == 2; }));

  d.schedule();
  d.stop();  // before the 20 ms are up
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(runs, 2);
  d.schedule();  // stopped for good
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs, 2);
}

// ---- the application ----

config::Channel channel(const std::string& base) {
  config::Channel c;
  c.Name = "main";
  c.BaseURL = base;
  c.APIKey = "k";
  c.Models = {"m1"};
  c.Enabled = true;
  c.Priority = 1;
  return c.Normalize();
}

class PersistenceTest : public ::testing::Test {
 protected:
  config::Config doc(bool persist, int64_t keep = 100) {
    config::Config cfg;
    cfg.Channels = {channel(up_.baseURL())};
    cfg.LogDetailPersist = persist;
    cfg.LogDetailKeep = keep;
    return cfg;
  }
  void start(bool persist) { gw_ = std::make_unique<RunningGateway>(doc(persist), dir_.file("config.json")); }
  // Makes n calls and waits until each is recorded.
  void calls(int n, std::chrono::milliseconds gap = 0ms) {
    size_t before = gw_->app().calls().count();
    for (int i = 0; i < n; ++i) {
      auto r = httpRequest("POST", gw_->url("/v1/chat/completions"), kChat, {"Content-Type: application/json"});
      ASSERT_EQ(r.status, 200) << r.body << r.error;
      if (gap > 0ms) std::this_thread::sleep_for(gap);
    }
    ASSERT_TRUE(waitFor([&] { return gw_->app().calls().count() == before + n; }));
  }
  std::string file(const std::string& name) const { return dir_.file(name); }

  TempDir dir_;
  FakeUpstream up_;
  std::unique_ptr<RunningGateway> gw_;
};

// Steady calls for five seconds: the first save of each file comes within its bound of
// the first call (a countdown restarted by every call would wait for the traffic to stop),
// the saves never come more often than their delay, and in the end every call is on disk.
TEST_F(PersistenceTest, SteadyCallsAreSavedWithinTheBoundsAndNoMoreOftenThanTheDelay) {
  start(true);
  WriteWatch watch({file("call_history.json"), file("stats.json"), file("details.json")});
  auto first = Steady::now();
  calls(20, 250ms);
  std::vector<std::string> ids;
  for (const auto& e : gw_->app().logs().List(20)) ids.insert(ids.begin(), e.ID);
  ASSERT_TRUE(waitFor([&] {
    auto history = readJSON(file("call_history.json"));
    return history.is_object() && history.at("calls").as_array().size() == 20 &&
           detailIDs(file("details.json")) == ids;
  }));

  // The call history and the statistics together, 2.5 s after the first call (promised
  // within 3 s; a second more is room for a busy machine); the details 4.5 s after it
  // (promised within 5 s).
  struct Bound {
    const char* name;
    std::chrono::milliseconds delay, promise;
  } bounds[] = {{"call_history.json", 2500ms, 3000ms}, {"stats.json", 2500ms, 3000ms}, {"details.json", 4500ms, 5000ms}};
  for (const auto& b : bounds) {
    SCOPED_TRACE(b.name);
    auto writes = watch.writes(file(b.name));
    ASSERT_GE(writes.size(), 1u);
    EXPECT_GE(writes[0] - first, b.delay - 100ms);
    EXPECT_LT(writes[0] - first, b.promise + 1000ms);
    // Seen by a watcher that may wake late for one write and not the next: the gap can
    // look shorter than it was, never by a second. A save per call would be 250 ms apart.
    for (size_t i = 1; i < writes.size(); ++i) EXPECT_GE(writes[i] - writes[i - 1], b.delay - 1000ms);
  }
  EXPECT_EQ(readJSON(file("stats.json")).at("days").as_object().begin()->value().at("by_channel").at("main").at(
                "requests"),
            20);
}

// Far more details than memory holds, faster than they are saved: every one of the newest
// log_detail_keep reaches the file, and memory shrinks back once they are saved.
TEST_F(PersistenceTest, BurstOfDetailsReachesTheFileWhole) {
  gw_ = std::make_unique<RunningGateway>(doc(true, 500), file("config.json"));
  auto began = Steady::now();
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 500 / 8 + (t < 500 % 8); ++i)
        httpRequest("POST", gw_->url("/v1/chat/completions"), kChat, {"Content-Type: application/json"});
    });
  for (auto& c : clients) c.join();
  ASSERT_TRUE(waitFor([&] { return gw_->app().calls().count() == 500; }));
  std::vector<std::string> ids;
  for (const auto& e : gw_->app().logs().List(500)) ids.insert(ids.begin(), e.ID);

  auto burst = Steady::now() - began;
  ASSERT_TRUE(waitFor([&] { return detailIDs(file("details.json")).size() == 500; }));
  std::printf("[ burst    ] 500 calls in %lld ms, all 500 details in the file %lld ms after the first\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(burst).count(),
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - began).count());
  auto saved = detailIDs(file("details.json"));
  EXPECT_EQ(std::set<std::string>(saved.begin(), saved.end()), std::set<std::string>(ids.begin(), ids.end()));
  // The save trims memory just after its file is in place.
  EXPECT_TRUE(waitFor([&] { return gw_->app().details()->snapshot().size() == records::kDetailMemoryCap; }))
      << gw_->app().details()->snapshot().size();
}

TEST_F(PersistenceTest, DetailsAreNeverWrittenWithPersistenceOff) {
  Timings t(fast());
  start(false);
  calls(3);
  // The other delayed and periodic saves run meanwhile.
  EXPECT_TRUE(waitFor([&] { return common::fileExists(file("stats.json")); }));
  EXPECT_TRUE(waitFor([&] { return readJSON(file("call_history.json")).is_object(); }));
  std::this_thread::sleep_for(300ms);
  auto id = gw_->app().logs().List(1).at(0).ID;
  EXPECT_TRUE(gw_->app().getDetail(id));  // kept in memory
  gw_.reset();                            // closes
  EXPECT_FALSE(common::fileExists(file("details.json")));
  EXPECT_FALSE(common::fileExists(file("details.json.tmp")));
}

TEST_F(PersistenceTest, CloseSavesEveryFileOnceAndNothingWithoutConfigPath) {
  auto app = gateway::App::New(doc(true), file("config.json"), nullptr);
  records::LogEntry e;
  e.ID = "c1";
  app->calls().push(e);
  app->stats().Record(common::localDate(common::Clock::now()), "main", "m1", {}, 10, false);
  app->details()->put(detail("c1"));
  const std::vector<std::string> files = {file("stats.json"), file("call_history.json"), file("details.json")};
  for (const auto& f : files) EXPECT_FALSE(common::fileExists(f)) << f;

  app->Close();
  std::vector<std::tuple<ino_t, int64_t, off_t>> first;
  for (const auto& f : files) {
    EXPECT_TRUE(readJSON(f).is_object()) << f;
    first.push_back(WriteWatch::identity(f));
  }
  EXPECT_EQ(detailIDs(file("details.json")), std::vector<std::string>{"c1"});
  app->Close();
  app.reset();  // the destructor closes as well
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(WriteWatch::identity(files[i]), first[i]) << files[i];

  // Without a configuration path nothing is ever written.
  TempDir empty;
  {
    Timings t(fast());
    auto unsaved = gateway::App::New(doc(true), "", nullptr);
    unsaved->calls().push(e);
    unsaved->details()->put(detail("c1"));
    std::this_thread::sleep_for(300ms);
    unsaved->Close();
  }
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
  EXPECT_FALSE(common::fileExists("details.json"));
}

TEST_F(PersistenceTest, FailedSavesAreLoggedEveryPeriodAndKeepTheData) {
  TempDir logDir;
  LogCapture log(logDir.file("corvane.log"));
  // A directory where each file should be: every write of it fails.
  for (const char* name : {"call_history.json", "stats.json", "details.json"})
    ASSERT_TRUE(std::filesystem::create_directory(file(name)));
  Timings t(fast());
  start(true);
  calls(2);
  const char* lines[] = {"[stats] 落盘失败: ", "[calls] 落盘失败: ", "[detail] 详情落盘失败: "};
  for (const char* line : lines) EXPECT_TRUE(waitFor([&] { return log.count(line) >= 3; })) << line;

  // Nothing was lost: once the obstacles are gone the next save writes it all.
  auto& app = gw_->app();
  EXPECT_EQ(app.calls().count(), 2u);
  auto id = app.logs().List(1).at(0).ID;
  EXPECT_TRUE(app.getDetail(id));
  for (const char* name : {"call_history.json", "stats.json", "details.json"})
    std::filesystem::remove_all(file(name));
  ASSERT_TRUE(waitFor([&] { return common::fileExists(file("details.json")); }));
  ASSERT_TRUE(waitFor([&] { return common::fileExists(file("call_history.json")); }));
  EXPECT_EQ(readJSON(file("call_history.json")).at("calls").as_array().size(), 2u);
  EXPECT_EQ(detailIDs(file("details.json")).size(), 2u);
  ASSERT_TRUE(waitFor([&] { return common::fileExists(file("stats.json")); }));
  EXPECT_EQ(readJSON(file("stats.json")).at("days").as_object().size(), 1u);
}

TEST_F(PersistenceTest, SwitchingDetailPersistence) {
  auto app = gateway::App::New(doc(false), file("config.json"), nullptr);
  for (const char* id : {"a", "b", "c"}) app->details()->put(detail(id));
  EXPECT_FALSE(common::fileExists(file("details.json")));

  // On: written at once, trimmed to keep; memory keeps everything.
  app->applyDetailConfig(doc(true, 2));
  EXPECT_EQ(detailIDs(file("details.json")), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(app->details()->path(), file("details.json"));
  EXPECT_EQ(app->details()->keep(), 2);
  EXPECT_TRUE(app->getDetail("a"));

  // The same settings again change nothing.
  auto store = app->details();
  auto written = WriteWatch::identity(file("details.json"));
  app->applyDetailConfig(doc(true, 2));
  EXPECT_EQ(app->details(), store);
  EXPECT_EQ(WriteWatch::identity(file("details.json")), written);

  // A new keep count takes effect at once.
  app->applyDetailConfig(doc(true, 5));
  EXPECT_EQ(app->details()->keep(), 5);
  auto ids = detailIDs(file("details.json"));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"a", "b", "c"}));

  // Off: one last save with everything so far, then the file is left alone.
  app->details()->put(detail("d"));
  app->applyDetailConfig(doc(false));
  EXPECT_EQ(detailIDs(file("details.json")).back(), "d");
  EXPECT_EQ(app->details()->path(), "");
  written = WriteWatch::identity(file("details.json"));
  app->details()->put(detail("e"));
  for (int i = 0; i < 60; ++i) app->details()->put(detail("x" + std::to_string(i)));
  app->Close();
  EXPECT_EQ(WriteWatch::identity(file("details.json")), written);
  EXPECT_FALSE(app->getDetail("a"));  // out of memory, and the file is not consulted

  // On again: the file's details and the ones in memory are merged and written at once.
  app->applyDetailConfig(doc(true, 100));
  ids = detailIDs(file("details.json"));
  ASSERT_EQ(ids.size(), 64u);
  EXPECT_EQ(ids[3], "d");
  EXPECT_EQ(ids[4], "x0");  // "e" left memory while persistence was off
  EXPECT_EQ(ids.back(), "x59");
  EXPECT_TRUE(app->getDetail("a"));  // found in the file again
}

// Settings changes while calls are being recorded: every call's detail ends up in the
// store that is current afterwards.
TEST_F(PersistenceTest, NoDetailIsLostWhilePersistenceIsSwitched) {
  start(true);
  std::atomic<bool> done{false};
  std::thread switcher([&] {
    for (bool on = false; !done; on = !on) {
      gw_->app().applyDetailConfig(doc(on, on ? 50 : 100));
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t)
    clients.emplace_back([&] {
      for (int i = 0; i < 8; ++i)
        httpRequest("POST", gw_->url("/v1/chat/completions"), kChat, {"Content-Type: application/json"});
    });
  for (auto& c : clients) c.join();
  ASSERT_TRUE(waitFor([&] { return gw_->app().calls().count() == 48; }));
  done = true;
  switcher.join();

  gw_->app().applyDetailConfig(doc(false));
  std::set<std::string> held;
  for (const auto& d : gw_->app().details()->snapshot()) held.insert(d.ID);
  for (const auto& e : gw_->app().logs().List(48)) EXPECT_TRUE(held.count(e.ID)) << e.ID;
}

}  // namespace
}  // namespace corvane
