// Choosing the channels for a model and exchanging the request with them, with failover.
#pragma once

#include <memory>
#include <variant>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "gateway/http.h"
#include "gateway/upstream.h"

namespace corvane::gateway {

class App;

// The relay as a whole failed: no channel may serve the model (404) or every one failed (502).
struct RelayError {
  int Status = 502;
  std::string Kind;   // "openai" or "anthropic": the form of the failure body
  std::string Model;
  std::string Cause;  // empty: "model %q 无可用渠道"
  std::string message() const;
};

struct RelayAnswer {
  std::unique_ptr<UpstreamResponse> response;  // releasing it ends the call
  config::Channel channel;
};

// Channels that list the model (by priority), then the catch-all channels (by priority).
std::vector<config::Channel> candidates(const config::Config& cfg, const std::string& model);

// One upstream exchange with one channel: URL from the channel, client headers without
// hop-by-hop and credential headers, the channel's own authentication.
common::Result<std::unique_ptr<UpstreamResponse>> doOne(UpstreamClient& client, const config::Channel& ch,
                                                        const std::string& path, std::string_view body,
                                                        const Headers& headers, CancelSignal cancel);

// Tries the candidates in order until one answers something other than 429 or 5xx.
// The answer's body is not read here.
std::variant<RelayAnswer, RelayError> relayRequest(UpstreamClient& client, const config::Config& cfg,
                                                   const std::string& kind, const std::string& path,
                                                   const std::string& model, std::string_view body,
                                                   const Headers& headers, const CancelSignal& cancel);

// The failure answer in the OpenAI or the Anthropic form.
void relayFail(ResponseWriter& w, const RelayError& err);

// The client's request headers, every value in order.
Headers requestHeaders(const Request& req);

}  // namespace corvane::gateway
