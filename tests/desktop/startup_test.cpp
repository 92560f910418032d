// Start-up: data directory, options, instance discovery, and the real binary end to end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "common/fileio.h"
#include "desktop/appdir.h"
#include "desktop/startup.h"
#include "support/binary.h"
#include "support/http_client.h"

namespace corvane::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Binary;
using testing::freePort;
using testing::portOf;
using testing::TempDir;

// Puts one environment variable back when the scope ends, so a test that changes it cannot
// influence the tests after it. The name is kept as a bare pointer and must outlive the guard; a
// string literal does.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // getenv's pointer may become invalid with the next setenv, so the value is copied. had_
    // separates a variable that was set but empty from one that was not set; the destructor
    // restores the first and removes the second.
    if (const char* v = getenv(name)) old_ = v, had_ = true;
  }
  ~EnvGuard() { had_ ? (void)setenv(name_, old_.c_str(), 1) : (void)unsetenv(name_); }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(Resolve, OptionEnvironmentAndFallback) {
  TempDir tmp;
  EnvGuard guard("CORVANE_DATA_DIR");
  // Cleared so that a value from the caller's environment cannot decide the first result; the
  // guard above has already saved it.
  unsetenv("CORVANE_DATA_DIR");
  // A quoted Windows-style path leaves a trailing quote; the leading one stays.
  EXPECT_EQ(Resolve("/exe", "  " + tmp.path() + "/a\"\t "), tmp.path() + "/a");
  // Resolve has created the directory it was given as an option; nothing in the test made it.
  EXPECT_TRUE(common::fileExists(tmp.path() + "/a"));
  EXPECT_EQ(trimDirValue("\"x\""), "\"x");

  std::string env = " " + tmp.path() + "/env dir ";
  setenv("CORVANE_DATA_DIR", env.c_str(), 1);
  EXPECT_EQ(Resolve("/exe", ""), env);  // the environment value is taken as it is

  unsetenv("CORVANE_DATA_DIR");
  // An option of nothing but blanks counts as absent, so with the variable unset the first
  // argument is returned. Unlike the option's directory, this one is not created.
  EXPECT_EQ(Resolve(tmp.path() + "/exe-dir", " \t"), tmp.path() + "/exe-dir");
  EXPECT_FALSE(common::fileExists(tmp.path() + "/exe-dir"));
}

TEST(Options, Parsing) {
  struct Case {
    std::vector<std::string> args;
    // The expected result of parseOptions: -1 to carry on starting, otherwise the exit status, 0
    // after a help request and 2 for an unknown option or a missing value. In the last case "rest"
    // ends the parsing, so the -config after it has no effect and config stays empty.
    int rc;
    std::string dataDir, config;
  } cases[] = {
      {{}, -1, "", ""},
      {{"-data-dir", "/d", "-config", "/c.json"}, -1, "/d", "/c.json"},
      {{"-data-dir=/d", "--config=/c"}, -1, "/d", "/c"},
      {{"-unknown"}, 2, "", ""},
      {{"-config"}, 2, "", ""},
      {{"-h"}, 0, "", ""},
      {{"-data-dir", "/d", "rest", "-config", "/c"}, -1, "/d", ""},
  };
  for (const auto& c : cases) {
    Options o;
    EXPECT_EQ(parseOptions(c.args, o), c.rc);
    EXPECT_EQ(o.dataDir, c.dataDir);
    EXPECT_EQ(o.config, c.config);
  }
}

// A tiny foreign server on a free port that answers every connection with `answer`
// (or never answers when it is empty).
class ForeignServer {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks one and getsockname reads it
  // back. The socket listens before the thread starts: a client that connects straight after
  // construction is queued, not refused.
  explicit ForeignServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor has shut the listening socket down, and this is how the
        // loop ends.
        if (c < 0) return;
        char buf[2048];
        (void)!::recv(c, buf, sizeof buf, 0);
        if (!answer_.empty()) (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        // The connection stays open after the answer, so a client has to go by Content-Length to
        // find the end, and a silent server looks silent instead of closed. Until the join just
        // this thread touches held_, so it needs no lock.
        held_.push_back(c);
      }
    });
  }
  ~ForeignServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The join comes after the shutdown, which wakes a blocked accept, and before the held
    // connections are closed, because the thread may still be adding one.
    thread_.join();
    for (int c : held_) ::close(c);
  }
  int port() const { return port_; }

 private:
  std::string answer_;
  int fd_;
  int port_;
  std::thread thread_;
  std::vector<int> held_;
};

// The length is counted in bytes, which matters for the Chinese title: each of its characters
// takes three in UTF-8.
std::string httpAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Either title is enough: the Chinese page is accepted without the word Corvane. In the late
// answer that word begins at byte 600 of the body.
TEST(ProbeOurPage, RecognisesOnlyOurStartPage) {
  ForeignServer ours(httpAnswer("<html><title>Corvane · x</title>"));
  ForeignServer chinese(httpAnswer("<title>本地模型中转</title>"));
  ForeignServer foreign(httpAnswer("<title>something else</title>"));
  ForeignServer late(httpAnswer(std::string(600, 'x') + "Corvane"));
  ForeignServer silent("");
  auto probe = [](int port) { return probeOurPage("127.0.0.1:" + std::to_string(port)); };
  EXPECT_TRUE(probe(ours.port()));
  EXPECT_TRUE(probe(chinese.port()));
  EXPECT_FALSE(probe(foreign.port()));
  EXPECT_FALSE(probe(late.port()));  // the marker must be within the first 512 bytes
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe(silent.port()));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 600ms);  // it gives a silent server its 700 ms
  EXPECT_LT(took, 5s);     // and no more: the server would stay silent for good
}

// Two processes share one data directory. The second finds the first on the configured port,
// prints the same port and exits with 0, while the first keeps serving until SIGTERM.
TEST(Executable, FirstStartSecondStartAndShutdown) {
  TempDir dir;
  int port = freePort();
  ASSERT_FALSE(common::writeFileAtomic(dir.file("config.json"), "{\"port\": " + std::to_string(port) + "}", 0600));
  // First start with an existing config: it is not rewritten at start-up.
  Binary first({"-data-dir", dir.path()});
  // Waiting for the line also synchronises the test: the request below needs a server that is
  // already listening.
  std::string line = first.firstLine();
  ASSERT_EQ(portOf(line), port) << line;
  auto status = testing::httpRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/status");
  EXPECT_EQ(status.status, 200);
  // rfind with position 0 can match at the start alone, so this is a prefix check.
  EXPECT_EQ(status.body.rfind("{\"ok\":true,", 0), 0u);
  EXPECT_EQ(common::readFile(dir.file("config.json")).value(), "{\"port\": " + std::to_string(port) + "}");

  Binary second({"-data-dir", dir.path()});
  EXPECT_EQ(portOf(second.firstLine()), port);
  EXPECT_EQ(second.wait(), 0);

  EXPECT_EQ(first.stop(SIGTERM), 0);
  std::string log = common::readFile(dir.file("corvane.log")).value();
  EXPECT_NE(log.find("端口已有本服务在运行,直连该实例"), std::string::npos);
  EXPECT_NE(log.find("[desktop] 本进程服务已停止"), std::string::npos);
  // First and last occurrence coincide, so the message was logged once: the second process, which
  // writes to the same log, had no server of its own to stop. Both have exited by now, so the log
  // is complete.
  EXPECT_EQ(log.find("[desktop] 本进程服务已停止"), log.rfind("[desktop] 本进程服务已停止"));
}

TEST(Executable, ForeignServerIsSkippedAndConfigWrittenOnFirstStart) {
  TempDir dir;
  ForeignServer foreign(httpAnswer("<title>other program</title>"));
  std::string cfg = dir.path() + "/cfg/corvane.json";
  // Creates the directory for the config file but not the data directory; that one is left to the
  // program, and the log found in it at the end shows that it was made.
  ASSERT_FALSE(common::makeDirs(dir.path() + "/cfg"));
  // -config names a missing file: it is written once the gateway is built.
  Binary b({"-data-dir", dir.path() + "/data", "-config", cfg});
  (void)foreign;
  std::string line = b.firstLine();
  // The file must name 8787, but the port in use may differ when 8787 is taken on the test
  // machine, so any valid port will do here.
  EXPECT_GT(portOf(line), 0) << line;
  EXPECT_TRUE(common::fileExists(cfg));
  auto text = common::readFile(cfg).value();
  EXPECT_EQ(text.rfind("{\n  \"port\": 8787,", 0), 0u);
  struct stat st;
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries; what remains must be read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(common::fileExists(dir.path() + "/data/corvane.log"));
  EXPECT_EQ(b.stop(SIGINT), 0);
}

TEST(Executable, ForeignProgramOnConfiguredPort) {
  TempDir dir;
  ForeignServer foreign(httpAnswer("<title>other program</title>"));
  ASSERT_FALSE(common::writeFileAtomic(dir.file("config.json"),
                                       "{\"port\": " + std::to_string(foreign.port()) + "}", 0600));
  Binary b({"-data-dir", dir.path()});
  int port = portOf(b.firstLine());
  // The program moves upwards from an occupied port, by 40 at most: with the foreign server on
  // 40000, anything from 40001 to 40040 passes.
  EXPECT_GT(port, foreign.port());
  EXPECT_LE(port, foreign.port() + 40);
  EXPECT_EQ(b.stop(SIGTERM), 0);
  std::string log = common::readFile(dir.file("corvane.log")).value();
  EXPECT_NE(log.find(std::to_string(foreign.port()) + " 被其他程序占用("), std::string::npos);
}

TEST(Executable, BrokenConfigIsLeftUntouched) {
  TempDir dir;
  // The closing brace is missing, so this does not parse as JSON. The program must start all the
  // same, on the default port 8787 or up to 40 above it, and keep the user's text for repair.
  const std::string broken = "{\"port\": \"8787\"";
  ASSERT_FALSE(common::writeFileAtomic(dir.file("config.json"), broken, 0600));
  Binary b({"-data-dir", dir.path()});
  int port = portOf(b.firstLine());
  EXPECT_GE(port, 8787);
  EXPECT_LE(port, 8787 + 40);
  EXPECT_EQ(b.stop(SIGTERM), 0);
  EXPECT_EQ(common::readFile(dir.file("config.json")).value(), broken);
  std::string log = common::readFile(dir.file("corvane.log")).value();
  EXPECT_NE(log.find("[desktop] 配置读取失败("), std::string::npos);
}

// The soft limit on open files is raised to the hard limit, so that hundreds of
// concurrent calls do not run out of descriptors.
TEST(Executable, RaisesTheOpenFileLimit) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The child is to start with a soft limit of 256. With a hard limit no higher than that, there
  // would be no increase to observe.
  if (lim.rlim_max <= 256) GTEST_SKIP() << "hard limit " << lim.rlim_max;
  TempDir dir;
  ASSERT_FALSE(common::writeFileAtomic(dir.file("config.json"), "{\"port\": " + std::to_string(freePort()) + "}", 0600));
  Binary b({"-data-dir", dir.path()}, [] {
    rlimit low{256, RLIM_INFINITY};
    ::getrlimit(RLIMIT_NOFILE, &low);
    // Lowers the soft limit alone; the hard limit keeps the value just read, since an unprivileged
    // process could not raise it again.
    low.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &low);
  });
  ASSERT_GT(portOf(b.firstLine()), 0);
  rlimit got{};
  // With a null new limit prlimit just reads, here the limits of the running child and not those
  // of the test.
  ASSERT_EQ(::prlimit(b.pid(), RLIMIT_NOFILE, nullptr, &got), 0);
  EXPECT_EQ(got.rlim_cur, lim.rlim_max);
  EXPECT_EQ(got.rlim_max, lim.rlim_max);
  EXPECT_EQ(b.stop(SIGTERM), 0);
}

// The same status 2 that parseOptions gives for an unknown option must come out as the exit status
// of the process.
TEST(Executable, BadOptionExitsWithUsage) {
  Binary b({"-nope"});
  EXPECT_EQ(b.wait(), 2);
}

}  // namespace
}  // namespace corvane::desktop
