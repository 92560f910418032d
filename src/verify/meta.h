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
  bool Reasoning = false;    // the answer carried reasoning content (a reasoning member, even null)
  int64_t ContentChars = 0;  // characters of answer text, capped at 65,536

  // Read for the answer-density and reasoning traits; the members above keep their
  // long-standing meaning (responses-style text is not in ContentChars).
  int64_t OutputChars = 0;     // responses-style answer text: output_text parts and deltas, capped
  int64_t AnswerCJK = 0;       // CJK characters among ContentChars and OutputChars
  int64_t ReasoningChars = 0;  // visible reasoning text (thinking, reasoning_content, summaries), capped
  int64_t ReasoningCJK = 0;    // CJK characters among them
  bool ReasoningSeen = false;  // reasoning text, a reasoning item, or reasoning tokens billed
  int64_t ReasoningTok = 0;    // reasoning tokens billed (usage details)
  int64_t CacheTok = 0;        // prompt tokens written to or read from a prompt cache, billed apart

  bool operator==(const RespMeta&) const = default;
};

// Whether a character is written in a CJK script (Han, kana, Hangul, their punctuation and
// full-width forms): tokenizers spend about one token on each, against three to four
// characters per token for Latin text.
bool isCJK(char32_t c);
// Characters of `s` (as countChars) and, among them, the CJK ones.
int64_t countCharsCJK(std::string_view s, int64_t& cjk);

// The traits of one response document (a whole answer, or one event of a stream).
RespMeta collectJSONMeta(std::string_view body);

// The reader behind collectJSONMeta, for a pass that other readers share (the relay reads
// token usage in the same pass). Its result is meaningful only when the pass succeeded;
// `reset` readies it for the next document.
// It reads common::skimJSON's events too.
class MetaReader final : public common::JsonReader {
 public:
  void beginObject(std::string_view key) override { open(key, true); }
  void endObject() override { close(); }
  void beginArray(std::string_view key) override { open(key, false); }
  void endArray() override { close(); }
  void string(std::string_view key, std::string_view value) override;
  void number(std::string_view key, const boost::json::value& value) override { number(key, common::JsonNumber(value)); }
  void number(std::string_view key, const common::JsonNumber& value) {
    numberAnywhere(key, value);
    member(key);
  }
  void literal(std::string_view key, const boost::json::value&) override { member(key); }
  const RespMeta& result() const { return meta_; }
  void reset();
  // Whether a string, number or literal under this name can change the result; one under
  // any other name changes nothing (token counts are "..._tokens").
  static bool readsValue(std::string_view key) {
    switch (key.size()) {
      case 4: return key == "type" || key == "text";
      case 5: return key == "model" || key == "delta";
      case 7: return key == "content";
      case 8: return key == "thinking";
      case 18: return key == "system_fingerprint";
    }
    return reasoningMember(key) || key.ends_with("_tokens");
  }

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
    // Its own model and fingerprint members (the first that is not empty), else the first
    // found in the containers it visits: an own one replaces one found inside.
    std::string model, fingerprint;
    bool ownModel = false, ownFingerprint = false;
  };
  void numberAnywhere(std::string_view key, const common::JsonNumber& value);
  void open(std::string_view key, bool object);
  void close();
  static bool reasoningMember(std::string_view key) {
    switch (key.size()) {
      case 9: return key == "reasoning";
      case 16: return key == "thinking_content";
      case 17: return key == "reasoning_content";
    }
    return false;
  }
  // A member of any kind: its name may show reasoning.
  void member(std::string_view key) {
    if (depth_ == 0 || !stack_[depth_ - 1].object || !stack_[depth_ - 1].visited) return;
    if (reasoningMember(key)) meta_.Reasoning = true;
  }
  // Frames are kept for the next document, so their strings keep their storage.
  std::vector<Frame> stack_;
  size_t depth_ = 0;
  RespMeta meta_;
};

// Adds the traits of one stream event to those of the events before it: the first model
// and fingerprint win, reasoning sticks, answer characters add up to the cap, and a token
// count an event reports replaces the earlier one.
void mergeStreamMeta(RespMeta& total, const RespMeta& event);

// Characters of prompt text in a request body (messages, system, instructions, content
// parts), capped at 4,194,304.
int64_t countPromptChars(std::string_view body);

// What the prompt-density trait needs of a request body besides its characters.
struct PromptFacts {
  int64_t Chars = 0;     // as countPromptChars
  int64_t CJK = 0;       // CJK characters among them
  int64_t Messages = 0;  // items of the top-level "messages" or "input" list
  bool Tools = false;    // tool definitions, billed as prompt tokens but not counted as characters
  bool Media = false;    // images, files or audio, the same
};
PromptFacts promptFacts(std::string_view body);

// The reader behind countPromptChars, for a pass that other readers share. Its total is
// meaningful only when the pass succeeded.
class PromptReader : public common::JsonReader {
 public:
  void beginObject(std::string_view key) override { open(key, true); }
  void beginArray(std::string_view key) override { open(key, false); }
  void string(std::string_view key, std::string_view value) override;
  int64_t total() const;
  PromptFacts facts() const;
  void endObject() override;
  void endArray() override;


 private:
  struct Frame {
    bool object = false;
    bool visited = false;
    bool messageList = false;  // the top-level "messages" or "input" list
    bool toolList = false;     // the top-level "tools" or "functions" list
    std::string parent;  // the name it was reached under; arrays pass theirs on
  };
  void open(std::string_view key, bool object);
  std::vector<Frame> stack_;
  int64_t total_ = 0;
  int64_t cjk_ = 0;
  int64_t messages_ = 0;
  bool tools_ = false;
  bool media_ = false;
};

// 64-bit FNV-1a of the whole body: two requests count as the same prompt only when their
// bodies are byte for byte equal.
uint64_t hashRequest(std::string_view body);

}  // namespace corvane::verify
