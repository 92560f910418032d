#include "privacy/stream_filter.h"

#include "privacy/chat_rewriter.h"
#include "privacy/event_restorer.h"

namespace corvane::privacy {

std::unique_ptr<Filter> StreamFilter(Filter* base, bool chat) {
  const auto* withPairs = dynamic_cast<const FilterPairs*>(base);
  // Nothing to restore (this request's masking wrote no stand-in): the stream passes as
  // the upstream sent it.
  if (!withPairs || withPairs->Pairs().empty()) return nullptr;
  if (chat) return std::make_unique<SseChatRewriter>(withPairs->Pairs());
  return std::make_unique<SseEventRestorer>(withPairs->Pairs());
}

}  // namespace corvane::privacy
