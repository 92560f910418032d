// The window-and-tray sequence against a recording toolkit: what is made in which order,
// what the tray entries and the quit signals do, the message when the window cannot be
// made, and the script that hands the access key to the console.
#include "desktop/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/fileio.h"
#include "common/json.h"
#include "common/log.h"
#include "desktop/icon.h"
#include "support/http_client.h"

namespace corvane::desktop {
namespace {

using testing::TempDir;

class RecordingToolkit : public platform::Toolkit {
 public:
  std::vector<std::string> calls;
  bool windowCanBeMade = true;
  // What the user does while the event loop runs.
  std::function<void(RecordingToolkit&)> whileRunning;
  std::string trayIco, trayTip, iconPath, script;
  std::vector<platform::TrayEntry> entries;
  platform::WindowOptions options;
  std::function<void(int)> onQuitSignal;
  // False plays a browser that is started, not embedded.
  bool startScripts = true;

  bool runsStartScripts() const override { return startScripts; }
  std::string browserName() const override { return "FakeView"; }
  std::string windowRequirement() const override { return "需要 FakeView"; }
  void messageBox(const std::string& title, const std::string& text) override {
    calls.push_back("messageBox " + title + ": " + text);
  }
  void startTray(const std::string& ico, const std::string& tip, std::vector<platform::TrayEntry> e) override {
    calls.push_back("startTray");
    trayIco = ico;
    trayTip = tip;
    entries = std::move(e);
  }
  void quitTray() override { calls.push_back("quitTray"); }
  bool createWindow(const platform::WindowOptions& o) override {
    calls.push_back("createWindow");
    options = o;
    return windowCanBeMade;
  }
  void setWindowIcon(const std::string& path) override {
    calls.push_back("setWindowIcon");
    iconPath = path;
  }
  void addStartScript(const std::string& s) override {
    calls.push_back("addStartScript");
    script = s;
  }
  void navigate(const std::string& url) override { calls.push_back("navigate " + url); }
  void runLoop(const std::function<void(int)>& onSignal) override {
    calls.push_back("runLoop");
    onQuitSignal = onSignal;
    if (whileRunning) whileRunning(*this);
  }
  void showWindow() override { calls.push_back("showWindow"); }
  void closeWindow() override { calls.push_back(options.quitting->load() ? "closeWindow for real" : "closeWindow"); }
  void destroyWindow() override { calls.push_back("destroyWindow"); }
};

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    logFile_ = std::fopen(tmp_.file("log").c_str(), "w+");
    common::setLogStream(logFile_);
    st_.addr = "http://127.0.0.1:8787";
    st_.cfgPath = tmp_.file("config.json");
  }
  void TearDown() override {
    common::setLogStream(nullptr);
    std::fclose(logFile_);
    ::unsetenv("TMPDIR");
  }
  std::string log() {
    std::fflush(logFile_);
    return common::readFile(tmp_.file("log")).value();
  }

  TempDir tmp_;
  std::FILE* logFile_ = nullptr;
  AppState st_;
  RecordingToolkit tk_;
};

using Calls = std::vector<std::string>;

TEST_F(Shell, TrayOpensTheWindowAndQuitClosesItForReal) {
  tk_.whileRunning = [](RecordingToolkit& tk) {
    tk.entries[0].onClick();
    tk.entries[1].onClick();
  };
  runWindowAndTray(st_, tk_);
  EXPECT_EQ(tk_.calls, (Calls{"startTray", "createWindow", "setWindowIcon", "navigate http://127.0.0.1:8787/",
                              "runLoop", "showWindow", "quitTray", "closeWindow for real", "destroyWindow",
                              "quitTray"}));
  EXPECT_TRUE(st_.quitting);

  EXPECT_EQ(tk_.trayTip, "Corvane · 本地模型中转");
  ASSERT_EQ(tk_.entries.size(), 2u);
  EXPECT_EQ(tk_.entries[0].title, "打开主界面");
  EXPECT_EQ(tk_.entries[0].tip, "显示客户端窗口");
  EXPECT_EQ(tk_.entries[1].title, "退出");
  EXPECT_EQ(tk_.entries[1].tip, "停止本进程服务并退出");
  EXPECT_EQ(tk_.options.title, "Corvane · 本地模型中转客户端");
  EXPECT_EQ(tk_.options.width, 1280);
  EXPECT_EQ(tk_.options.height, 820);
  // Tray and window carry the generated icon; the window's comes from the temporary copy.
  EXPECT_EQ(tk_.trayIco, makeTrayICO());
  EXPECT_EQ(tk_.iconPath, tmp_.file("corvane-tray.ico"));
  EXPECT_EQ(common::readFile(tk_.iconPath).value(), makeTrayICO());

  std::string text = log();
  size_t open = text.find("[desktop] 打开客户端窗口: http://127.0.0.1:8787\n");
  size_t clicked = text.find("[desktop] 托盘退出被点击");
  size_t closed = text.find("[desktop] 窗口已关闭,退出");
  ASSERT_NE(open, std::string::npos) << text;
  EXPECT_GT(clicked, open);
  EXPECT_GT(closed, clicked);
  EXPECT_NE(closed, std::string::npos);
}

TEST_F(Shell, QuitSignalQuitsLikeTheTray) {
  tk_.whileRunning = [](RecordingToolkit& tk) { tk.onQuitSignal(15); };
  runWindowAndTray(st_, tk_);
  EXPECT_EQ(tk_.calls, (Calls{"startTray", "createWindow", "setWindowIcon", "navigate http://127.0.0.1:8787/",
                              "runLoop", "quitTray", "closeWindow for real", "destroyWindow", "quitTray"}));
  EXPECT_NE(log().find("[desktop] 收到信号 15,退出"), std::string::npos);
}

TEST_F(Shell, WindowThatCannotBeMadeNamesTheAddress) {
  tk_.windowCanBeMade = false;
  runWindowAndTray(st_, tk_);
  EXPECT_EQ(tk_.calls, (Calls{"startTray", "createWindow",
                              "messageBox Corvane: 无法创建内嵌窗口(需要 FakeView)。\n请改用浏览器打开管理页:\n"
                              "http://127.0.0.1:8787",
                              "quitTray"}));
  EXPECT_NE(log().find("[desktop] FakeView 创建失败"), std::string::npos);
}

TEST(AccessKeyScript, StoresTheKeyOnTheGatewaysPagesOnly) {
  EXPECT_EQ(accessKeyScript("", "http://127.0.0.1:8787"), "");
  EXPECT_EQ(accessKeyScript("sk-1", "http://127.0.0.1:8787"),
            "if(location.origin===new URL(\"http://127.0.0.1:8787\").origin)"
            "{try{localStorage.setItem(\"relayKey\",\"sk-1\");}catch(e){}}");
  // Every character that could end the string or the script is escaped; the literal reads
  // back as the key.
  const std::string key = "a\"b\\c</script>\n\xe2\x80\xa8'd";
  std::string script = accessKeyScript(key, "http://127.0.0.1:8787");
  size_t from = script.find("\"relayKey\",") + 11, to = script.rfind(");}catch");
  std::string literal = script.substr(from, to - from);
  EXPECT_EQ(literal, "\"a\\\"b\\\\c\\u003c/script\\u003e\\n\\u2028'd\"");
  EXPECT_EQ(common::parseJSON(literal).value().as_string(), key);
}

TEST_F(Shell, AccessKeyIsReadFromTheConfigurationFile) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    bool script;
  } cases[] = {
      {"no file", nullptr, false},
      {"no key", "{\"access_key\": \"\"}", false},
      {"key", "{\"access_key\": \"sk-9\"}", true},
      {"broken file", "{\"access_key\": ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(st_.cfgPath.c_str());
    if (c.file) {
      ASSERT_FALSE(common::writeFileAtomic(st_.cfgPath, c.file, 0600));
    }
    RecordingToolkit tk;
    injectAccessKey(st_, tk);
    EXPECT_EQ(!tk.script.empty(), c.script);
    if (c.script) {
      EXPECT_EQ(tk.script, accessKeyScript("sk-9", st_.addr));
    }
  }
  // The running window registers it before it loads the first page.
  ASSERT_FALSE(common::writeFileAtomic(st_.cfgPath, "{\"access_key\": \"sk-9\"}", 0600));
  runWindowAndTray(st_, tk_);
  EXPECT_EQ(tk_.calls[3], "addStartScript");
  EXPECT_EQ(tk_.calls[4], "navigate http://127.0.0.1:8787/");
}

TEST(AccessKeyFragment, EscapesAllButTheUnreservedCharacters) {
  EXPECT_EQ(accessKeyFragment(""), "");
  EXPECT_EQ(accessKeyFragment("sk-A_b.9~*'()!"), "#relayKey=sk-A_b.9~*'()!");
  // The same key as in the console script's test, which decodes it.
  EXPECT_EQ(accessKeyFragment("a\"b\\c#d&e f\xe5\xaf\x86"), "#relayKey=a%22b%5Cc%23d%26e%20f%E5%AF%86");
}

TEST_F(Shell, AStartedBrowserGetsTheKeyInTheFirstAddressOnly) {
  ASSERT_FALSE(common::writeFileAtomic(st_.cfgPath, "{\"access_key\": \"sk 9\"}", 0600));
  tk_.startScripts = false;
  runWindowAndTray(st_, tk_);
  EXPECT_EQ(tk_.script, "");
  EXPECT_EQ(tk_.calls[3], "navigate http://127.0.0.1:8787/#relayKey=sk%209");
  // Without a key the address is the plain one.
  ASSERT_FALSE(common::writeFileAtomic(st_.cfgPath, "{}", 0600));
  RecordingToolkit tk;
  tk.startScripts = false;
  runWindowAndTray(st_, tk);
  EXPECT_EQ(tk.calls[3], "navigate http://127.0.0.1:8787/");
}

}  // namespace
}  // namespace corvane::desktop
