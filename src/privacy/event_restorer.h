// Restoration of the other streamed answers (Anthropic messages, OpenAI responses): their
// text arrives as deltas spread over many events, each delta a string of its own, so a
// stand-in that a model writes token by token never stands whole in one event. Each delta
// goes through a filter that sees its stream (one content block, one output item) as one
// continuous text; every other event is restored as it is.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "privacy/filter.h"
#include "privacy/literal_filter.h"
#include "privacy/sse_lines.h"

namespace corvane::privacy {

namespace json = boost::json;

// A Filter over the upstream's bytes that writes the events restored:
//  - a delta event (Anthropic content_block_delta with text, thinking or partial_json;
//    a responses event whose type ends in ".delta") keeps its lines and members; only its
//    delta string changes, to what the delta's stream releases (it may be empty), and an
//    event whose delta comes out unchanged goes out byte for byte;
//  - before the event that ends a delta's stream (content_block_stop, a ".done" event,
//    the end of the message or response, the end of the answer), the text still held
//    goes out as one more delta event of that stream;
//  - every other event, and an answer that is not an event stream, is restored as JSON
//    text; an event that breaks off at the end goes out restored as it came.
class SseEventRestorer : public EventStreamFilter {
 public:
  explicit SseEventRestorer(const PairMap& pairs);

 private:
  // The deltas of one content block or output item.
  struct Stream {
    std::unique_ptr<Filter> filter;
    json::object last;        // its latest delta event, the shape of one more
    std::string field;        // the member of `delta` (Anthropic) or "delta" (responses)
    std::string otherLines;   // the event's lines other than its data line
  };

  void readLine(std::string_view line) override;
  void endEvent();
  // True when the event was written (as a rewritten delta).
  bool rewriteDelta(json::object& event);
  void flushStream(const std::string& key);
  void flushWhere(const std::string& prefix);
  void emitRestored(std::string_view bytes);
  void passThrough(std::string_view bytes, bool lineEnds) override;
  void finishEvents() override;

  std::shared_ptr<const RestoreTable> text_;
  std::map<std::string, Stream> streams_;  // by key: which stream a delta belongs to
  std::vector<std::string> event_;  // the lines of the event being read
  size_t eventSize_ = 0;
  bool eventTooLong_ = false;  // its lines go out as they come, restored, until its end
};

}  // namespace corvane::privacy
