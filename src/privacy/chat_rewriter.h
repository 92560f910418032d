// Restoration of a streamed chat completion, event by event: a stand-in may begin in the
// `content` of one chunk and end in the next, where no filter over the raw bytes could see
// it whole. Each chunk's text fields go through restoration filters that see each field of
// each choice as one continuous text, and the restored text is put back in place: every
// other member and byte of the chunk passes as the upstream sent it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "privacy/filter.h"
#include "privacy/literal_filter.h"
#include "privacy/sse_lines.h"

namespace corvane::privacy {

// A Filter over the upstream's bytes whose output is the restored event stream:
//  - lines that are not data lines (event names, comments, blank lines) and "[DONE]" pass
//    unchanged; a data line that is not a JSON object passes restored as text;
//  - in a chunk with choices, only the strings `content`, `reasoning_content`,
//    `reasoning` and tool-call `function.arguments` of each choice change, to what that
//    choice's filter for the field releases (possibly ""); a chunk whose strings all come
//    out unchanged passes byte for byte, and so does everything else in every chunk
//    (further choices, logprobs, usage, system_fingerprint, ids and names);
//  - text a filter still holds comes out before the chunk that finishes its choice, before
//    a chunk without choices, before "[DONE]" and at the end, as an extra chunk shaped like
//    the stream's own (its id, model and other members, one choice with that text);
//  - tool-call arguments have a filter per choice and call index; a call opens when its
//    index first appears or its `id` changes (an `id` and `name` repeated on every delta,
//    as some upstreams send them, open nothing), and the arguments held for the calls
//    before come out before it opens;
//  - an answer that is not an event stream passes through the literal filter, and so
//    does an unfinished last line and a line longer than the bound.
class SseChatRewriter : public EventStreamFilter {
 public:
  explicit SseChatRewriter(const PairMap& pairs);
  ~SseChatRewriter() override;

  // Where the parts of one chunk lie in its JSON text.
  struct Shape;

 private:
  struct ToolState {
    std::string id;  // raw `id` text; empty: none seen
    std::unique_ptr<Filter> args;
  };
  struct ChoiceState {
    std::unique_ptr<Filter> content, reasoningContent, reasoning;
    std::map<int64_t, ToolState> tools;  // by call index, in the order of the indexes
    std::vector<int64_t> opened;         // call indexes in the order they opened
  };
  // The last chunk with choices: the frame of the extra chunks.
  struct Envelope {
    std::string payload;
    size_t choicesB = 0, choicesE = 0;  // the `choices` value
    size_t cutB = 0, cutE = 0;          // the `usage` member with its comma (empty: none)
  };

  void readLine(std::string_view line) override;
  void passThrough(std::string_view bytes, bool lineEnds) override;
  void finishEvents() override;

  void process(std::string_view line, size_t payloadB, size_t payloadE);
  ChoiceState& choice(int64_t index);
  std::unique_ptr<Filter> textFilter() const;
  // Text still held for a choice: field by field, as extra chunks (into `out`).
  void flushChoice(int64_t index, ChoiceState& c, std::string& out, bool content, bool tools);
  void flushTool(int64_t choiceIndex, int64_t callIndex, ToolState& t, std::string& out);
  void flushAll(std::string& out);
  // An extra chunk in the frame of the last chunk, with one choice and `delta` (JSON).
  void emitExtra(std::string& out, int64_t choiceIndex, std::string_view delta) const;

  std::shared_ptr<const RestoreTable> text_;  // content and reasoning
  std::map<int64_t, ChoiceState> choices_;
  Envelope envelope_;
  bool haveEnvelope_ = false;
  std::unique_ptr<Shape> shape_;  // reused for every chunk
};

}  // namespace corvane::privacy
