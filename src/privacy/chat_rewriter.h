// Restoration of a streamed chat completion, event by event: a stand-in may begin in the
// `content` of one chunk and end in the next, where no filter over the raw bytes could see
// it whole. Each chunk is parsed, its text fields go through restoration filters that see
// each field as one continuous text, and new, equivalent chunks carry the restored text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "privacy/filter.h"
#include "privacy/literal_filter.h"
#include "privacy/sse_lines.h"

namespace corvane::privacy {

namespace json = boost::json;

// A Filter over the upstream's bytes whose output is the rewritten event stream:
//  - "data: [DONE]" passes unchanged; lines that are not JSON objects (event names,
//    comments) are dropped; a chunk without choices (a closing usage report, an error)
//    passes re-serialised, after any text still held;
//  - every other chunk becomes a synthesized chunk {id, object, created, model, choices:
//    [{index 0, delta, finish_reason}]} with the restored `content`, `reasoning_content`
//    and tool-call `arguments`; a chunk whose text is all held back produces no event;
//  - tool-call arguments are restored per tool-call index, so that calls whose argument
//    deltas interleave never get each other's bytes;
//  - an answer that is not an event stream (an error body) passes through the literal
//    filter, and so does an unfinished last line and a line longer than the bound.
// Every event written is "data: ", compact JSON with members in key order, and a blank line.
// Chunks of the common form (one text delta, no tool calls) are read in one pass without
// building a tree; the others are parsed whole. Both give the same events.
class SseChatRewriter : public EventStreamFilter {
 public:
  explicit SseChatRewriter(const PairMap& pairs);
  ~SseChatRewriter() override;

  // What the rewriter takes from one chunk that has choices. Its views stay valid while
  // the chunk is processed.
  struct Chunk {
    bool hasId = false;  // `id` is a non-empty string: the stream identity follows this chunk
    std::string_view id, model;  // model: empty when not a string
    json::value created;         // null when absent
    std::string_view role, content, reasoning;  // empty when absent or not strings
    json::value finish;                         // null when absent
    const json::array* toolCalls = nullptr;
  };
  class ChunkReader;

 private:
  struct ToolCall {
    json::value id, type, fn;  // null: absent
    std::unique_ptr<Filter> args;
  };
  // A delta to write; members left empty are left out.
  struct Delta {
    std::string content, reasoning;
    std::string_view role;
    json::array toolCalls;
  };

  void readLine(std::string_view raw) override;
  // A parsed event: a chunk with choices goes to `process`, others pass re-serialised.
  void processParsed(const json::object& event);
  void process(const Chunk& chunk);
  void setIdentity(const Chunk& chunk);
  void writeIdentity();
  // The result entry of one tool-call element, or null for none.
  json::value toolCall(const json::object& element);
  void flushFeed(Filter& filter, std::string Delta::*field);
  void flushArgs(int64_t index);
  void flushAll();
  void emitRaw(const json::value& event);
  void emitEvent(const Delta& delta, const json::value& finish);
  void passThrough(std::string_view bytes, bool lineEnds) override;
  void finishEvents() override;
  std::unique_ptr<Filter> newFilter(const std::shared_ptr<const RestoreTable>& table) const;

  std::shared_ptr<const RestoreTable> text_;  // content and reasoning
  std::unique_ptr<Filter> content_, reason_;
  std::map<int64_t, ToolCall> tools_;  // by tool-call index
  int64_t toolIdx_ = 0;                // the last tool call that arrived with an id

  std::string id_, model_;
  json::value created_;  // null until a chunk with an id brings one
  std::string identity_;  // the written end of every chunk: created, id, model, object
  std::unique_ptr<ChunkReader> reader_;
};

}  // namespace corvane::privacy
