// The one HTTP client through which every upstream call is made (libcurl).
//
// Each call runs on its caller's thread: `send` returns as soon as the status and headers
// are in, and the body is then pulled piece by piece with `read`, so a streamed answer
// moves as it arrives and nothing is buffered whole. Connections are kept alive and
// reused: a finished call hands its curl handles (which own the open connection) back to
// a pool keyed by scheme, host and port.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"

namespace corvane::gateway {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// "content-type" -> "Content-Type", "x-api-key" -> "X-Api-Key".
std::string canonicalHeaderName(std::string_view name);

// Lets a call notice that the client it serves went away.
struct CancelSignal {
  int fd = -1;                  // client socket, watched together with the upstream socket
  std::function<bool()> gone;   // true once the client is gone
};

class UpstreamClient;
struct Exchange;

// An upstream answer whose body is still to be read. Destroying it releases the call:
// an unfinished transfer is aborted and the handles go back to the pool.
class UpstreamResponse {
 public:
  ~UpstreamResponse();
  UpstreamResponse(const UpstreamResponse&) = delete;
  UpstreamResponse& operator=(const UpstreamResponse&) = delete;

  int status() const;
  const Headers& headers() const;
  // Replaces `out` with the next piece of the body (at most `max` bytes). False at the end
  // of the body or when the transfer failed (`error()` then says why).
  bool read(std::string& out, size_t max);
  // Replaces `out` with the rest of the body. False when the transfer failed or the body
  // is longer than `max` bytes (`error()` says why; the transfer is then ended).
  bool readAll(std::string& out, size_t max);
  // Reads and discards the rest of the body, at most `maxBytes` of it and for at most
  // `maxTime`. True when the body ended within those bounds; otherwise releasing the
  // response drops the connection.
  bool drain(size_t maxBytes, std::chrono::milliseconds maxTime);
  // Why the transfer failed, worded like `Post "<url>": <reason>`; empty while it has not.
  const std::string& error() const;
  // When the call's time limit ends: the body, and the client's reading of it, must be
  // done by then.
  std::chrono::steady_clock::time_point deadline() const;
  // A failure of this call worded like its other errors: `Post "<url>": <reason>`.
  std::string failure(std::string_view reason) const;

 private:
  friend class UpstreamClient;
  UpstreamResponse(UpstreamClient& client, std::unique_ptr<Exchange> ex);
  // `read`, giving up (false, nothing read, no error) at `until`.
  bool readBefore(std::string& out, size_t max, std::chrono::steady_clock::time_point until);
  UpstreamClient& client_;
  std::unique_ptr<Exchange> ex_;
};

struct UpstreamCall {
  std::string method = "POST";
  std::string url;
  std::string_view body;  // must outlive the response (curl sends it from there)
  Headers headers;
  std::chrono::milliseconds timeout{900000};  // the whole exchange, body included, from `send`
  CancelSignal cancel;
};

class UpstreamClient {
 public:
  UpstreamClient();
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // Sends the request and waits for the head of the final response: interim 1xx answers,
  // followed redirects and a proxy's answer to CONNECT are never the answer. Anything
  // that fails before that head (refused, DNS, TLS, proxy, a redirect that leads nowhere,
  // time-out, client gone) comes back as an error worded like `Post "<url>": <reason>`.
  // Environment proxies are used except for loopback hosts; SSL_CERT_FILE and
  // SSL_CERT_DIR, read at construction, replace the system's trusted certificates.
  common::Result<std::unique_ptr<UpstreamResponse>> send(UpstreamCall call);

  size_t idleCount();

 private:
  friend class UpstreamResponse;
  std::unique_ptr<Exchange> acquire(const std::string& key);
  void release(std::unique_ptr<Exchange> ex);

  const std::string caFile_;  // SSL_CERT_FILE, SSL_CERT_DIR at construction
  const std::string caDir_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Exchange>>> idle_;
  size_t idleTotal_ = 0;
};

}  // namespace corvane::gateway
