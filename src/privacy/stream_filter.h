// The restoration of a streamed answer, chosen by the form of its events.
#pragma once

#include <memory>

#include "privacy/filter.h"

namespace corvane::privacy {

// The filter for a streamed answer restored from `base`'s map: the chat event rewriter
// for a chat completion, the event restorer for the other streams. nullptr when `base`
// itself is to be used: it has no map to hand out, or an empty one.
std::unique_ptr<Filter> StreamFilter(Filter* base, bool chat);

}  // namespace corvane::privacy
