// What the upstream client's two transports share: libcurl's exchange (any URL: proxies,
// TLS, the system's certificates) and the gateway's own HTTP/1.1 exchange (plain-http
// upstreams reached without a proxy). Internal to the upstream client.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "gateway/upstream.h"

namespace corvane::gateway {

using SteadyClock = std::chrono::steady_clock;

// Where a call goes, read from its URL with curl's URL API.
struct Target {
  bool valid = false;
  std::string scheme;         // lower case
  std::string host;           // without the brackets of an IPv6 address
  std::string port;           // the scheme's default when the URL names none
  std::string hostHeader;     // what the Host header carries: the port only when not the default
  std::string requestTarget;  // path and query
  std::string key;            // scheme://host:port: the connections calls to it can share
  bool loopback = false;      // localhost, 127.0.0.0/8, ::1
};
Target parseTarget(const std::string& url);

// What every hop of one call shares (a followed redirect is a hop): its name in errors, its
// limits, which run from the first send, and its cancel signal.
struct CallPlan {
  std::string url, method;  // as the caller gave them
  SteadyClock::time_point deadline;     // the whole exchange, body included
  SteadyClock::time_point firstByteBy;  // streams: the head and a first body byte by then
  bool firstByte = false;               // the call has that limit
  std::chrono::milliseconds idle{0};
  std::shared_ptr<CancelSignal> cancel;
  int redirectsLeft = 0;
};

// One call's answer on its loop. Everything here is touched on that loop's thread only.
struct Transfer : std::enable_shared_from_this<Transfer> {
  explicit Transfer(boost::asio::io_context& io) : io(io) {}
  virtual ~Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  boost::asio::io_context& io;
  std::string url, method;  // as the caller gave them: errors name them
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  std::chrono::milliseconds idle{0};
  int status = 0;
  Headers headers;
  bool done = false;  // no more body will arrive: the end, or a failure
  std::string error;
  std::shared_ptr<CancelSignal> cancel;

  // Body bytes received and not yet read.
  virtual size_t available() const = 0;
  // Replaces `out` with up to `max` body bytes once there are some (true); false, with
  // nothing read, once the body has ended or failed, or at `until`.
  virtual Task<bool> readBefore(std::string& out, size_t max, SteadyClock::time_point until) = 0;
  // Ends the transfer now (its connection is closed, not reused) and makes it a failure,
  // also when the body was all in. False, for callers that fail with it.
  virtual bool abort(std::string_view reason) = 0;
  // The response is gone: the connection and the call's state go back to the loop.
  virtual void release() = 0;

  // `Post "<url>": <reason>`.
  std::string failure(std::string_view reason) const;
  void fail(std::string_view reason) {
    if (error.empty()) error = failure(reason);
  }
  // Takes the plan's name, limits and cancel signal for a new call.
  void begin(const CallPlan& plan);
  // Lets go of the cancel signal and clears the call's state.
  void resetBase();
};

// The head of the final answer is in: the transfer becomes the caller's response.
std::unique_ptr<UpstreamResponse> makeResponse(std::shared_ptr<Transfer> t);

// Transfer-Encoding and Content-Encoding are taken care of by the transports: a decoded
// body's coding and length headers no longer apply.
void dropDecodedHeaders(Headers& headers);

}  // namespace corvane::gateway
