// POSIX: a descriptor Asio waits on without owning it.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "gateway/socket_watch.h"

namespace corvane::gateway {

struct SocketWatch::Impl {
  boost::asio::posix::stream_descriptor fd;
  bool copy;
};

SocketWatch::SocketWatch(boost::asio::io_context& io, curl_socket_t s, bool copy)
    : impl_(new Impl{boost::asio::posix::stream_descriptor(io), copy}) {
  int watched = copy ? ::fcntl(s, F_DUPFD_CLOEXEC, 0) : s;
  boost::system::error_code ec;
  if (watched >= 0) impl_->fd.assign(watched, ec);  // a failed copy: waits fail at once
}

SocketWatch::~SocketWatch() {
  // Stops the reactor's watch and hands the descriptor back without closing it; a copy
  // is ours to close.
  if (!impl_->fd.is_open()) return;
  int fd = impl_->fd.release();
  if (impl_->copy) ::close(fd);
}

curl_socket_t openSocket(int family, int type, int protocol) {
  int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return s < 0 ? CURL_SOCKET_BAD : s;
}

int closeSocket(curl_socket_t s) { return ::close(s); }

void keepAliveEvery(curl_socket_t s, int seconds) {
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

void SocketWatch::waitReadable(Handler done) {
  impl_->fd.async_wait(boost::asio::posix::stream_descriptor::wait_read, std::move(done));
}

void SocketWatch::waitWritable(Handler done) {
  impl_->fd.async_wait(boost::asio::posix::stream_descriptor::wait_write, std::move(done));
}

}  // namespace corvane::gateway
