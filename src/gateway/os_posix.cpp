/*
 * Sockets get close-on-exec in the very call that creates them, leaving no gap for a fork, and a
 * failure returns -1 with errno copied into ec, which success clears.
 */
#include <execinfo.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "gateway/os.h"

namespace corvane::gateway::os {

namespace {

boost::system::error_code lastError() { return {errno, boost::system::system_category()}; }

}  // namespace

NativeSocket listenSocket(const boost::asio::ip::tcp::endpoint& ep, int backlog, boost::system::error_code& ec) {
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ec = lastError();
    return -1;
  }
  // Lets a restarted server bind while old connections linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, ep.data(), socklen_t(ep.size())) != 0 || ::listen(fd, backlog) != 0) {
    // Read errno before close(), which may overwrite it.
    ec = lastError();
    ::close(fd);
    return -1;
  }
  ec = {};
  return fd;
}

// The listener must already be non-blocking; otherwise an empty queue makes accept4 wait instead
// of giving would_block.
NativeSocket acceptOne(NativeSocket listener, boost::system::error_code& ec) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      ec = {};
      return fd;
    }
    if (errno == EINTR) continue;
    ec = (errno == EAGAIN || errno == EWOULDBLOCK) ? boost::asio::error::would_block : lastError();
    return -1;
  }
}

std::string stackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  // When backtrace_symbols cannot allocate, names is null and the trace stays empty.
  for (int i = 0; names && i < n; ++i) {
    out += names[i];
    out += '\n';
  }
  std::free(names);
  return out;
}

}  // namespace corvane::gateway::os
