// startup_probe -bin GATEWAY [-runs N] [-idle S]
//
// Start-up time and idle memory of the gateway, measured from outside the way a user
// meets them. Each of N runs (default 5) starts the gateway headless (DISPLAY and
// WAYLAND_DISPLAY removed) on a free port of 127.0.0.1 with a data directory that holds
// only a config.json with the model refresh off (the same directory for every run, so
// that later runs find the files the first one wrote, as on a user's machine), and times
// from the fork to the end of the first answer 200 to GET /api/status (connection
// attempts every millisecond until one is accepted). The process then idles S seconds
// (default 2) before its VmRSS and thread count are read from /proc, and is stopped with
// SIGTERM. Prints one JSON line: every run's figures and their medians.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A port that nothing listens on now (the kernel's choice for port 0).
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

enum class Probe { served, refused, failed };

// One GET /api/status; `served` once the whole answer has come with status 200.
Probe getStatus(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Probe::failed;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return Probe::refused;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n\r\n";
  std::string answer;
  bool sent = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
  char buf[4096];
  for (ssize_t n; sent && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  ::close(fd);
  return answer.rfind("HTTP/1.1 200", 0) == 0 ? Probe::served : Probe::failed;
}

struct Idle {
  double rssMiB = -1;
  long threads = -1;
};

Idle readIdle(pid_t pid) {
  Idle out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) out.rssMiB = double(std::atol(line.c_str() + 6)) / 1024.0;
    else if (line.rfind("Threads:", 0) == 0) out.threads = std::atol(line.c_str() + 8);
  }
  return out;
}

// Stops the gateway: SIGTERM, then SIGKILL when it has not ended within 10 s.
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string list(const std::vector<double>& v, const char* f) {
  std::string out = "[";
  char buf[32];
  for (size_t i = 0; i < v.size(); ++i) {
    std::snprintf(buf, sizeof buf, f, v[i]);
    if (i) out += ',';
    out += buf;
  }
  return out + "]";
}

int usage() {
  std::fprintf(stderr, "usage: startup_probe -bin GATEWAY [-runs N] [-idle S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin;
  int runs = 5;
  double idle = 2;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "-bin") bin = argv[++i];
    else if (a == "-runs") runs = std::atoi(argv[++i]);
    else if (a == "-idle") idle = std::atof(argv[++i]);
    else return usage();
  }
  if (bin.empty() || runs < 1 || runs > 100 || idle < 0 || idle > 60) return usage();
  if (::access(bin.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "startup_probe: %s is not an executable\n", bin.c_str());
    return 2;
  }
  char dirTemplate[] = "/tmp/corvane-startup.XXXXXX";
  if (!::mkdtemp(dirTemplate)) {
    std::perror("startup_probe: mkdtemp");
    return 1;
  }
  const std::string dir = dirTemplate;
  int status = 0;
  std::vector<double> ms, rss, threads;
  for (int run = 0; run < runs && status == 0; ++run) {
    int port = freePort();
    std::ofstream(dir + "/config.json", std::ios::trunc)
        << "{\"port\": " << port << ", \"auto_fetch_models\": false}\n";
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      std::freopen((dir + "/stdout").c_str(), "a", stdout);
      std::freopen((dir + "/stdout").c_str(), "a", stderr);
      ::execl(bin.c_str(), bin.c_str(), "-data-dir", dir.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    if (pid < 0) {
      std::perror("startup_probe: fork");
      status = 1;
      break;
    }
    Probe p = Probe::refused;
    while ((p = getStatus(port)) == Probe::refused && Clock::now() - t0 < std::chrono::seconds(20) &&
           ::waitpid(pid, nullptr, WNOHANG) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto t1 = Clock::now();
    if (p != Probe::served) {
      std::fprintf(stderr, "startup_probe: run %d: no answer 200 from /api/status on port %d (output in %s/stdout)\n",
                   run + 1, port, dir.c_str());
      stop(pid);
      status = 1;
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    std::this_thread::sleep_for(std::chrono::duration<double>(idle));
    Idle i = readIdle(pid);
    rss.push_back(i.rssMiB);
    threads.push_back(double(i.threads));
    stop(pid);
  }
  if (status != 0) return status;  // the directory stays for a look at the gateway's output
  std::filesystem::remove_all(dir);
  std::printf("{\"startup\":{\"runs\":%d,\"idle_s\":%g,\"ms\":%s,\"median_ms\":%.1f,\"idle_rss_mib\":%s,"
              "\"median_idle_rss_mib\":%.1f,\"idle_threads\":%s}}\n",
              runs, idle, list(ms, "%.1f").c_str(), median(ms), list(rss, "%.1f").c_str(), median(rss),
              list(threads, "%.0f").c_str());
  return 0;
}
