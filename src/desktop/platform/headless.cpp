#include <csignal>
#include <cstdio>

#include "common/log.h"
#include "desktop/platform/platform.h"

namespace corvane::desktop::platform {

namespace {

sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

std::string readRegistryString(const std::string&, const std::string&) { return {}; }

void messageBox(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

void initProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  // Every thread inherits the blocked quit signals; only runShell waits for them.
  sigset_t set = quitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void runShell(const std::string& addr, const std::string&) {
  std::printf("Corvane 管理台: %s/\n", addr.c_str());
  std::fflush(stdout);
  sigset_t set = quitSignals();
  int sig = 0;
  sigwait(&set, &sig);
  common::logf("[desktop] 收到信号 %d,退出", sig);
}

}  // namespace corvane::desktop::platform
