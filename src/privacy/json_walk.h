// One pass over a JSON text that says where each value lies, for the parts of the shield
// that edit a text in place (masking a request body, restoring an answer or an event):
// whatever they do not change keeps its bytes. Nothing is built or copied; only member
// names that hold escapes are decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::privacy {

enum class JsonType : uint8_t { object, array, string, number, literal };

// The member name of a value: its decoded text and where its raw text lies (between the
// quotes). Array elements and the root have none.
struct JsonKey {
  std::string_view name;
  size_t b = 0, e = 0;
  bool member = false;
};

class JsonVisitor {
 public:
  virtual ~JsonVisitor() = default;
  // An object or array whose opening bracket is at `at`.
  virtual void open(const JsonKey& key, JsonType type, size_t at) {}
  // Its end; `end` is just past the closing bracket.
  virtual void close(JsonType type, size_t end) {}
  // A string (b, e: its raw text between the quotes), a number or a literal (its text).
  virtual void scalar(const JsonKey& key, JsonType type, size_t b, size_t e) {}
};

// Walks `text` and tells the visitor about every value, in order. False when the text is
// not exactly one JSON value (or nests deeper than `maxDepth`); the visitor may then have
// seen part of it. Raw control characters in strings and unpaired surrogate escapes
// (which JSON parsers refuse) count as invalid.
bool walkJSON(std::string_view text, JsonVisitor& visitor, size_t maxDepth = 512);

// The text of a JSON string's raw content (between the quotes), escapes decoded. An
// escape that is not valid is kept as it is; a lone surrogate becomes U+FFFD.
std::string jsonUnescape(std::string_view raw);

}  // namespace corvane::privacy
