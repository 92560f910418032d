// The reading of stream events as it was before the quick pass and the shapes: the parser
// with the usage and trait readers of that time, kept as the reference that the tests and
// the event_scan fuzz target compare the production reading with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_scan.h"
#include "records/usage.h"
#include "verify/meta.h"

namespace corvane::reference {

using records::Usage;
using verify::RespMeta;
namespace json = boost::json;

class MetaReader final : public common::JsonReader {
 public:
  void beginObject(std::string_view key) override { open(key, true); }
  void endObject() override { close(); }
  void beginArray(std::string_view key) override { open(key, false); }
  void endArray() override { close(); }
  void string(std::string_view key, std::string_view value) override;
  void number(std::string_view key, const boost::json::value& value) override {
    numberAnywhere(key, value);
    member(key);
  }
  void literal(std::string_view key, const boost::json::value&) override { member(key); }
  const RespMeta& result() const { return meta_; }
  void reset();

 private:
  enum class Type { other, text, thinking, outputText, outputDelta, reasoningText, reasoningDelta, reasoningItem };
  enum class Via { other, output, content };  // the member name a container was opened under
  struct Frame {
    bool object = false;
    bool visited = false;   // its members are looked at
    Via via = Via::other;
    Type type = Type::other;  // its "type" member
    // Its "text", "thinking" and string "delta" members, which count once the type is known.
    int64_t textChars = 0, textCJK = 0, thinkingChars = 0, thinkingCJK = 0, deltaChars = 0, deltaCJK = 0;
    std::string model, fingerprint;            // its own members
    std::string innerModel, innerFingerprint;  // the first found in the containers it visits
  };
  void numberAnywhere(std::string_view key, const boost::json::value& value);
  void open(std::string_view key, bool object);
  void close();
  void member(std::string_view key);
  // Frames are kept for the next document, so their strings keep their storage.
  std::vector<Frame> stack_;
  size_t depth_ = 0;
  RespMeta meta_;
};

class UsageReader final : public common::JsonReader {
 public:
  void number(std::string_view key, const json::value& value) override;
  Usage result() const { return {prompt_.value_or(0), completion_.value_or(0)}; }
  void reset() { prompt_.reset(), completion_.reset(); }

 private:
  std::optional<int64_t> prompt_, completion_;
};

Usage parseUsageFromJSON(std::string_view bytes);
RespMeta collectJSONMeta(std::string_view body);

class SseScanner {
 public:
  explicit SseScanner(bool traits = true) : traits_(traits) {}
  void feed(std::string_view chunk);
  const Usage& usage() const { return usage_; }
  const RespMeta& meta() const { return meta_; }
  uint64_t textEvents() const { return textEvents_; }

 private:
  void scanLine(std::string_view line);
  bool traits_;
  std::string line_;
  bool skipping_ = false;
  Usage usage_;
  RespMeta meta_;
  uint64_t textEvents_ = 0;
  UsageReader eventUsage_;
  MetaReader eventMeta_;
};

}  // namespace corvane::reference
