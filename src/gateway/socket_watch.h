// Readiness waits on a socket that something else owns (curl opens and closes the
// upstream sockets; the loop only waits for them). The one place that knows what a
// socket is on this platform.
#pragma once

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>

namespace corvane::gateway {

class SocketWatch {
 public:
  using Handler = std::function<void(const boost::system::error_code&)>;

  // Watches `s` itself, or, with `copy`, a duplicate of it that the watch owns: for a
  // socket that its owner may close at any moment without telling (a watch on the number
  // alone could then end up on another socket that is given the same number).
  SocketWatch(boost::asio::io_context& io, curl_socket_t s, bool copy);
  // Stops watching (pending waits end with operation_aborted); `s` stays open, a
  // duplicate is closed.
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // `done` runs on the loop once the socket is readable (or writable), or fails.
  void waitReadable(Handler done);
  void waitWritable(Handler done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens a socket for curl's connections that no child process inherits; CURL_SOCKET_BAD
// on failure.
curl_socket_t openSocket(int family, int type, int protocol);
// Closes a socket that curl opened (0 on success), for curl's close callback.
int closeSocket(curl_socket_t s);
// Keep-alive probes on an idle TCP connection, the first after `seconds` of silence and
// then every `seconds`, so that a peer that vanished is noticed.
void keepAliveEvery(curl_socket_t s, int seconds);

}  // namespace corvane::gateway
