// Traits of an answer that hint at which model really produced it.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::verify {

struct RespMeta {
  std::string Model;         // model name the upstream reported
  std::string Fingerprint;   // system fingerprint, when the upstream gives one
  bool Reasoning = false;    // the answer carried reasoning content
  int64_t ContentChars = 0;  // characters of answer text, capped at 65,536
};

}  // namespace corvane::verify
