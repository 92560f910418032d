// Reading token usage and traits from the answers the relay copies: whole JSON bodies and
// the "data:" lines of server-sent event streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_scan.h"
#include "records/usage.h"
#include "verify/meta.h"

namespace corvane::gateway {

using records::Usage;
namespace json = boost::json;

// A JSON number as an integer: floats truncated toward zero; anything else is not a count.
std::optional<int64_t> toInt64(const json::value& v);
// The first prompt/input and completion/output token counts found anywhere in the JSON.
Usage parseUsageFromJSON(std::string_view bytes);

// The reader behind parseUsageFromJSON, for a pass that other readers share. It reads
// common::skimJSON's events too.
class UsageReader final : public common::JsonReader {
 public:
  void number(std::string_view key, const json::value& value) override { number(key, common::JsonNumber(value)); }
  void number(std::string_view key, const common::JsonNumber& value);
  Usage result() const { return {prompt_.value_or(0), completion_.value_or(0)}; }
  void reset() { prompt_.reset(), completion_.reset(); }

 private:
  std::optional<int64_t> prompt_, completion_;
};

// Reads a whole answer for its usage and traits in one pass, as stream events are read;
// false when it is no JSON text (the readers' results then mean nothing).
bool readAnswerJSON(std::string_view body, UsageReader& usage, verify::MetaReader& meta);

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
  common::JsonShape shape_;  // of the last event read for traits
};

}  // namespace corvane::gateway
