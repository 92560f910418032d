// Process-wide Linux calls, and the choice between the GTK form and the headless one.
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/fileio.h"
#include "common/log.h"
#include "desktop/platform/gtk_module.h"
#include "desktop/platform/platform.h"

namespace corvane::desktop::platform {

std::string readRegistryString(const std::string&, const std::string&) { return {}; }

void initProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  // Every thread inherits the blocked quit signals; the shell waits for them on its own
  // terms (sigwait headless, a signal descriptor in the GTK form).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The quit signals arrive at the end of a session too.
void onSessionEnd(std::function<void()>) {}

std::vector<std::string> commandLineArgs(int argc, char** argv) { return {argv, argv + argc}; }

std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

void raiseOpenFileLimit() {
  // The usual soft limit of 1,024 is reached by a few hundred concurrent streams.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  rlim_t was = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
    common::logf("[desktop] 无法提高打开文件数上限(%llu): %s", (unsigned long long)was, std::strerror(errno));
}

std::string tempDir() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  return ec ? "/tmp" : dir;
}

std::unique_ptr<Toolkit> openToolkit(const std::string& exeDir) {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return nullptr;
  // GTK and WebKit bring some 170 libraries; they are loaded only when there is a display
  // to show a window on, so the headless gateway starts without them.
  std::string path = common::joinPath(exeDir, kGtkModuleFile);
  if (!common::fileExists(path)) return nullptr;  // built without GTK
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    common::logf("[desktop] 窗口模块载入失败,以无窗口方式运行: %s", ::dlerror());
    return nullptr;
  }
  auto open = reinterpret_cast<OpenGtkToolkitFn>(::dlsym(module, kOpenGtkToolkitSymbol));
  Toolkit* tk = open ? open() : nullptr;
  if (!tk) common::logLine("[desktop] 无法连接显示器,以无窗口方式运行");
  // The module stays loaded for the rest of the run.
  return std::unique_ptr<Toolkit>(tk);
}

}  // namespace corvane::desktop::platform
