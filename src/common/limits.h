// Bounds on what bytes from outside (upstream answers, client requests) can make the
// gateway hold in memory.
#pragma once

#include <cstddef>

namespace corvane::common {

// The longest line of an event stream that is held back to be read (usage, traits, the
// restoration of chat events). A longer line is still relayed byte for byte as it comes;
// it is only no longer read, and reading resumes with the next line.
constexpr size_t kMaxEventLine = size_t(4) << 20;

}  // namespace corvane::common
