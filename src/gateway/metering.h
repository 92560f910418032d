// Copying an upstream answer to the client while metering it: bounded captures; usage
// and traits are read by event_scan.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "gateway/event_scan.h"
#include "gateway/http.h"
#include "gateway/upstream.h"
#include "privacy/filter.h"
#include "records/usage.h"
#include "verify/meta.h"

namespace corvane::gateway {

using records::Usage;
namespace json = boost::json;

// Headers that belong to one connection and never cross the relay (lower case).
bool isHopByHop(std::string_view lowerName);

// Keeps the first `capN` bytes of a stream and counts them all. The bytes are kept as the
// pieces they came in, each allocated to its size, so a capture holds no slack.
class RespSink {
 public:
  explicit RespSink(int64_t capN) : capN_(capN) {}
  // Copies what still fits.
  void write(std::string_view data);
  // Takes `piece` itself when it fits whole (leaving it empty for the caller's next
  // read); otherwise copies what still fits and leaves it as it was.
  void keep(std::string& piece);
  // The captured bytes in one string.
  std::string text() const;
  int64_t total() const { return total_; }

 private:
  std::vector<std::string> pieces_;
  int64_t capN_;
  int64_t kept_ = 0;
  int64_t total_ = 0;
};

struct RelayResult {
  int64_t bytes = 0;  // written to the client
  int status = 0;
  Usage usage;
  verify::RespMeta meta;
  int64_t firstByteMs = 0;
  // Streams read for traits: when the first and the latest event with answer or reasoning
  // text arrived (none: the epoch), and whether a write had to wait for the client.
  std::chrono::steady_clock::time_point firstText, lastText;
  bool clientWaited = false;
  // Why the answer is incomplete: the upstream failed after its head, the client did not
  // read it within the call's time limit, or the shutdown cut it. Empty for a whole
  // answer, and for one whose client went away.
  std::string error;
  bool upstreamBroke = false;  // `error` is the upstream's: it broke off or fell silent
};

// The error of an answer that the gateway's shutdown cut short.
inline constexpr const char kCutByShutdown[] = "服务关闭,流被中断";

// A streamed answer moves in reads of at most this much, each written to the client
// before the next, so a client that does not read holds at most one read.
constexpr size_t kStreamReadSize = 16 * 1024;
constexpr int64_t kMaxPlainBody = 96LL << 20;

// Copies status, end-to-end headers and body to the client. Streamed answers go out read
// by read (kStreamReadSize at most) and are flushed as they come; others arrive here read whole
// (`body`, by relayRequest) and go out in one write. Usage, and the traits when `traits`
// asks for them (only passive verification uses them), are always taken from the bytes as
// the channel sent them. An answer that cannot be completed (the upstream broke off, the
// client did not read in time) ends abnormally for the client, never as a whole one.
// Runs on the connection's loop.
Task<RelayResult> writeResp(ResponseWriter& w, UpstreamResponse& resp, bool stream, std::string_view body,
                            privacy::Filter* filter, RespSink* clientSink, RespSink* upstreamSink, bool rewriteChat,
                            bool traits);

}  // namespace corvane::gateway
