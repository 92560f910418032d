// fake_upstream [-port N] [-keep N] [-tls-cert FILE] [-proxy]
//
// The fake upstream as a process, for the end-to-end tests and the benchmark. Prints
// "PORT <n>" once it listens, then serves the built-in answers until SIGINT or SIGTERM.
// -keep bounds how many of the latest requests GET /__fake/requests can show (default
// 1000), so that a long benchmark does not grow the record without end.
// -tls-cert also serves the fake over HTTPS, with a new self-signed certificate for
// "upstream.test", "localhost" and 127.0.0.1 that it writes to FILE (for SSL_CERT_FILE);
// it prints "TLS_PORT <n>". -proxy starts an HTTP CONNECT proxy in front of it, in which
// names ending in ".test" lead to 127.0.0.1; it prints "PROXY_PORT <n>". Both lines come
// before the "PORT" line.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/fileio.h"
#include "fakes/fake_upstream.h"
#include "fakes/net_fakes.h"

namespace {

bool parseCount(const char* s, long max, long& out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < 0 || v > max) return false;
  out = v;
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: fake_upstream [-port N] [-keep N] [-tls-cert FILE] [-proxy]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0, keep = 1000;
  std::string certFile;
  bool proxy = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) arg.erase(0, 1);
    if (arg == "-proxy") {
      proxy = true;
      continue;
    }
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
    } else if (arg == "-tls-cert") {
      if (value.empty()) return usage();
      certFile = value;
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
    namespace fakes = corvane::fakes;
    fakes::FakeUpstream fake({int(port), size_t(keep)});
    std::unique_ptr<fakes::Forwarder> tls;
    if (!certFile.empty()) {
      auto cert = fakes::TestCert::make({"upstream.test", "localhost", "127.0.0.1"});
      if (auto err = corvane::common::writeFileAtomic(certFile, cert.certPem, 0644))
        throw std::runtime_error("writing " + certFile + ": " + err->message);
      tls = std::make_unique<fakes::Forwarder>(fake.port(), fakes::Forwarder::Options{"127.0.0.1", cert});
      std::printf("TLS_PORT %d\n", tls->port());
    }
    std::unique_ptr<fakes::ConnectProxy> connectProxy;
    if (proxy) {
      connectProxy = std::make_unique<fakes::ConnectProxy>();
      std::printf("PROXY_PORT %d\n", connectProxy->port());
    }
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
