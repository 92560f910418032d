// The window and the tray of the real executable on a virtual display (Xvfb). The tray is
// driven the way a desktop's tray host drives it: this test owns the StatusNotifierWatcher
// name on a private session bus, so the program's indicator registers with it, and the
// menu entries are read and clicked over the bus (com.canonical.dbusmenu).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <sstream>

#include "common/fileio.h"
#include "common/json.h"
#include "desktop/window_support.h"
#include "support/http_client.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kTitle[] = "Corvane · 本地模型中转客户端";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The lines appear in the log in this order.
void expectInOrder(const std::string& log, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const auto& line : lines) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing after position " << at << ": " << line << "\n" << log;
    at = found + line.size();
  }
}

std::string artifact(const std::string& name) {
  common::makeDirs(CORVANE_ARTIFACT_DIR);
  return std::string(CORVANE_ARTIFACT_DIR) + "/" + name;
}

class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new VirtualDisplay();
    tray_ = new TrayHost();
  }
  static void TearDownTestSuite() {
    delete tray_;
    delete display_;
  }

  // The environment of a desktop session on our display and bus, with the program's
  // files (browser storage, temporary icon) inside `dir`.
  static std::map<std::string, std::string> session(const std::string& dir) {
    common::makeDirs(dir + "/cache");  // Mesa keeps its shader cache there
    // In sanitizer builds: LeakSanitizer's scan at exit crashes in a process that runs
    // WebKit's JavaScript engine, and the toolkit's libraries keep caches they never free.
    // Memory errors are still caught here; the headless tests check the gateway for leaks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"},
            {"DISPLAY", display_->name()},
            {"DBUS_SESSION_BUS_ADDRESS", tray_->address()},
            {"NO_AT_BRIDGE", "1"},
            {"GSETTINGS_BACKEND", "memory"},
            {"TMPDIR", dir},
            {"XDG_DATA_HOME", dir + "/share"},
            {"XDG_CACHE_HOME", dir + "/cache"},
            {"XDG_CONFIG_HOME", dir + "/config"}};
  }

  // The window of process `pid`, once it is on the screen.
  static bool shownWindowOf(pid_t pid, VirtualDisplay::Window& out, std::chrono::milliseconds limit = 60s,
                            const std::string& title = kTitle) {
    return waitFor(
        [&] {
          for (const auto& w : display_->windows(title))
            if (w.pid == pid && display_->viewable(w.id)) return out = w, true;
          return false;
        },
        limit, 5ms);
  }

  // Waits until the page has been drawn into the window (a blank view has one colour).
  static bool consoleDrawn(XWindow w, std::chrono::milliseconds limit = 60s) {
    return waitFor([&] { return display_->colourCount(w) > 20; }, limit, 50ms);
  }

  // A screenshot once the console has filled in what it fetches (the picture stays the
  // same for a second), or as it is after 20 seconds.
  static bool screenshotWhenSettled(XWindow w, const std::string& name) {
    size_t last = 0;
    waitFor(
        [&] {
          size_t now = display_->contentHash(w);
          bool same = now != 0 && now == last;
          last = now;
          return same;
        },
        20s, 1s);
    return display_->screenshot(w, artifact(name));
  }

  static std::string writeConfig(const TempDir& dir, const std::string& members) {
    std::string path = dir.file("config.json");
    EXPECT_FALSE(common::writeFileAtomic(path, "{" + members + "}", 0600));
    return path;
  }

  static VirtualDisplay* display_;
  static TrayHost* tray_;
};

VirtualDisplay* Window::display_ = nullptr;
TrayHost* Window::tray_ = nullptr;

TEST_F(Window, ShowsConsoleHidesOnCloseAndQuitsFromTray) {
  TempDir dir;
  int port = freePort();
  // With an access key: the console in the window has it from the first page on (the
  // screenshot shows the overview's figures, not the console's error box).
  writeConfig(dir, "\"port\": " + std::to_string(port) + ", \"auto_fetch_models\": false, \"access_key\": \"sk-window\"");
  Program p({"-data-dir", dir.path()}, session(dir.path()));
  ASSERT_EQ(portOf(p.firstLine()), port);
  std::string status = "http://127.0.0.1:" + std::to_string(port) + "/api/status";

  VirtualDisplay::Window w;
  ASSERT_TRUE(shownWindowOf(p.pid(), w));
  auto g = display_->geometry(w.id);
  EXPECT_EQ(g.width, 1280);
  EXPECT_EQ(g.height, 820);
  EXPECT_EQ(g.x, (1600 - 1280) / 2);  // centred on the 1600x1000 screen
  EXPECT_EQ(g.y, (1000 - 820) / 2);
  ASSERT_TRUE(consoleDrawn(w.id));
  EXPECT_TRUE(screenshotWhenSettled(w.id, "desktop-window.png"));
  // No browser context menu pops up on a right click.
  size_t onScreen = display_->viewableCount();
  display_->rightClick(w.id, 400, 400);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(display_->viewableCount(), onScreen);

  // The window carries the generated icon: blue centre, white ring, transparent corner.
  auto icons = display_->icons(w.id);
  ASSERT_TRUE(icons.count(32)) << "no 32-pixel window icon";
  const auto& icon = icons[32];
  EXPECT_EQ(icon[16 * 32 + 16] & 0xffffffff, 0xff125fc8u);
  EXPECT_EQ(icon[10 * 32 + 16] & 0xffffffff, 0xffffffffu);
  EXPECT_EQ(icon[0] & 0xff000000, 0u);

  // The tray item: title, icon file and the two entries.
  TrayHost::Item item;
  ASSERT_TRUE(tray_->itemOf(p.pid(), item, 20s));
  EXPECT_EQ(tray_->property(item, "Title"), "Corvane · 本地模型中转");
  std::string iconFile = tray_->property(item, "IconThemePath") + "/" + tray_->property(item, "IconName") + ".png";
  EXPECT_EQ(pngSize(iconFile), std::make_pair(32, 32)) << iconFile;
  EXPECT_EQ(tray_->menuLabels(item), (std::vector<std::string>{"打开主界面", "退出"}));

  // The close box hides the window; the gateway keeps serving.
  display_->clickCloseBox(w.id);
  EXPECT_TRUE(waitFor([&] { return !display_->viewable(w.id); }, 30s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p.running());
  EXPECT_EQ(httpRequest("GET", status, "", {"x-api-key: sk-window"}).status, 200);
  EXPECT_EQ(display_->windows(kTitle).size(), 1u);  // hidden, not destroyed

  // "打开主界面" brings it back.
  ASSERT_TRUE(tray_->click(item, "打开主界面"));
  EXPECT_TRUE(waitFor([&] { return display_->viewable(w.id); }, 30s));

  // "退出" closes the window for real and stops the gateway in order.
  ASSERT_TRUE(tray_->click(item, "退出"));
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(httpRequest("GET", status, "", {}, 2000).error, "");
  std::string log = common::readFile(dir.file("corvane.log")).value();
  expectInOrder(log, {"[desktop] 已在 " + std::to_string(port) + " 启动中转服务",
                      "[desktop] 打开客户端窗口: http://127.0.0.1:" + std::to_string(port),
                      "[desktop] 托盘退出被点击", "[desktop] 窗口已关闭,退出", "[desktop] 本进程服务已停止"});
}

TEST_F(Window, SecondStartShowsTheRunningConsoleAndQuitLeavesItRunning) {
  TempDir dir;
  int port = freePort();
  writeConfig(dir, "\"port\": " + std::to_string(port) + ", \"auto_fetch_models\": false");
  std::string address = "http://127.0.0.1:" + std::to_string(port);
  Program first({"-data-dir", dir.path()}, session(dir.path()));
  ASSERT_EQ(portOf(first.firstLine()), port);
  VirtualDisplay::Window w1;
  ASSERT_TRUE(shownWindowOf(first.pid(), w1));

  Program second({"-data-dir", dir.path()}, session(dir.path()));
  EXPECT_EQ(second.firstLine(), "Corvane 已在运行: " + address + "/");
  VirtualDisplay::Window w2;
  ASSERT_TRUE(shownWindowOf(second.pid(), w2));
  ASSERT_TRUE(consoleDrawn(w2.id));
  EXPECT_TRUE(screenshotWhenSettled(w2.id, "desktop-window-second-start.png"));

  std::string log = common::readFile(dir.file("corvane.log")).value();
  EXPECT_EQ(count(log, "启动中转服务"), 1u) << log;  // no second gateway
  EXPECT_EQ(count(log, "[desktop] " + std::to_string(port) + " 端口已有本服务在运行,直连该实例"), 1u) << log;
  EXPECT_EQ(count(log, "[desktop] 打开客户端窗口: " + address), 2u) << log;

  // Quit in the second instance leaves the first one, its gateway and its window, running.
  TrayHost::Item item;
  ASSERT_TRUE(tray_->itemOf(second.pid(), item, 20s));
  ASSERT_TRUE(tray_->click(item, "退出"));
  EXPECT_EQ(second.wait(), 0);
  EXPECT_TRUE(first.running());
  EXPECT_EQ(httpRequest("GET", address + "/api/status").status, 200);
  EXPECT_TRUE(display_->viewable(w1.id));
  log = common::readFile(dir.file("corvane.log")).value();
  EXPECT_EQ(count(log, "[desktop] 本进程服务已停止"), 0u) << log;

  // SIGTERM quits the window form as the tray does, also while the window is hidden.
  display_->clickCloseBox(w1.id);
  EXPECT_TRUE(waitFor([&] { return !display_->viewable(w1.id); }, 30s));
  EXPECT_EQ(first.stop(SIGTERM), 0);
  log = common::readFile(dir.file("corvane.log")).value();
  expectInOrder(log, {"[desktop] 收到信号 15,退出", "[desktop] 窗口已关闭,退出", "[desktop] 本进程服务已停止"});
  EXPECT_EQ(count(log, "[desktop] 本进程服务已停止"), 1u);
}

// A stand-in for a running instance (its start page carries the product name), and the
// pages it serves: each reports the access key it finds in local storage.
class PageServer {
 public:
  explicit PageServer(std::string page) : page_(std::move(page)) {
    fd_ = listenOnFreePort(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, size_t(n));
        }
        std::string target = head.substr(0, head.find("\r\n"));
        std::string path = target.size() > 4 ? target.substr(target.find(' ') + 1) : "";
        path = path.substr(0, path.find(' '));
        {
          std::lock_guard lock(mu_);
          paths_.push_back(path);
        }
        std::string body = path == "/" ? page_ : "";
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~PageServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The decoded "key" of the first request for /seen, if one came.
  bool seenKey(std::string& out) {
    std::lock_guard lock(mu_);
    for (const auto& p : paths_) {
      if (p.rfind("/seen?key=", 0) != 0) continue;
      out = decode(p.substr(10));
      return true;
    }
    return false;
  }

 private:
  static std::string decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  std::string page_;
  int fd_;
  int port_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

std::string reportingPage(const std::string& then) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Corvane</title></head><body>"
         "<h1>console</h1><script>"
         "fetch('/seen?key='+encodeURIComponent(String(localStorage.getItem('relayKey'))))" +
         (then.empty() ? std::string() : ".then(()=>{location.href='" + then + "/';})") + ";</script></body></html>";
}

TEST_F(Window, AccessKeyReachesTheConsoleOnlyAndJoinedQuitStopsNothing) {
  TempDir dir;
  PageServer elsewhere(reportingPage(""));
  PageServer instance(reportingPage(elsewhere.origin()));
  // Quotes, backslashes, a closing script tag, a line separator and Chinese: all must
  // reach the page unchanged.
  const std::string key = "k\"e\\y</script>\xe2\x80\xa8密钥'";
  std::string keyJSON;
  common::appendJSONString(keyJSON, key);
  writeConfig(dir, "\"port\": " + std::to_string(instance.port()) + ", \"access_key\": " + keyJSON);

  Program p({"-data-dir", dir.path()}, session(dir.path()));
  EXPECT_EQ(p.firstLine(), "Corvane 已在运行: " + instance.origin() + "/");
  std::string seen;
  ASSERT_TRUE(waitFor([&] { return instance.seenKey(seen); }, 30s));
  EXPECT_EQ(seen, key);
  // Another site shown in the same window does not get the key.
  ASSERT_TRUE(waitFor([&] { return elsewhere.seenKey(seen); }, 30s));
  EXPECT_EQ(seen, "null");

  EXPECT_EQ(p.stop(SIGTERM), 0);
  std::string log = common::readFile(dir.file("corvane.log")).value();
  expectInOrder(log, {"端口已有本服务在运行,直连该实例", "[desktop] 打开客户端窗口: " + instance.origin(),
                      "[desktop] 窗口已关闭,退出"});
  EXPECT_EQ(count(log, "[desktop] 本进程服务已停止"), 0u);
}

TEST_F(Window, StartFailureIsShownInADialog) {
  // 41 ports from the configured one, each bound by another program (not listening, so
  // nothing answers the probe and the gateway cannot listen there).
  std::vector<int> held;
  int base = 0;
  // The runs start below the system's ephemeral range (32768 up), where the connections of
  // earlier tests leave no ports waiting to close.
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 100 && held.size() < 41; ++attempt) {
    for (int fd : held) ::close(fd);
    held.clear();
    base = std::uniform_int_distribution<int>(20000, 32000)(random);
    for (int p = base; p <= base + 40; ++p) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(uint16_t(p));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        break;
      }
      held.push_back(fd);
    }
  }
  ASSERT_EQ(held.size(), 41u);

  TempDir dir;
  writeConfig(dir, "\"port\": " + std::to_string(base));
  Program p({"-data-dir", dir.path()}, session(dir.path()));
  VirtualDisplay::Window dialog;
  ASSERT_TRUE(shownWindowOf(p.pid(), dialog, 30s, "Corvane 启动失败"));
  EXPECT_TRUE(waitFor([&] { return display_->colourCount(dialog.id) > 20; }, 30s));
  EXPECT_TRUE(display_->screenshot(dialog.id, artifact("desktop-start-failure.png")));
  EXPECT_TRUE(p.running());  // until the user dismisses the message
  display_->clickCloseBox(dialog.id);
  EXPECT_EQ(p.wait(), 0);
  for (int fd : held) ::close(fd);
  std::string log = common::readFile(dir.file("corvane.log")).value();
  EXPECT_NE(log.find("[desktop] 服务准备失败: 在 " + std::to_string(base) + "~" + std::to_string(base + 40) +
                     " 之间找不到可用端口"),
            std::string::npos)
      << log;
}

TEST_F(Window, UnreachableDisplayRunsHeadless) {
  TempDir dir;
  int port = freePort();
  writeConfig(dir, "\"port\": " + std::to_string(port));
  auto env = session(dir.path());
  env["DISPLAY"] = ":no-such-display";
  Program p({"-data-dir", dir.path()}, env);
  EXPECT_EQ(p.firstLine(), "Corvane 管理台: http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(httpRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/status").status, 200);
  EXPECT_EQ(p.stop(SIGTERM), 0);
  std::string log = common::readFile(dir.file("corvane.log")).value();
  EXPECT_NE(log.find("[desktop] 无法连接显示器,以无窗口方式运行"), std::string::npos);
  EXPECT_EQ(log.find("打开客户端窗口"), std::string::npos);
}

// User and system processor time of a process so far.
long long cpuMilliseconds(pid_t pid) {
  auto stat = common::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  // Fields after the command name (which may hold blanks) start after the last ')'.
  std::istringstream in(stat->substr(stat->rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

// Start-up to a shown window and to the drawn console, for a first start (empty caches:
// Mesa's compiled shaders, the browser's data) and for the start after it. Repeat it to
// measure, e.g.
//   build/tests/corvane_desktop_tests --gtest_filter=Window.StartUpTime --gtest_repeat=10
TEST_F(Window, StartUpTime) {
  TempDir dir;
  int port = freePort();
  writeConfig(dir, "\"port\": " + std::to_string(port) + ", \"auto_fetch_models\": false");
  auto ms = [](auto d) { return (long long)std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  for (const char* start : {"first", "next"}) {
    auto t0 = Clock::now();
    Program p({"-data-dir", dir.path()}, session(dir.path()));
    VirtualDisplay::Window w;
    ASSERT_TRUE(shownWindowOf(p.pid(), w));
    auto shown = Clock::now() - t0;
    // On a busy machine the wall time mostly measures the wait for a core; the processor
    // time the program used until then is what it would take on an idle one.
    long long cpu = cpuMilliseconds(p.pid());
    ASSERT_TRUE(consoleDrawn(w.id));
    auto drawn = Clock::now() - t0;
    std::printf("%s start: window shown after %lld ms (%lld ms of processor time), console drawn after %lld ms\n",
                start, ms(shown), cpu, ms(drawn));
    RecordProperty(std::string(start) + "_shown_ms", std::to_string(ms(shown)));
    RecordProperty(std::string(start) + "_drawn_ms", std::to_string(ms(drawn)));
    // Well under a second on an idle machine. The bound is on the program's own processor
    // time, which a busy machine does not stretch the way it stretches the wall time.
    EXPECT_LT(cpu, 10'000);
    EXPECT_EQ(p.stop(SIGTERM), 0);
  }
}

}  // namespace
}  // namespace corvane::testing
