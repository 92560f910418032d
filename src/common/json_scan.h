// Reading a JSON text in one pass without building a tree, for readers that only look for
// a few members (token counts, traits) in texts that go by in large numbers. Several
// readers can share the pass.
#pragma once

#include <initializer_list>
#include <string_view>

#include "common/json.h"

namespace corvane::common {

// Told about every value of a document, in document order. `key` is the member name when
// the value is an object member, and empty for array elements and the document itself
// (a reader that needs the difference keeps its own stack of containers).
class JsonReader {
 public:
  virtual ~JsonReader() = default;
  virtual void beginObject(std::string_view key) {}
  virtual void endObject() {}
  virtual void beginArray(std::string_view key) {}
  virtual void endArray() {}
  virtual void string(std::string_view key, std::string_view value) {}
  // An int64, uint64 or double value.
  virtual void number(std::string_view key, const json::value& value) {}
  // true, false or null.
  virtual void literal(std::string_view key, const json::value& value) {}
};

// Runs the readers over `text` with the options of parseJSON (invalid UTF-8 kept, depth
// 256). False when the text is not exactly one JSON value; the readers may then have
// seen part of it.
bool scanJSON(std::string_view text, std::initializer_list<JsonReader*> readers);

}  // namespace corvane::common
