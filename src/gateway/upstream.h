// The one HTTP client through which every upstream call is made, on the event loops.
//
// A call runs on the loop thread that starts it. Plain-http upstreams reached without a
// proxy (local model servers, relays on the network) go through the gateway's own HTTP/1.1
// exchange on that loop, with a pool of kept-alive connections per loop; every other call
// (https, proxies from the environment) goes through libcurl's multi-socket interface,
// one multi handle per loop driven by the loop, whose connection cache the calls on that
// loop share. A redirect may lead from one to the other. `send` completes as soon as the
// status and headers of the final answer are in; the body is then pulled piece by piece
// with `read`, so a streamed answer moves as it arrives and nothing is buffered whole.
// Callers that are not on a loop use the blocking form, which runs the same calls on a
// picked loop and waits for them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "gateway/loops.h"

namespace corvane::gateway {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// "content-type" -> "Content-Type", "x-api-key" -> "X-Api-Key".
std::string canonicalHeaderName(std::string_view name);

struct Transfer;

// Why a stream's upstream was given up: no first byte in time, or silent too long.
inline constexpr const char kFirstByteTimeout[] = "首字节超时";
inline constexpr const char kStreamIdleTimeout[] = "流空闲超时";

// Ends a call whose client went away: the server triggers it (on the call's loop thread)
// when it sees its client leave. The call then fails with "context canceled" and its
// connection is closed; a later call given a triggered signal fails at once.
class CancelSignal {
 public:
  void cancel();
  bool cancelled() const { return cancelled_; }

 private:
  friend struct Transfer;
  bool cancelled_ = false;
  Transfer* call_ = nullptr;  // the call in progress that the signal ends
};

// An upstream answer whose body is still to be read. It belongs to the loop thread that
// sent the call: use and destroy it there. Destroying it releases the call: an unfinished
// transfer is aborted (its connection closed) and the handle goes back to the loop.
class UpstreamResponse {
 public:
  ~UpstreamResponse();
  UpstreamResponse(const UpstreamResponse&) = delete;
  UpstreamResponse& operator=(const UpstreamResponse&) = delete;

  int status() const;
  const Headers& headers() const;
  // Replaces `out` with the next piece of the body (at most `max` bytes). False at the end
  // of the body or when the transfer failed (`error()` then says why).
  Task<bool> read(std::string& out, size_t max);
  // Replaces `out` with the rest of the body. False when the transfer failed or the body
  // is longer than `max` bytes (`error()` says why; the transfer is then ended).
  Task<bool> readAll(std::string& out, size_t max);
  // Reads and discards the rest of the body, at most `maxBytes` of it and for at most
  // `maxTime`. True when the body ended within those bounds; otherwise releasing the
  // response drops the connection.
  Task<bool> drain(size_t maxBytes, std::chrono::milliseconds maxTime);
  // Ends the transfer now ("context canceled"): the client is gone.
  void cancel();
  // The whole body has been read, and nothing failed: the next read ends it.
  bool complete() const;
  // Body bytes received and not yet read. Bounded: a call holds at most 16 KiB of them
  // (the own exchange reads only for its reader; curl's pauses until the reader takes some).
  size_t buffered() const;
  // Why the transfer failed, worded like `Post "<url>": <reason>`; empty while it has not.
  const std::string& error() const;
  // When the call's time limit ends: the body, and the client's reading of it, must be
  // done by then. Past it the transfer ends even while nobody reads.
  std::chrono::steady_clock::time_point deadline() const;
  // A failure of this call worded like its other errors: `Post "<url>": <reason>`.
  std::string failure(std::string_view reason) const;
  // The loop the call runs on.
  boost::asio::io_context& loop() const;

 private:
  friend std::unique_ptr<UpstreamResponse> makeResponse(std::shared_ptr<Transfer> t);
  explicit UpstreamResponse(std::shared_ptr<Transfer> t);
  std::shared_ptr<Transfer> ex_;
};

struct UpstreamCall {
  std::string method = "POST";
  std::string url;
  std::string_view body;  // must outlive the response (it is sent from there)
  Headers headers;
  std::chrono::milliseconds timeout{900000};  // the whole exchange, body included, from `send`
  // Streams: the head and a first body byte must be in within `firstByte`, or `send` fails
  // with kFirstByteTimeout; once the body flows, a read that waits longer than `idle` for the
  // next byte ends the transfer with kStreamIdleTimeout. Zero: no such limit.
  std::chrono::milliseconds firstByte{0};
  std::chrono::milliseconds idle{0};
  std::shared_ptr<CancelSignal> cancel;       // optional
};

class BlockingResponse;

class UpstreamClient {
 public:
  // Calls run on `loops`, which must outlive the client. SSL_CERT_FILE and SSL_CERT_DIR
  // are read here.
  explicit UpstreamClient(EventLoops& loops);
  // Every response must be gone by now.
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // Sends the request and waits for the head of the final response: interim 1xx answers,
  // followed redirects and a proxy's answer to CONNECT are never the answer. Anything
  // that fails before that head (refused, DNS, TLS, proxy, a redirect that leads nowhere,
  // time-out, cancelled) comes back as an error worded like `Post "<url>": <reason>`.
  // Environment proxies are used except for loopback hosts. Call it on one of the loops.
  // `call` is taken by reference (GCC 12 destroys a coroutine's by-value parameter copy
  // twice when it is made inside `co_await`): keep it alive until `send` completes.
  Task<common::Result<std::unique_ptr<UpstreamResponse>>> send(const UpstreamCall& call);

  // `send` for a thread that is not a loop thread (asserted): the call runs on a picked
  // loop while this thread waits. `gone`, when given, is asked every few milliseconds while
  // waiting (here and in the response's reads); once it answers true the call is cancelled.
  common::Result<std::unique_ptr<BlockingResponse>> sendBlocking(UpstreamCall call,
                                                                 std::function<bool()> gone = {});

  // Call states (curl's easy handles, the own exchanges) kept for reuse, over all loops.
  size_t spareHandles() const;

  struct Loop;  // the transports of one event loop

 private:
  Loop& here();

  EventLoops& loops_;
  std::atomic<size_t> idleHTTP_{0};  // idle connections of the own exchange, over all loops
  std::vector<std::shared_ptr<Loop>> perLoop_;  // one per event loop, same order
};

// A response used from a thread that is not a loop thread: each operation runs on the
// response's loop while the caller waits. Destroying it releases the call on its loop.
class BlockingResponse {
 public:
  ~BlockingResponse();
  BlockingResponse(const BlockingResponse&) = delete;
  BlockingResponse& operator=(const BlockingResponse&) = delete;

  int status() const { return resp_->status(); }
  const Headers& headers() const { return resp_->headers(); }
  bool read(std::string& out, size_t max);
  bool readAll(std::string& out, size_t max);
  bool drain(size_t maxBytes, std::chrono::milliseconds maxTime);
  const std::string& error() const { return resp_->error(); }
  std::chrono::steady_clock::time_point deadline() const { return resp_->deadline(); }
  std::string failure(std::string_view reason) const { return resp_->failure(reason); }

 private:
  friend class UpstreamClient;
  BlockingResponse(std::unique_ptr<UpstreamResponse> resp, std::shared_ptr<CancelSignal> cancel,
                   std::function<bool()> gone);
  std::unique_ptr<UpstreamResponse> resp_;
  std::shared_ptr<CancelSignal> cancel_;
  std::function<bool()> gone_;
};

}  // namespace corvane::gateway
