/*
 * Runs the desktop side of a start: the tray first, then the window, then an event loop that holds
 * the calling thread until it ends. The access key is read from the configuration file just before
 * the first navigation and travels either in a start script or in the address fragment, not in
 * both. The tray entry and a signal both leave through quit().
 */
#include "desktop/shell.h"

#include <cctype>
#include <cstring>

#include "common/json.h"
#include "common/log.h"
#include "config/config.h"
#include "desktop/icon.h"

namespace corvane::desktop {

std::string accessKeyScript(const std::string& key, const std::string& addr) {
  if (key.empty()) return {};
  // JSON string literals are valid script strings with every special character escaped.
  std::string script = "if(location.origin===new URL(";
  common::appendJSONString(script, addr);
  script += ").origin){try{localStorage.setItem(\"relayKey\",";
  common::appendJSONString(script, key);
  // setItem throws where local storage is not available; the catch lets the page carry on without
  // the key.
  script += ");}catch(e){}}";
  return script;
}

std::string accessKeyFragment(const std::string& key) {
  if (key.empty()) return {};
  static const char digits[] = "0123456789ABCDEF";
  std::string out = "#relayKey=";
  for (unsigned char c : key) {
    if (std::isalnum(c) || std::strchr("-_.!~*'()", c)) {
      out += char(c);
    } else {
      // High half first: '/' is 0x2F and becomes %2F. Taking c as unsigned keeps bytes from 0x80
      // up from giving a negative index.
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string injectAccessKey(const AppState& st, platform::Toolkit& tk) {
  auto doc = config::Load(st.cfgPath);
  // A file that cannot be read counts as one without a key, so the window still opens.
  std::string key = doc ? doc->AccessKey : std::string();
  if (key.empty()) return {};
  if (!tk.runsStartScripts()) return accessKeyFragment(key);
  tk.addStartScript(accessKeyScript(key, st.addr));
  return {};
}

namespace {

// Quit from the tray or by a signal: the window closes for real and the event loop ends.
void quit(AppState& st, platform::Toolkit& tk) {
  // createWindow() was given the address of this flag, so it has to be true before the close is
  // asked for.
  st.quitting = true;
  tk.quitTray();
  tk.closeWindow();
}

}  // namespace

void runWindowAndTray(AppState& st, platform::Toolkit& tk) {
  const std::string ico = makeTrayICO();
  tk.startTray(ico, "Corvane · 本地模型中转",
               {
                   {"打开主界面", "显示客户端窗口", [&tk] { tk.showWindow(); }},
                   {"退出", "停止本进程服务并退出",
                    [&st, &tk] {
                      common::logLine("[desktop] 托盘退出被点击");
                      quit(st, tk);
                    }},
               });
  if (!tk.createWindow({kWindowTitle, kWindowWidth, kWindowHeight, &st.quitting})) {
    common::logf("[desktop] %s 创建失败", tk.browserName().c_str());
    tk.messageBox("Corvane", "无法创建内嵌窗口(" + tk.windowRequirement() + ")。\n请改用浏览器打开管理页:\n" + st.addr);
    tk.quitTray();
    return;
  }
  if (auto path = writeTempIcon(ico)) tk.setWindowIcon(path.value());
  // Has to come before navigate(): the start script must be registered when the first page loads,
  // and the fragment is part of that page's address.
  std::string fragment = injectAccessKey(st, tk);
  tk.navigate(st.addr + "/" + fragment);
  common::logf("[desktop] 打开客户端窗口: %s", st.addr.c_str());
  tk.runLoop([&st, &tk](int sig) {
    common::logf("[desktop] 收到信号 %d,退出", sig);
    quit(st, tk);
  });
  common::logLine("[desktop] 窗口已关闭,退出");
  tk.destroyWindow();
  tk.quitTray();
}

}  // namespace corvane::desktop
