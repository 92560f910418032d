// The headless form: no window or tray; the quit signals play the tray's Quit and message
// boxes go to standard error.
#include <csignal>
#include <cstdio>

#include "common/log.h"
#include "desktop/platform/platform.h"

namespace corvane::desktop::platform {

void messageBox(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

void waitForQuitSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
  common::logf("[desktop] 收到信号 %d,退出", sig);
}

}  // namespace corvane::desktop::platform
