// Copying an upstream answer to the client while metering it: bounded captures, the
// event-stream scanner, token usage.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_scan.h"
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

// A JSON number as an integer: floats truncated toward zero; anything else is not a count.
std::optional<int64_t> toInt64(const json::value& v);
// The first prompt/input and completion/output token counts found anywhere in the JSON.
Usage parseUsageFromJSON(std::string_view bytes);

// The reader behind parseUsageFromJSON, for a pass that other readers share.
class UsageReader : public common::JsonReader {
 public:
  void number(std::string_view key, const json::value& value) override;
  Usage result() const { return {prompt_.value_or(0), completion_.value_or(0)}; }
  void reset() { prompt_.reset(), completion_.reset(); }

 private:
  std::optional<int64_t> prompt_, completion_;
};

// Reads the "data:" lines of a server-sent event stream for usage and, when asked for,
// traits. A line longer than common::kMaxEventLine is not held and not read, nor is a line
// whose start shows that it is no data line.
class SseScanner {
 public:
  explicit SseScanner(bool traits = true) : traits_(traits) {}
  void feed(std::string_view chunk);
  const Usage& usage() const { return usage_; }
  const verify::RespMeta& meta() const { return meta_; }
  // Events read so far that carried answer or reasoning text (traits only).
  uint64_t textEvents() const { return textEvents_; }

 private:
  void scanLine(std::string_view line);
  bool traits_;
  std::string line_;      // the unfinished line
  bool skipping_ = false;  // the unfinished line is not read (past the bound, or no data line): skip to its end
  Usage usage_;
  verify::RespMeta meta_;
  uint64_t textEvents_ = 0;
  // Reused for every event.
  UsageReader eventUsage_;
  verify::MetaReader eventMeta_;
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
