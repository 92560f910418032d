/*
 * Takes the process from its arguments to a running gateway and back down. runMain() settles the
 * paths, opens the log and lets prepareServer() walk the ports, where it either joins an instance
 * that already answers or binds a port and builds the application on it. AppState carries the
 * outcome, and its mode decides whether shutdownOwn() is called at the end. Our own server runs in
 * a separate thread while the main thread sits in the window's loop or waits for a signal.
 */
#include "desktop/startup.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>

#include "common/fileio.h"
#include "common/log.h"
#include "common/strings.h"
#include "config/config.h"
#include "desktop/appdir.h"
#include "desktop/platform/platform.h"
#include "desktop/shell.h"
#include "webui/webui.h"

namespace corvane::desktop {

namespace {

const char kDataDirHelp[] = "数据/日志目录(默认:环境变量 CORVANE_DATA_DIR → 注册表 DataDir → 程序目录)";
const char kConfigHelp[] = "配置文件路径(默认 <数据目录>/config.json)";

void printUsage() {
  std::fprintf(stderr, "Usage of corvane:\n  -config string\n    \t%s\n  -data-dir string\n    \t%s\n", kConfigHelp,
               kDataDirHelp);
}

std::string executableDir() {
  std::string path = platform::executablePath();
  return common::dirName(path.empty() ? "." : path);
}

// The document used for one run when config.json cannot be read; it is not normalised
// and never written at start-up.
config::Config fallbackDocument() {
  config::Config doc;
  doc.Port = 8787;
  doc.AccessKey.clear();
  doc.MaxBody = 33554432;
  doc.Channels.clear();
  doc.Privacy = config::Privacy{};
  doc.Verify = config::Verify{};
  doc.Resources.clear();
  doc.AutoFetchModels = true;
  doc.AutoFetchMinutes = 0;
  doc.LogDetailPersist = true;
  doc.LogDetailKeep = 100;
  return doc;
}

// Returning 0 for a chunk that is not empty makes libcurl end the transfer with CURLE_WRITE_ERROR,
// which probeOurPage() accepts. A first chunk of 1400 bytes leaves 512 in the string, so the name
// looked for has to stand that early in the page.
size_t probeWrite(char* data, size_t size, size_t nmemb, void* userp) {
  auto* out = static_cast<std::string*>(userp);
  size_t n = size * nmemb;
  // One read of at most 512 bytes, then the transfer stops.
  out->append(data, std::min<size_t>(n, 512));
  return 0;
}

}  // namespace

int parseOptions(const std::vector<std::string>& args, Options& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends the options
    if (a == "--") break;
    // One dash or two are equal: -config=x and --config=x both leave config=x. A third dash or a
    // missing name, as in ---x or -=x, is refused below.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      std::fprintf(stderr, "bad flag syntax: %s\n", a.c_str());
      printUsage();
      return 2;
    }
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      // An empty value still counts as given, so -config= does not swallow the next argument;
      // runMain() then falls back to the default path.
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      printUsage();
      return 0;
    }
    std::string* target = name == "data-dir" ? &out.dataDir : name == "config" ? &out.config : nullptr;
    if (!target) {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
      printUsage();
      return 2;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "flag needs an argument: -%s\n", name.c_str());
        printUsage();
        return 2;
      }
      // The next argument is taken whatever it looks like: -config -data-dir makes "-data-dir" the
      // configuration path.
      value = args[++i];
    }
    *target = value;
  }
  return -1;
}

bool probeOurPage(const std::string& hostPort) {
  CURL* h = curl_easy_init();
  if (!h) return false;
  std::string url = "http://" + hostPort + "/";
  std::string got;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 700L);
  // Keeps a proxy set in the environment from being asked for a loopback address.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, probeWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // probeWrite() cuts the transfer short on purpose, so a write error is the usual result for a
  // page with a body. Redirects are not followed, so a 302 counts as a foreign program.
  if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) return false;
  if (status != 200) return false;
  return common::contains(got, "Corvane") || common::contains(got, "本地模型中转");
}

common::Status prepareServer(AppState& st) {
  config::Config doc;
  if (auto loaded = config::Load(st.cfgPath)) {
    doc = std::move(loaded.value());
  } else {
    common::logf("[desktop] 配置读取失败(%s),按默认端口探测: %s", st.cfgPath.c_str(), loaded.error().message.c_str());
    doc = fallbackDocument();
  }
  auto web = webui::FS();
  if (!web) return common::fail("内嵌管理页加载失败: " + web.error().message);

  int64_t start = doc.Port < 1 ? 8787 : doc.Port;
  st.loops = std::make_unique<gateway::EventLoops>();
  // Up to 41 ports are tried: 8787 to 8827 for a start of 8787. On each port the probe goes before
  // the bind, so a second start joins the running instance instead of opening another gateway one
  // port further on.
  for (int64_t p = start; p <= start + 40; ++p) {
    std::string hostPort = "127.0.0.1:" + std::to_string(p);
    if (probeOurPage(hostPort)) {
      st.mode = Mode::joined;
      st.addr = "http://" + hostPort;
      common::logf("[desktop] %lld 端口已有本服务在运行,直连该实例", (long long)p);
      return {};
    }
    auto server = std::make_unique<gateway::Server>(nullptr, gateway::ServerOptions{}, st.loops.get());
    if (auto err = server->listen(hostPort)) {
      common::logf("[desktop] %lld 被其他程序占用(%s),顺延", (long long)p, err->message.c_str());
      continue;
    }
    // The listener that proved the port free is the one we serve on, so no other program
    // can take the port between the check and the start.
    bool existed = common::fileExists(st.cfgPath);
    // doc is moved from here inside a loop, which works only because this pass always ends in a
    // return.
    st.app = gateway::App::New(std::move(doc), st.cfgPath, web.value(), st.loops.get());
    // Only an absent file is written. One that exists but could not be read stays as the user left
    // it, while this run uses fallbackDocument().
    if (!existed) st.app->SaveConfig(*st.app->Config());
    server->setAsyncHandler(st.app->Routes());
    st.server = std::move(server);
    // The thread holds a bare pointer, so st.server must stay in place until the thread is joined,
    // as shutdownOwn() does. The handler is set above, before serving begins.
    st.serverThread = std::thread([srv = st.server.get()] {
      if (auto err = srv->serve()) common::logf("[desktop] 服务异常退出: %s", err->message.c_str());
    });
    st.autoFetch = admin::StartAutoFetch(*st.app);
    st.mode = Mode::own;
    st.addr = "http://" + hostPort;
    common::logf("[desktop] 已在 %lld 启动中转服务", (long long)p);
    return {};
  }
  return common::fail(common::format("在 %lld~%lld 之间找不到可用端口", (long long)start, (long long)start + 40));
}

void shutdownOwn(AppState& st) {
  // A second caller waits in call_once until the first is through, so the session-end handler and
  // the normal way out may overlap, and both go on only after the final saves.
  std::call_once(st.stopOnce, [&st] {
    // The calls in flight finish first (up to 3 s), so that the final saves hold them.
    if (st.server) st.server->shutdown(std::chrono::seconds(3));
    if (st.serverThread.joinable()) st.serverThread.join();
    if (st.app) st.app->Close();
    st.autoFetch.reset();  // ends at once: the stop signal was just given
    common::logLine("[desktop] 本进程服务已停止");
  });
}

int runMain(int argc, char** argv) {
  platform::initProcess();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string exeDir = executableDir();
  Options opts;
  std::vector<std::string> args = platform::commandLineArgs(argc, argv);
  // Drops the program name; min() keeps the range valid for an empty list. A result of 0 or 2
  // becomes the exit status, and the log file is not open yet at that point.
  if (int rc = parseOptions(std::vector<std::string>(args.begin() + std::min<size_t>(1, args.size()), args.end()), opts);
      rc >= 0)
    return rc;

  std::string dataDir = Resolve(exeDir, opts.dataDir);
  AppState st;
  st.cfgPath = opts.config.empty() ? common::joinPath(dataDir, "config.json") : opts.config;
  common::openLogFile(common::joinPath(dataDir, "corvane.log"));
  common::logf("[desktop] 启动,exe=%s data=%s config=%s", exeDir.c_str(), dataDir.c_str(), st.cfgPath.c_str());
  platform::raiseOpenFileLimit();

  if (auto err = prepareServer(st)) {
    common::logf("[desktop] 服务准备失败: %s", err->message.c_str());
    if (auto tk = platform::openToolkit(exeDir)) tk->messageBox("Corvane 启动失败", err->message);
    else platform::messageBox("Corvane 启动失败", err->message);
    common::closeLogFile();
    return 0;
  }
  platform::onSessionEnd([&st] {
    if (st.mode == Mode::own) shutdownOwn(st);
    common::closeLogFile();
  });
  auto toolkit = platform::openToolkit(exeDir);
  if (toolkit) {
    // With a display the console opens in a window, also on an instance that already runs.
    std::printf("%s: %s/\n", st.mode == Mode::joined ? "Corvane 已在运行" : "Corvane 管理台", st.addr.c_str());
    // Redirected output is buffered, and the next call blocks; without the flush the address could
    // stay unseen until exit.
    std::fflush(stdout);
    runWindowAndTray(st, *toolkit);
  } else if (st.mode == Mode::joined) {
    // Without a window there is nothing to show: point the user at the running console.
    common::logf("[desktop] 管理台: %s/", st.addr.c_str());
    std::printf("Corvane 已在运行: %s/\n", st.addr.c_str());
  } else {
    std::printf("Corvane 管理台: %s/\n", st.addr.c_str());
    std::fflush(stdout);
    platform::waitForQuitSignal();
  }
  // A joined instance belongs to another process and keeps running.
  if (st.mode == Mode::own) shutdownOwn(st);
  common::closeLogFile();
  return 0;
}

}  // namespace corvane::desktop
