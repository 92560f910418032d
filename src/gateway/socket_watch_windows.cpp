// Windows: the event loops use Asio's select reactor (the build disables I/O completion
// ports), so a socket that curl owns can be watched the way it is on POSIX: registered
// for readiness, and handed back without being closed.
#include <winsock2.h>
#include <mstcpip.h>

#include <boost/asio/ip/tcp.hpp>

#include "gateway/socket_watch.h"

namespace corvane::gateway {

struct SocketWatch::Impl {
  boost::asio::ip::tcp::socket sock;
  bool copy;
};

namespace {

// A second handle of the same socket, in this process; INVALID_SOCKET on failure.
SOCKET duplicate(SOCKET s) {
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(s, GetCurrentProcessId(), &info) != 0) return INVALID_SOCKET;
  return WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

SocketWatch::SocketWatch(boost::asio::io_context& io, curl_socket_t s, bool copy)
    : impl_(new Impl{boost::asio::ip::tcp::socket(io), copy}) {
  SOCKET watched = copy ? duplicate(s) : s;
  // The protocol is only recorded; readiness waits do not depend on it. A failed copy:
  // waits fail at once.
  boost::system::error_code ec;
  if (watched != INVALID_SOCKET) impl_->sock.assign(boost::asio::ip::tcp::v4(), watched, ec);
}

SocketWatch::~SocketWatch() {
  // Stops the reactor's watch and hands the socket back without closing it; a copy is
  // ours to close.
  boost::system::error_code ec;
  if (!impl_->sock.is_open()) return;
  SOCKET s = impl_->sock.release(ec);
  if (impl_->copy && s != INVALID_SOCKET) ::closesocket(s);
}

curl_socket_t openSocket(int family, int type, int protocol) {
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? CURL_SOCKET_BAD : s;
}

int closeSocket(curl_socket_t s) { return ::closesocket(s); }

void keepAliveEvery(curl_socket_t s, int seconds) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = ULONG(seconds) * 1000;
  values.keepaliveinterval = ULONG(seconds) * 1000;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
}

void SocketWatch::waitReadable(Handler done) {
  impl_->sock.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(done));
}

void SocketWatch::waitWritable(Handler done) {
  impl_->sock.async_wait(boost::asio::ip::tcp::socket::wait_write, std::move(done));
}

}  // namespace corvane::gateway
