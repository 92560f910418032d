// fake_upstream [-port N] [-keep N]
//
// The fake upstream as a process, for the end-to-end tests and the benchmark. Prints
// "PORT <n>" once it listens, then serves the built-in answers until SIGINT or SIGTERM.
// -keep bounds how many of the latest requests GET /__fake/requests can show (default
// 1000), so that a long benchmark does not grow the record without end.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "fakes/fake_upstream.h"

namespace {

bool parseCount(const char* s, long max, long& out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < 0 || v > max) return false;
  out = v;
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: fake_upstream [-port N] [-keep N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0, keep = 1000;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) arg.erase(0, 1);
    std::string value;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usage();
    }
    if (arg == "-port") {
      if (!parseCount(value.c_str(), 65535, port)) return usage();
    } else if (arg == "-keep") {
      if (!parseCount(value.c_str(), 1L << 30, keep)) return usage();
    } else {
      return usage();
    }
  }

  // Blocked before any thread starts, so every thread inherits the mask and the signals
  // wait for sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    corvane::fakes::FakeUpstream fake({int(port), size_t(keep)});
    std::printf("PORT %d\n", fake.port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_upstream: %s\n", e.what());
    return 1;
  }
  return 0;
}
