/*
 * Runs the executable as a child process and follows it through a pipe and its exit status. The
 * constructor forks, firstLine() reads the pipe, and stop() and wait() reap the child once and
 * remember its status.
 */
#include "support/binary.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

namespace corvane::testing {

Binary::Binary(const std::vector<std::string>& args, const std::function<void()>& inChild) {
  std::vector<char*> argv{const_cast<char*>(CORVANE_BINARY)};
  // The pointers borrow from `args`, which outlives the execv. Building the list before the fork
  // spares the child these allocations.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    if (inChild) inChild();
    ::execv(CORVANE_BINARY, argv.data());
    // Reached only when execv fails; wait() then returns 127.
    _exit(127);
  }
  ::close(out[1]);
  out_ = out[0];
}

Binary::~Binary() {
  if (pid_ > 0 && !exited_) stop(SIGKILL);
  ::close(out_);
}

std::string Binary::firstLine() {
  std::string line;
  // Reading single bytes leaves what follows the line feed in the pipe for the next call.
  char c;
  while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int Binary::stop(int sig) {
  // A reaped pid may belong to another process, so it gets no signal.
  if (!exited_) ::kill(pid_, sig);
  return wait();
}

int Binary::wait() {
  if (!exited_) {
    ::waitpid(pid_, &status_, 0);
    exited_ = true;
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int portOf(const std::string& line) {
  std::smatch m;
  return std::regex_search(line, m, std::regex("127\\.0\\.0\\.1:(\\d+)")) ? std::stoi(m[1]) : -1;
}

}  // namespace corvane::testing
