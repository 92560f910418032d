// The gateway's own HTTP/1.1 exchange on one event loop, for plain-http upstreams reached
// without a proxy. A call writes its request at once on a kept-alive connection of the
// loop (or a new one), reads the answer with Beast's parser straight from the socket, and
// reads the body only as its reader asks, so nothing piles up for a reader that is slow.
// Idle connections wait in the loop's pool, watched: one the upstream closes is closed at
// once.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>

#include "gateway/upstream_transfer.h"

namespace corvane::gateway {

class HttpTransport {
 public:
  // `idleConnections` counts the idle connections of every loop's pool, which together
  // keep at most `maxIdle`.
  static std::shared_ptr<HttpTransport> make(boost::asio::io_context& io, std::atomic<size_t>& idleConnections,
                                             size_t maxIdle);
  virtual ~HttpTransport() = default;

  // Sends one hop of a call to `target` (http) and waits for the head of its answer (a
  // redirect is an answer here: the client follows it). On the transport's loop.
  virtual Task<common::Result<std::shared_ptr<Transfer>>> send(const UpstreamCall& hop, const Target& target,
                                                               const CallPlan& plan) = 0;
  // Closes every connection; on the loop's thread (or once it has stopped).
  virtual void close() = 0;
  // Exchanges kept for the next calls (read from any thread).
  virtual size_t spare() const = 0;
};

}  // namespace corvane::gateway
