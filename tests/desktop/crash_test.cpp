// Crash safety: the real executable killed at random moments while it saves its records
// never leaves a partial JSON file behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <thread>

#include "common/fileio.h"
#include "common/json.h"
#include "config/config.h"
#include "fakes/fake_upstream.h"
#include "support/http_client.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The executable, started with a data directory, standard output on a pipe.
class Process {
 public:
  explicit Process(const std::string& dataDir) {
    if (::pipe(out_) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out_[1], 1);
      ::close(out_[0]);
      const char* argv[] = {CORVANE_BINARY, "-data-dir", dataDir.c_str(), nullptr};
      ::execv(CORVANE_BINARY, const_cast<char**>(argv));
      _exit(127);
    }
    ::close(out_[1]);
  }
  ~Process() {
    if (pid_ > 0 && !exited_) stop(SIGKILL);
    ::close(out_[0]);
  }
  std::string firstLine() {
    std::string line;
    char c;
    while (::read(out_[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Sends the signal and reaps the process; the exit code, or -1 when a signal ended it.
  int stop(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_[2];
  bool exited_ = false;
};

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int portOf(const std::string& line) {
  std::smatch m;
  return std::regex_search(line, m, std::regex("127\\.0\\.0\\.1:(\\d+)")) ? std::stoi(m[1]) : -1;
}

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
    if (auto it = member.find(name); it != member.end())
      EXPECT_TRUE(doc->as_object().contains(it->second)) << name;
  }
}

TEST(CrashSafety, KilledWhileSavingLeavesEveryFileWhole) {
  TempDir dir;
  fakes::FakeUpstream up(fakes::FakeUpstream::Options{.keepRequests = 1});
  config::Config cfg;
  cfg.Port = freePort();
  config::Channel ch;
  ch.Name = "main";
  ch.BaseURL = up.baseURL();
  ch.APIKey = "k";
  ch.Models = {"m1"};
  ch.Enabled = true;
  ch.Priority = 1;
  cfg.Channels = {ch.Normalize()};
  cfg.LogDetailPersist = true;
  cfg.LogDetailKeep = 300;
  ASSERT_FALSE(config::SaveAtomic(dir.file("config.json"), cfg));

  std::random_device rd;
  unsigned seed = rd();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Large request texts make the details file several megabytes, so that its writes
  // take long enough to be hit.
  std::uniform_int_distribution<size_t> bodySize(20'000, 120'000);
  // The delayed saves run 3 s (history) and 5 s (details) after a burst. The first round
  // lets both be written. Then each round kills the process either in the middle of a
  // write (within two milliseconds of its temporary file appearing) or at a random moment
  // around the saves.
  std::uniform_int_distribution<int> killAfterMs(2'900, 6'000);
  std::uniform_int_distribution<int> midWriteUs(0, 2'000);
  enum Mode { afterSaves, midDetails, midHistory, anyMoment };
  const Mode rounds[] = {afterSaves, midDetails, midHistory, anyMoment, midDetails, midHistory, anyMoment};

  int midWrite = 0;
  for (size_t round = 0; round < std::size(rounds); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Mode mode = rounds[round];
    Process p(dir.path());
    int port = portOf(p.firstLine());
    ASSERT_GT(port, 0);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    for (int i = 0; i < 8; ++i) {
      std::string body = R"({"model":"m1","messages":[{"role":"user","content":")" + std::string(bodySize(rng), 'q') +
                         R"("}]})";
      auto r = testing::httpRequest("POST", url, body, {"Content-Type: application/json"});
      ASSERT_EQ(r.status, 200) << r.error;
    }
    auto burstEnd = std::chrono::steady_clock::now();
    auto waitUntil = [&](const std::function<bool()>& cond) {
      while (!cond() && std::chrono::steady_clock::now() - burstEnd < 8s) std::this_thread::sleep_for(100us);
      return cond();
    };
    if (mode == afterSaves) {
      ASSERT_TRUE(waitUntil([&] {
        return common::fileExists(dir.file("details.json")) && common::fileExists(dir.file("call_history.json"));
      }));
    } else if (mode == anyMoment) {
      std::this_thread::sleep_until(burstEnd + std::chrono::milliseconds(killAfterMs(rng)));
    } else {
      std::string tmp = dir.file(mode == midDetails ? "details.json.tmp" : "call_history.json.tmp");
      // A temporary file left by an earlier kill does not count.
      std::filesystem::remove(tmp);
      midWrite += waitUntil([&] { return common::fileExists(tmp); });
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
  Process last(dir.path());
  ASSERT_GT(portOf(last.firstLine()), 0);
  EXPECT_EQ(last.stop(SIGTERM), 0);
  expectWholeFiles(dir.path());
  EXPECT_TRUE(common::fileExists(dir.file("stats.json")));
  auto history = common::parseJSON(common::readFile(dir.file("call_history.json")).value());
  ASSERT_TRUE(history.ok());
  EXPECT_GE(history->at("calls").as_array().size(), 8u);
}

}  // namespace
}  // namespace corvane
