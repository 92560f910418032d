// Choosing the channels for a model and exchanging the request with them, with failover.
#pragma once

#include <functional>
#include <memory>
#include <variant>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "gateway/channel_health.h"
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
  std::string Channel;  // the channel the call was on when its client left; empty otherwise
  // "<channel>: <what happened>" for every candidate in the order they came up.
  std::vector<std::string> Attempts;
  std::string message() const;
  // The request log's text: every attempt when there was more than one.
  std::string record() const;
};

struct RelayAnswer {
  std::unique_ptr<UpstreamResponse> response;  // releasing it ends the call
  const config::Channel* channel;  // in the configuration the call was relayed with
  std::string body;  // the whole body, when `relayRequest` was asked to read it
};

// The attempt text of a channel passed over for its cool-down.
inline constexpr const char kSkippedCooling[] = "冷却中跳过";

// A failure answer (429, 5xx) is read only this far before its connection is dropped.
constexpr size_t kFailureDrainBytes = 64 * 1024;
constexpr std::chrono::milliseconds kFailureDrainTime{1000};

// Channels that list the model (by priority), then the catch-all channels (by priority):
// pointers into `cfg`, which must outlive them.
std::vector<const config::Channel*> candidates(const config::Config& cfg, const std::string& model);

// The upstream call for one channel: URL from the channel, client headers without
// hop-by-hop and credential headers, the channel's own authentication.
common::Result<UpstreamCall> channelCall(const config::Channel& ch, const std::string& path, std::string_view body,
                                         const Headers& headers);

// One upstream exchange with one channel, from a thread that is not an event loop; the
// call is cancelled once `gone` answers true.
common::Result<std::unique_ptr<BlockingResponse>> doOne(UpstreamClient& client, const config::Channel& ch,
                                                        const std::string& path, std::string_view body,
                                                        const Headers& headers, std::function<bool()> gone);

// Tries the candidates in order until one answers something other than 429 or 5xx, on
// the calling loop; channels that `health` has in cool-down come after the others, and
// every outcome that judges a channel is reported to it. A streamed answer is only taken
// once its first body byte is in (the channel's first-byte limit). With `wholeBody` (an answer that is not streamed) the answer's body
// is read here, at most kMaxPlainBody bytes, and a body that breaks off or is longer is
// that candidate's transport failure; otherwise the body is not read here. Once `cancel`
// is triggered (the client has gone) the call in progress ends and no further candidate
// is tried.
Task<std::variant<RelayAnswer, RelayError>> relayRequest(UpstreamClient& client, ChannelHealth& health,
                                                         const config::Config& cfg, const std::string& kind,
                                                         const std::string& path, const std::string& model,
                                                         std::string_view body, const Headers& headers,
                                                         std::shared_ptr<CancelSignal> cancel, bool wholeBody);

// The failure answer in the OpenAI or the Anthropic form.
void relayFail(ResponseWriter& w, const RelayError& err);

// The client's request headers, every value in order.
Headers requestHeaders(const Request& req);

}  // namespace corvane::gateway
