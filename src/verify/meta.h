// Traits of requests and answers that hint at which model really served a call: the model
// name and fingerprint the upstream reports, reasoning output, and the characters of prompt
// and answer that stand behind the billed tokens. Pure functions; a body that is not JSON
// gives empty traits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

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
RespMeta collectJSONMeta(const boost::json::value& doc);

// Adds the traits of one stream event to those of the events before it: the first model
// and fingerprint win, reasoning sticks, answer characters add up to the cap.
void mergeStreamMeta(RespMeta& total, const RespMeta& event);

// Characters of prompt text in a request body (messages, system, instructions, content
// parts), capped at 4,194,304.
int64_t countPromptChars(std::string_view body);

// 64-bit FNV-1a of the whole body: two requests count as the same prompt only when their
// bodies are byte for byte equal.
uint64_t hashRequest(std::string_view body);

}  // namespace corvane::verify
