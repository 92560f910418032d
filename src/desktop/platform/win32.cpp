// The Windows form of the platform layer: the registry, message boxes, Ctrl-C and the end
// of the session as Quit, the tray icon, and the console's window. The window is the
// system's Edge in its application mode (a window of its own without tabs or address bar),
// or the default browser when Edge is missing; the key reaches it in the address's
// fragment, since a browser we start runs no script of ours.
#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/log.h"
#include "common/wide.h"
#include "desktop/platform/platform.h"

namespace corvane::desktop::platform {

using common::narrow;
using common::widen;

namespace {

constexpr UINT kShowMessage = WM_APP + 1;   // showWindow from any thread
constexpr UINT kQuitSignal = WM_APP + 2;    // Ctrl-C and friends, wParam = the event
constexpr UINT kTrayMessage = WM_APP + 3;   // the notification area's callback
constexpr UINT kTrayId = 1;
constexpr wchar_t kWindowClass[] = L"CorvaneShell";

// Where a console event goes: always the event (the headless wait sleeps on it, and the
// loop looks at it when it starts), and the toolkit's window while its loop runs.
std::atomic<HWND> g_signalWindow{nullptr};
HANDLE g_quitEvent = nullptr;
std::atomic<DWORD> g_quitCause{0};

BOOL WINAPI consoleEvent(DWORD type) {
  g_quitCause = type;
  // The event first: a loop that starts between these two lines finds it set.
  if (g_quitEvent) SetEvent(g_quitEvent);
  if (HWND w = g_signalWindow.load()) PostMessageW(w, kQuitSignal, type, 0);
  // The console's closing, the log-off and the shutdown end the process once this returns:
  // keep the thread here, so the orderly shutdown on the main thread can finish first.
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
  return TRUE;
}

std::function<void()>& sessionEndHandler() {
  static std::function<void()> fn;
  return fn;
}

std::wstring regString(HKEY root, const std::wstring& key, const wchar_t* value) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) return {};
  DWORD type = 0, size = 0;
  std::wstring out;
  if (RegQueryValueExW(h, value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
    out.resize(size / sizeof(wchar_t) + 1);
    DWORD got = DWORD(out.size() * sizeof(wchar_t));
    if (RegQueryValueExW(h, value, nullptr, &type, reinterpret_cast<BYTE*>(out.data()), &got) == ERROR_SUCCESS)
      out.resize(wcsnlen(out.c_str(), got / sizeof(wchar_t)));
    else
      out.clear();
  }
  RegCloseKey(h);
  return out;
}

std::wstring envW(const wchar_t* name) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(name, buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

// The Edge executable: its registration under App Paths (the user's, then the machine's),
// then its usual places.
std::wstring findEdge() {
  const std::wstring appPath = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    std::wstring p = regString(root, appPath, nullptr);
    if (p.size() > 1 && p.front() == L'"' && p.back() == L'"') p = p.substr(1, p.size() - 2);
    if (!p.empty() && GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES) return p;
  }
  for (const wchar_t* var : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
    std::wstring base = envW(var);
    if (base.empty()) continue;
    std::wstring p = base + L"\\Microsoft\\Edge\\Application\\msedge.exe";
    if (GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES) return p;
  }
  return {};
}

// An icon of the wanted size from the ICO file's bytes (the image nearest in size).
HICON iconFromICO(const std::string& ico, int size) {
  if (ico.size() < 6) return nullptr;
  auto u16 = [&](size_t at) { return unsigned(uint8_t(ico[at])) | unsigned(uint8_t(ico[at + 1])) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  unsigned count = u16(4);
  size_t best = 0;
  int bestDiff = 1 << 30;
  for (unsigned i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
    int w = uint8_t(ico[6 + 16 * i]);
    if (w == 0) w = 256;
    int diff = w >= size ? w - size : 2 * (size - w);  // prefer shrinking to stretching
    if (diff < bestDiff) bestDiff = diff, best = 6 + 16 * i;
  }
  if (!best) return nullptr;
  unsigned bytes = u32(best + 8), offset = u32(best + 12);
  if (size_t(offset) + bytes > ico.size()) return nullptr;
  return CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(ico.data() + offset)), bytes, TRUE,
                                  0x00030000, size, size, LR_DEFAULTCOLOR);
}

class Win32Toolkit final : public Toolkit {
 public:
  static std::unique_ptr<Win32Toolkit> open() {
    auto tk = std::unique_ptr<Win32Toolkit>(new Win32Toolkit());
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Win32Toolkit::wndProc;
    wc.hInstance = inst;
    wc.lpszClassName = kWindowClass;
    RegisterClassExW(&wc);
    // A hidden top-level window: it receives the tray's clicks, the posted requests and
    // the session's end (which message-only windows never see).
    tk->hwnd_ = CreateWindowExW(0, kWindowClass, L"Corvane", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst, tk.get());
    if (!tk->hwnd_) return nullptr;
    tk->taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    return tk;
  }

  ~Win32Toolkit() override {
    quitTray();
    destroyWindow();
    if (trayIcon_) DestroyIcon(trayIcon_);
    if (windowIcon_) DestroyIcon(windowIcon_);
  }

  std::string browserName() const override { return "Edge"; }
  std::string windowRequirement() const override { return "需要 Microsoft Edge 或默认浏览器"; }
  bool runsStartScripts() const override { return false; }

  void messageBox(const std::string& title, const std::string& text) override {
    platform::messageBox(title, text);
  }

  void startTray(const std::string& ico, const std::string& tip, std::vector<TrayEntry> entries) override {
    entries_ = std::move(entries);
    trayTip_ = widen(tip);
    trayIcon_ = iconFromICO(ico, GetSystemMetrics(SM_CXSMICON));
    addTrayIcon();
  }

  void quitTray() override {
    if (!trayShown_) return;
    NOTIFYICONDATAW nid = trayData();
    Shell_NotifyIconW(NIM_DELETE, &nid);
    trayShown_ = false;
  }

  bool createWindow(const WindowOptions& options) override {
    options_ = options;
    edge_ = findEdge();
    return true;  // the browser is started by navigate; see there for its failure
  }

  void setWindowIcon(const std::string& path) override {
    if (!hwnd_) return;
    HANDLE icon = LoadImageW(nullptr, widen(path).c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE);
    if (!icon) return;
    if (windowIcon_) DestroyIcon(windowIcon_);
    windowIcon_ = HICON(icon);
    SendMessageW(hwnd_, WM_SETICON, ICON_BIG, LPARAM(icon));
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, LPARAM(icon));
  }

  void addStartScript(const std::string&) override {}

  void navigate(const std::string& url) override {
    url_ = url;
    openBrowser();
  }

  void runLoop(const std::function<void(int)>& onQuitSignal) override {
    onQuitSignal_ = onQuitSignal;
    g_signalWindow = hwnd_;
    // An event that came before the loop was ready is not lost.
    if (WaitForSingleObject(g_quitEvent, 0) == WAIT_OBJECT_0) PostMessageW(hwnd_, kQuitSignal, g_quitCause, 0);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    g_signalWindow = nullptr;
  }

  void showWindow() override {
    if (hwnd_) PostMessageW(hwnd_, kShowMessage, 0, 0);
  }

  void closeWindow() override {
    if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  }

  void destroyWindow() override {
    if (!hwnd_) return;
    if (g_signalWindow.load() == hwnd_) g_signalWindow = nullptr;
    DestroyWindow(hwnd_);
    hwnd_ = nullptr;
  }

 private:
  Win32Toolkit() = default;

  NOTIFYICONDATAW trayData() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kTrayId;
    return nid;
  }

  void addTrayIcon() {
    if (!hwnd_) return;
    NOTIFYICONDATAW nid = trayData();
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kTrayMessage;
    nid.hIcon = trayIcon_;
    wcsncpy(nid.szTip, trayTip_.c_str(), ARRAYSIZE(nid.szTip) - 1);
    trayShown_ = Shell_NotifyIconW(NIM_ADD, &nid);
    if (!trayShown_) common::logLine("[desktop] 托盘图标创建失败");
  }

  // The tray's menu at the cursor; the chosen entry runs here, on the window's thread.
  void showTrayMenu() {
    HMENU menu = CreatePopupMenu();
    for (size_t i = 0; i < entries_.size(); ++i)
      AppendMenuW(menu, MF_STRING, UINT_PTR(i + 1), widen(entries_[i].title).c_str());
    POINT pt;
    GetCursorPos(&pt);
    SetForegroundWindow(hwnd_);  // so that the menu closes when the user clicks elsewhere
    menuOpen_ = true;
    UINT chosen = UINT(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, pt.x, pt.y, 0, hwnd_, nullptr));
    menuOpen_ = false;
    hideMenuTip();
    DestroyMenu(menu);
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    if (chosen >= 1 && chosen <= entries_.size() && entries_[chosen - 1].onClick) entries_[chosen - 1].onClick();
  }

  // Windows' menus have no tool tips of their own: a tracking tool tip follows the entry
  // under the pointer while the menu is open.
  void showMenuTip(size_t entry) {
    if (!menuTip_) {
      menuTip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, 0,
                                 0, 0, 0, hwnd_, nullptr, GetModuleHandleW(nullptr), nullptr);
      if (!menuTip_) return;
      TOOLINFOW ti{};
      ti.cbSize = sizeof ti;
      ti.uFlags = TTF_TRACK | TTF_ABSOLUTE;
      ti.hwnd = hwnd_;
      ti.lpszText = const_cast<wchar_t*>(L"");
      SendMessageW(menuTip_, TTM_ADDTOOLW, 0, LPARAM(&ti));
    }
    std::wstring tip = widen(entries_[entry].tip);
    TOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    ti.hwnd = hwnd_;
    ti.lpszText = tip.data();
    SendMessageW(menuTip_, TTM_UPDATETIPTEXTW, 0, LPARAM(&ti));
    POINT pt;
    GetCursorPos(&pt);
    SendMessageW(menuTip_, TTM_TRACKPOSITION, 0, MAKELPARAM(pt.x + 16, pt.y + 16));
    SendMessageW(menuTip_, TTM_TRACKACTIVATE, TRUE, LPARAM(&ti));
  }

  void hideMenuTip() {
    if (!menuTip_) return;
    TOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    ti.hwnd = hwnd_;
    SendMessageW(menuTip_, TTM_TRACKACTIVATE, FALSE, LPARAM(&ti));
  }

  // Starts Edge in its application mode at 1280×820 in the middle of the work area, or
  // the default browser; tells the user the address when neither starts.
  void openBrowser() {
    if (url_.empty()) return;
    std::wstring url = widen(url_);
    if (!edge_.empty()) {
      RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
      SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
      int x = work.left + std::max(0, int(work.right - work.left - options_.width) / 2);
      int y = work.top + std::max(0, int(work.bottom - work.top - options_.height) / 2);
      std::wstring cmd = L"\"" + edge_ + L"\" --app=\"" + url + L"\" --window-size=" +
                         std::to_wstring(options_.width) + L"," + std::to_wstring(options_.height) +
                         L" --window-position=" + std::to_wstring(x) + L"," + std::to_wstring(y);
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (CreateProcessW(edge_.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return;
      }
      common::logf("[desktop] Edge 启动失败(%lu),改用默认浏览器", GetLastError());
    }
    auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc > 32) return;
    common::logf("[desktop] 无法打开浏览器(%lld)", (long long)rc);
    // Told on a thread of its own: the tray stays usable while the box is open.
    std::string text = "无法打开浏览器(" + windowRequirement() + ")。\n请手动用浏览器打开管理页:\n" + url_.substr(0, url_.find('#'));
    std::thread([text] { platform::messageBox("Corvane", text); }).detach();
  }

  // The console's window when one is open: a top-level window whose title is one of the
  // console's page titles ("Corvane · …").
  static HWND findConsoleWindow() {
    HWND found = nullptr;
    EnumWindows(
        [](HWND w, LPARAM out) -> BOOL {
          wchar_t title[128];
          int n = GetWindowTextW(w, title, 128);
          if (n >= 10 && wcsncmp(title, L"Corvane \u00b7 ", 10) == 0 && GetParent(w) == nullptr) {
            *reinterpret_cast<HWND*>(out) = w;
            return FALSE;
          }
          return TRUE;
        },
        LPARAM(&found));
    return found;
  }

  void bringBackOrOpen() {
    if (HWND w = findConsoleWindow()) {
      if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
      else ShowWindow(w, SW_SHOW);
      SetForegroundWindow(w);
      return;
    }
    openBrowser();
  }

  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case WM_CLOSE:
        // Only Quit closes the shell's window; the loop then ends.
        if (options_.quitting && options_.quitting->load()) DestroyWindow(hwnd_);
        return 0;
      case WM_DESTROY:
        quitTray();
        if (g_signalWindow.load() == hwnd_) g_signalWindow = nullptr;  // later events: the headless wait
        PostQuitMessage(0);
        return 0;
      case WM_NCDESTROY: {
        HWND w = hwnd_;
        hwnd_ = nullptr;  // gone: later calls do nothing
        return DefWindowProcW(w, msg, wp, lp);
      }
      case kShowMessage:
        bringBackOrOpen();
        return 0;
      case kQuitSignal:
        // Once only: the handler and the loop's start may both have posted it, and a Quit
        // already under way needs nothing more.
        if (onQuitSignal_ && !(options_.quitting && options_.quitting->load())) onQuitSignal_(int(wp));
        return 0;
      case kTrayMessage:
        switch (LOWORD(lp)) {
          case WM_LBUTTONUP:
          case WM_LBUTTONDBLCLK:
            if (!entries_.empty() && entries_[0].onClick) entries_[0].onClick();
            break;
          case WM_RBUTTONUP:
          case WM_CONTEXTMENU:
            showTrayMenu();
            break;
        }
        return 0;
      case WM_MENUSELECT:
        if (menuOpen_ && !(HIWORD(wp) & MF_POPUP) && LOWORD(wp) >= 1 && LOWORD(wp) <= entries_.size() &&
            HIWORD(wp) != 0xFFFF)
          showMenuTip(LOWORD(wp) - 1);
        else
          hideMenuTip();
        return 0;
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        // The process may be ended as soon as this returns: Quit and shut down here.
        if (wp) {
          common::logLine("[desktop] 会话结束,退出");
          if (onQuitSignal_) onQuitSignal_(int(CTRL_LOGOFF_EVENT));
          if (auto& fn = sessionEndHandler()) fn();
        }
        return 0;
    }
    if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
      // Explorer restarted: the icon must be added again.
      if (trayShown_ || trayIcon_) addTrayIcon();
      return 0;
    }
    return DefWindowProcW(hwnd_, msg, wp, lp);
  }

  static LRESULT CALLBACK wndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<Win32Toolkit*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
      SetWindowLongPtrW(w, GWLP_USERDATA, LONG_PTR(self));
      self->hwnd_ = w;
    }
    auto* self = reinterpret_cast<Win32Toolkit*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    if (!self || self->hwnd_ != w) return DefWindowProcW(w, msg, wp, lp);
    return self->handle(msg, wp, lp);
  }

  HWND hwnd_ = nullptr;
  HWND menuTip_ = nullptr;
  UINT taskbarCreated_ = 0;
  std::vector<TrayEntry> entries_;
  std::wstring trayTip_;
  HICON trayIcon_ = nullptr;
  HICON windowIcon_ = nullptr;
  bool trayShown_ = false;
  bool menuOpen_ = false;
  WindowOptions options_;
  std::wstring edge_;
  std::string url_;
  std::function<void(int)> onQuitSignal_;
};

}  // namespace

std::string readRegistryString(const std::string& key, const std::string& value) {
  return narrow(regString(HKEY_CURRENT_USER, widen(key), widen(value).c_str()));
}

void initProcess() {
  g_quitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(consoleEvent, TRUE);
  // A console program: started from a command prompt it writes its lines there and Ctrl-C
  // quits it. Started from the desktop, the console was made for it alone and would only
  // stand beside the window: it is let go.
  DWORD attached[2];
  if (GetConsoleWindow() && GetConsoleProcessList(attached, 2) == 1) FreeConsole();
  SetConsoleOutputCP(CP_UTF8);
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&icc);
}

std::vector<std::string> commandLineArgs(int, char**) {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; argv && i < n; ++i) out.push_back(narrow(argv[i]));
  if (argv) LocalFree(argv);
  return out;
}

std::string executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

// Windows has no per-process limit on sockets to raise.
void raiseOpenFileLimit() {}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::wstring dir(buf, n);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return narrow(dir);
}

void messageBox(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_ICONERROR | MB_OK);
}

void waitForQuitSignal() {
  WaitForSingleObject(g_quitEvent, INFINITE);
  common::logf("[desktop] 收到信号 %lu,退出", (unsigned long)g_quitCause.load());
}

void onSessionEnd(std::function<void()> finish) { sessionEndHandler() = std::move(finish); }

std::unique_ptr<Toolkit> openToolkit(const std::string&) {
  auto tk = Win32Toolkit::open();
  if (!tk) common::logLine("[desktop] 无法创建窗口,以无窗口方式运行");
  return tk;
}

}  // namespace corvane::desktop::platform
