// Windows: the event loops use Asio's select reactor (the build disables I/O completion
// ports), so a socket that curl owns can be watched the way it is on POSIX: registered
// for readiness, and handed back without being closed.
#include <winsock2.h>

#include <boost/asio/ip/tcp.hpp>

#include "gateway/socket_watch.h"

namespace corvane::gateway {

struct SocketWatch::Impl {
  boost::asio::ip::tcp::socket sock;
};

SocketWatch::SocketWatch(boost::asio::io_context& io, curl_socket_t s)
    : impl_(new Impl{boost::asio::ip::tcp::socket(io)}) {
  // The protocol is only recorded; readiness waits do not depend on it.
  boost::system::error_code ec;
  impl_->sock.assign(boost::asio::ip::tcp::v4(), s, ec);
}

SocketWatch::~SocketWatch() {
  // Stops the reactor's watch and hands the socket back without closing it.
  boost::system::error_code ec;
  if (impl_->sock.is_open()) impl_->sock.release(ec);
}

int closeSocket(curl_socket_t s) { return ::closesocket(s); }

void SocketWatch::waitReadable(Handler done) {
  impl_->sock.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(done));
}

void SocketWatch::waitWritable(Handler done) {
  impl_->sock.async_wait(boost::asio::ip::tcp::socket::wait_write, std::move(done));
}

}  // namespace corvane::gateway
