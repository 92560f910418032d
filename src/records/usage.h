// Token usage reported by an upstream for one call. Zero means no count was reported.
// Kept at this level because the statistics take it; the relay fills it in.
#pragma once

#include <cstdint>

namespace corvane::records {

struct Usage {
  int64_t Prompt = 0;      // prompt or input tokens
  int64_t Completion = 0;  // completion or output tokens

  bool operator==(const Usage&) const = default;
};

}  // namespace corvane::records
