// libcurl's multi-socket interface on one event loop: every call the own HTTP/1.1 exchange
// does not carry (https, proxies from the environment, redirects that lead there). curl
// names the sockets to watch and when its timer is due; the loop waits for them and lets
// curl act. The calls on a loop share its multi handle's connection cache.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

#include "gateway/upstream_transfer.h"

namespace corvane::gateway {

class CurlTransport {
 public:
  // At most `maxIdle` idle connections kept; `caFile` and `caDir` (may be empty) replace
  // curl's certificate bundle and folder.
  static std::shared_ptr<CurlTransport> make(boost::asio::io_context& io, size_t maxIdle, std::string caFile,
                                             std::string caDir);
  virtual ~CurlTransport() = default;

  // Sends one hop of a call and waits for the head of its final answer (curl follows the
  // redirects itself, up to the plan's budget). On the transport's loop.
  virtual Task<common::Result<std::shared_ptr<Transfer>>> send(const UpstreamCall& hop, const Target& target,
                                                               const CallPlan& plan) = 0;
  // Closes every handle and connection; on the loop's thread (or once it has stopped).
  virtual void close() = 0;
  // Easy handles kept for the next calls (read from any thread).
  virtual size_t spare() const = 0;
};

}  // namespace corvane::gateway
