// Traits of requests and answers that hint at which model really served a call: the model
// name and fingerprint the upstream reports, reasoning output, and the characters of prompt
// and answer that stand behind the billed tokens. Pure functions; a body that is not JSON
// gives empty traits. They read the JSON in one pass without building a tree, since the
// relay runs them on every event of every stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_scan.h"

namespace corvane::verify {

inline constexpr int64_t kMaxContentChars = 65536;
inline constexpr int64_t kMaxPromptChars = 4194304;

struct RespMeta {
  std::string Model;         // model name the upstream reported
  std::string Fingerprint;   // system fingerprint, when the upstream gives one
  bool Reasoning = false;    // the answer carried reasoning content
  int64_t ContentChars = 0;  // characters of answer text, capped at 65,536

  bool operator==(const RespMeta&) const = default;
};

// The traits of one response document (a whole answer, or one event of a stream).
RespMeta collectJSONMeta(std::string_view body);

// The reader behind collectJSONMeta, for a pass that other readers share (the relay reads
// token usage in the same pass). Its result is meaningful only when the pass succeeded;
// `reset` readies it for the next document.
class MetaReader : public common::JsonReader {
 public:
  void beginObject(std::string_view key) override { open(key, true); }
  void endObject() override { close(); }
  void beginArray(std::string_view key) override { open(key, false); }
  void endArray() override { close(); }
  void string(std::string_view key, std::string_view value) override;
  void number(std::string_view key, const boost::json::value&) override { member(key); }
  void literal(std::string_view key, const boost::json::value&) override { member(key); }
  const RespMeta& result() const { return meta_; }
  void reset();

 private:
  enum class Type { other, text, thinking };
  struct Frame {
    bool object = false;
    bool visited = false;   // its members are looked at
    Type type = Type::other;  // its "type" member
    int64_t textChars = 0;  // its "text" member, which counts once the type is known
    std::string model, fingerprint;            // its own members
    std::string innerModel, innerFingerprint;  // the first found in the containers it visits
  };
  void open(std::string_view key, bool object);
  void close();
  void member(std::string_view key);
  // Frames are kept for the next document, so their strings keep their storage.
  std::vector<Frame> stack_;
  size_t depth_ = 0;
  RespMeta meta_;
};

// Adds the traits of one stream event to those of the events before it: the first model
// and fingerprint win, reasoning sticks, answer characters add up to the cap.
void mergeStreamMeta(RespMeta& total, const RespMeta& event);

// Characters of prompt text in a request body (messages, system, instructions, content
// parts), capped at 4,194,304.
int64_t countPromptChars(std::string_view body);

// The reader behind countPromptChars, for a pass that other readers share. Its total is
// meaningful only when the pass succeeded.
class PromptReader : public common::JsonReader {
 public:
  void beginObject(std::string_view key) override { open(key, true); }
  void endObject() override { stack_.pop_back(); }
  void beginArray(std::string_view key) override { open(key, false); }
  void endArray() override { stack_.pop_back(); }
  void string(std::string_view key, std::string_view value) override;
  int64_t total() const;

 private:
  struct Frame {
    bool object = false;
    bool visited = false;
    std::string parent;  // the name it was reached under; arrays pass theirs on
  };
  void open(std::string_view key, bool object);
  std::vector<Frame> stack_;
  int64_t total_ = 0;
};

// 64-bit FNV-1a of the whole body: two requests count as the same prompt only when their
// bodies are byte for byte equal.
uint64_t hashRequest(std::string_view body);

}  // namespace corvane::verify
