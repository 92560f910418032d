// Process-wide Linux calls, and the choice between the GTK form and the headless one.
#include <dlfcn.h>

#include <csignal>
#include <cstdlib>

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
