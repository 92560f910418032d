#include "privacy/stream_filter.h"

#include "privacy/chat_rewriter.h"
#include "privacy/event_restorer.h"

namespace corvane::privacy {

std::unique_ptr<Filter> StreamFilter(Filter* base, bool chat) {
  const auto* withPairs = dynamic_cast<const FilterPairs*>(base);
  if (!withPairs) return nullptr;
  // A chat stream is rewritten whenever the shield is on, so that the client sees the
  // same form of events whether or not anything was masked.
  if (chat) return std::make_unique<SseChatRewriter>(withPairs->Pairs());
  if (withPairs->Pairs().empty()) return nullptr;
  return std::make_unique<SseEventRestorer>(withPairs->Pairs());
}

}  // namespace corvane::privacy
