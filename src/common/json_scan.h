// Reading a JSON text in one pass without building a tree, for readers that only look for
// a few members (token counts, traits) in texts that go by in large numbers. Several
// readers can share the pass.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace corvane::common {

// A number of the text, converted to a json::value (int64, uint64 or double, as the parser
// converts it) only when a reader asks for it.
class JsonNumber {
 public:
  explicit JsonNumber(const json::value& v) : value_(&v) {}
  explicit JsonNumber(int64_t v) : int_(v) {}
  // The number's text, known to be a JSON number that the parser accepts.
  explicit JsonNumber(std::string_view text) : text_(text) {}
  json::value value() const;

 private:
  const json::value* value_ = nullptr;
  std::string_view text_;  // when neither value_ nor int_
  int64_t int_ = 0;
};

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

class JsonShape;
template <class Reader>
bool skimJSON(std::string_view text, Reader& reader, JsonShape* shape = nullptr);
namespace detail {
// The first '"', '\\' or control character at or after `p` (`end` when there is none):
// where the parser stops reading a string's bytes as they are. Eight bytes at a time.
inline const char* stringStop(const char* p, const char* end) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
      // The lowest flagged byte of each term is exact (a borrow only runs upward from it).
      uint64_t hit = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((w - ones * 0x20) & ~w);
      hit &= highs;
      if (hit) return p + (std::countr_zero(hit) >> 3);
      p += 8;
    }
  }
  while (p != end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

// Whether n bytes at a and b are the same: the short runs between the values of two
// events, compared without a call.
inline bool sameBytes(const char* a, const char* b, size_t n) noexcept {
  uint64_t x, y;
  for (; n >= 8; n -= 8, a += 8, b += 8) {
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  for (; n; --n)
    if (*a++ != *b++) return false;
  return true;
}

// Decodes the rest of a string whose first escape is at `p` into `out` (which holds the
// bytes before it); past the closing quote, or null for anything skimJSON leaves to the
// parser (a lone surrogate, a bad escape, a control character, the end of the text).
const char* decodeEscaped(const char* p, const char* end, std::string& out);

// The string whose content starts at `p` (after its quote), unescaped into `buffer` when it
// has escapes; `p` moves past its closing quote. False for what skimJSON leaves to the
// parser.
inline bool scanString(const char*& p, const char* end, std::string& buffer, std::string_view& out, bool& escaped) {
  const char* begin = p;
  const char* stop = stringStop(p, end);
  if (stop == end) return false;
  escaped = *stop == '\\';
  if (!escaped) {
    out = std::string_view(begin, size_t(stop - begin));
    p = stop + 1;
    return *stop == '"';
  }
  buffer.assign(begin, stop);
  p = decodeEscaped(stop, end, buffer);
  out = buffer;
  return p != nullptr;
}

// Scans the number at `p`, -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, and moves `p`
// past it. False for what skimJSON leaves to the parser: no number there, an exponent of
// more than 9 digits or a number of more than 100 characters (the parser decides whether
// their exponent overflows). An integer of at most 18 digits, which the parser makes an
// int64 of, is converted at once.
inline bool scanNumber(const char*& p, const char* end, int64_t& integer, bool& isInteger) {
  const char* begin = p;
  bool negative = *p == '-';
  if (negative) ++p;
  if (p == end || *p < '0' || *p > '9') return false;
  uint64_t mantissa = 0;
  const char* digits = p;
  if (*p == '0') {
    ++p;
  } else {
    while (p != end && *p >= '0' && *p <= '9') mantissa = mantissa * 10 + uint64_t(*p++ - '0');
  }
  isInteger = p - digits <= 18;
  if (p != end && *p == '.') {
    isInteger = false;
    const char* first = ++p;
    while (p != end && *p >= '0' && *p <= '9') ++p;
    if (p == first) return false;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    isInteger = false;
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    const char* first = p;
    while (p != end && *p >= '0' && *p <= '9') ++p;
    if (p == first || p - first > 9) return false;
  }
  if (p - begin > 100) return false;
  integer = negative ? -int64_t(mantissa) : int64_t(mantissa);
  return true;
}

// Buffers for unescaped keys and strings.
struct SkimBuffers {
  std::string key, value;
};
SkimBuffers& skimBuffers();  // the thread's own
inline const json::value kTrue(true), kFalse(false), kNull(nullptr);
}  // namespace detail

// The events of the last text that skimJSON read, with where their names and values stand
// in it, so that a next text of the same shape is read by comparing the two instead of
// parsing it: the events of a stream repeat the same members and differ only in some
// strings and numbers. A reader is handed the same events as by skimJSON. The values a
// reader has no use for (its `quiet` names) are left out when the shape is taken, so a
// shape is replayed to the kind of reader it was taken with.
class JsonShape {
 public:
  // Texts longer than this are not kept (a stream holds its shape for its whole length).
  static constexpr size_t kMaxText = 4096;

  // Reads `text` if it is the last text read with the contents of some strings and numbers
  // changed (their tokens still strings and numbers), all else byte for byte the same:
  // then it is JSON exactly when the last text was, and its events are the last text's
  // with those values. False otherwise; the reader may then have seen part of it and is
  // to be reset. After a success the shape is that of `text`; after a failure there is
  // none until skimJSON takes one.
  template <class Reader>
  bool replay(std::string_view text, Reader& reader);

 private:
  template <class Reader>
  friend bool skimJSON(std::string_view, Reader&, JsonShape*);
  enum class Kind : uint8_t { beginObject, endObject, beginArray, endArray, string, number, literal };
  struct Event {
    Kind kind;
    bool escaped = false;    // a string with escapes
    bool isInteger = false;  // a number converted at once
    bool quiet = false;      // a value the reader has no use for: checked, not handed on
    uint16_t keyLen = 0;
    uint32_t keyAt = 0;
    uint32_t at = 0, len = 0;  // a string's content, a number's text
    union {
      int64_t integer = 0;
      const json::value* literal;
    };
  };
  void start() {
    events_.clear();
    if (events_.capacity() == 0) events_.reserve(32);  // the events of a usual stream event
    recording_ = true;
  }
  void record(Kind kind, std::string_view key, std::string_view text) {
    if (!recording_) return;
    bool inText = key.data() >= text.data() && key.data() + key.size() <= text.data() + text.size();
    if (events_.size() == kMaxEvents || (!key.empty() && !inText)) {
      recording_ = false;  // too many events, or a name with escapes
      return;
    }
    Event& e = events_.emplace_back();
    e.kind = kind;
    e.keyAt = key.empty() ? 0 : uint32_t(key.data() - text.data());
    e.keyLen = uint16_t(key.size());
  }
  void finish(std::string_view text, bool ok) {
    valid_ = ok && recording_;
    recording_ = false;
    if (valid_) text_.assign(text);
  }
  static constexpr size_t kMaxEvents = 512;
  std::string text_;
  std::vector<Event> events_;
  bool valid_ = false, recording_ = false;
};

// A quick pass over `text` for one reader type, without virtual calls, that hands the
// reader the same events in the same order as scanJSON: `Reader` has JsonReader's member
// functions, with number taking a JsonNumber. True when it read the whole text as one JSON
// value. False when it met anything it leaves to the parser: every text that is not JSON,
// and also lone surrogates, numbers with long exponents, nesting deeper than 64 and white
// space around the document; the reader has then seen part of it and is to be reset and
// run through scanJSON, which decides. With `shape`, the shape of a text of at most
// JsonShape::kMaxText bytes that it reads is taken. A Reader with `bool quiet(key)` is not
// handed the strings, numbers and literals under the names for which it says true.
//
// Everything it accepts the parser accepts too (strict JSON: strings without control
// characters and with valid escapes, any other bytes kept as they are), so a text read
// here gives exactly what scanJSON would give.
template <class Reader>
bool skimJSON(std::string_view text, Reader& reader, JsonShape* shape) {
  constexpr int kMaxDepth = 64;
  using Kind = JsonShape::Kind;
  if (shape) {
    shape->finish({}, false);
    if (text.size() <= JsonShape::kMaxText) shape->start();
  }
  const char* p = text.data();
  const char* const end = p + text.size();
  uint64_t objects = 0;  // bit d: the container at depth d is an object
  int depth = 0;
  std::string_view key;
  detail::SkimBuffers& buffers = detail::skimBuffers();
  auto space = [&] {
    while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  };
  auto record = [&](Kind kind) {
    if (shape) shape->record(kind, key, text);
  };
  // A value that changes nothing for the reader, going by its name, is not handed on.
  auto quiet = [&] {
    if constexpr (requires { reader.quiet(key); }) return reader.quiet(key);
    else return false;
  };
  auto at = [&](const char* from) {
    if (shape && shape->recording_) {
      auto& e = shape->events_.back();
      e.at = uint32_t(from - text.data());
      e.len = uint32_t(p - from);
    }
  };

value:
  if (p == end) return false;
  switch (*p) {
    case '{':
      record(Kind::beginObject);
      reader.beginObject(key);
      if (depth == kMaxDepth) return false;
      objects |= uint64_t(1) << depth;
      ++depth;
      ++p;
      space();
      if (p != end && *p == '}') {
        ++p;
        --depth;
        record(Kind::endObject);
        reader.endObject();
        goto next;
      }
      goto member;
    case '[':
      record(Kind::beginArray);
      reader.beginArray(key);
      if (depth == kMaxDepth) return false;
      objects &= ~(uint64_t(1) << depth);
      ++depth;
      ++p;
      space();
      key = {};
      if (p != end && *p == ']') {
        ++p;
        --depth;
        record(Kind::endArray);
        reader.endArray();
        goto next;
      }
      goto value;
    case '"': {
      std::string_view s;
      bool escaped;
      const char* begin = ++p;
      if (!detail::scanString(p, end, buffers.value, s, escaped)) return false;
      record(Kind::string);
      bool q = quiet();
      if (shape && shape->recording_) shape->events_.back().escaped = escaped, shape->events_.back().quiet = q;
      --p;  // the closing quote is no part of the content
      at(begin);
      ++p;
      if (!q) reader.string(key, s);
      goto next;
    }
    case 't':
    case 'f':
    case 'n': {
      const json::value& v = *p == 't' ? detail::kTrue : *p == 'f' ? detail::kFalse : detail::kNull;
      std::string_view word = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
      if (size_t(end - p) < word.size() || std::string_view(p, word.size()) != word) return false;
      p += word.size();
      if (quiet()) goto next;  // nothing to check again either: its bytes are compared
      record(Kind::literal);
      if (shape && shape->recording_) shape->events_.back().literal = &v;
      reader.literal(key, v);
      goto next;
    }
    default: {
      const char* begin = p;
      int64_t integer;
      bool isInteger;
      if (!detail::scanNumber(p, end, integer, isInteger)) return false;
      record(Kind::number);
      bool q = quiet();
      if (shape && shape->recording_) {
        auto& e = shape->events_.back();
        e.integer = integer;
        e.isInteger = isInteger;
        e.quiet = q;
      }
      at(begin);
      if (q) goto next;
      if (isInteger) reader.number(key, JsonNumber(integer));
      else reader.number(key, JsonNumber(std::string_view(begin, size_t(p - begin))));
      goto next;
    }
  }

member:  // at a member's name
  if (p == end || *p != '"') return false;
  {
    bool escaped;
    ++p;
    if (!detail::scanString(p, end, buffers.key, key, escaped)) return false;
  }
  space();
  if (p == end || *p != ':') return false;
  ++p;
  space();
  goto value;

next:  // after a value
  if (depth == 0) {
    if (p != end) return false;
    if (shape) shape->finish(text, true);
    return true;
  }
  space();
  if (p == end) return false;
  if (objects >> (depth - 1) & 1) {
    if (*p == ',') {
      ++p;
      space();
      goto member;
    }
    if (*p != '}') return false;
    ++p;
    --depth;
    key = {};
    record(Kind::endObject);
    reader.endObject();
    goto next;
  }
  if (*p == ',') {
    ++p;
    space();
    key = {};
    goto value;
  }
  if (*p != ']') return false;
  ++p;
  --depth;
  key = {};
  record(Kind::endArray);
  reader.endArray();
  goto next;
}

template <class Reader>
bool JsonShape::replay(std::string_view text, Reader& reader) {
  if (!valid_) return false;
  valid_ = false;  // until the text is read through
  const char* const last = text_.data();
  const char* const cur = text.data();
  const size_t lastSize = text_.size(), curSize = text.size();
  // The common start of the two texts, compared eight bytes at a time: values there are
  // unchanged and need no scan.
  size_t same = 0;
  size_t common = std::min(lastSize, curSize);
  for (; same + 8 <= common; same += 8) {
    uint64_t a, b;
    std::memcpy(&a, last + same, 8);
    std::memcpy(&b, cur + same, 8);
    if (a != b) {
      if constexpr (std::endian::native == std::endian::little) same += size_t(std::countr_zero(a ^ b)) >> 3;
      break;
    }
  }
  while (same < common && last[same] == cur[same]) ++same;
  // Bytes before `pos` of the last text are checked; from there on the current text's
  // bytes stand `shift` further on.
  size_t pos = 0;
  ptrdiff_t shift = 0;
  // The bytes of the last text from `pos` up to `to` are in the current text unchanged.
  auto unchanged = [&](size_t to) {
    if (shift == 0 && to <= same) return true;
    ptrdiff_t from = ptrdiff_t(pos) + shift;
    if (from < 0 || size_t(from) + (to - pos) > curSize) return false;
    return detail::sameBytes(last + pos, cur + from, to - pos);
  };
  detail::SkimBuffers& buffers = detail::skimBuffers();
  for (Event& e : events_) {
    std::string_view key;
    if (e.keyLen) {
      ptrdiff_t at = ptrdiff_t(e.keyAt) + shift;
      if (size_t(at) + e.keyLen > curSize) return false;
      e.keyAt = uint32_t(at);
      key = std::string_view(cur + at, e.keyLen);
    }
    switch (e.kind) {
      case Kind::beginObject: reader.beginObject(key); break;
      case Kind::endObject: reader.endObject(); break;
      case Kind::beginArray: reader.beginArray(key); break;
      case Kind::endArray: reader.endArray(); break;
      case Kind::literal: reader.literal(key, *e.literal); break;
      case Kind::string:
      case Kind::number: {
        size_t lastEnd = e.at + e.len;
        const char* begin = cur + ptrdiff_t(e.at) + shift;
        const char* p = begin;
        std::string_view s;
        if (shift == 0 && lastEnd < same) {
          // The value and the byte after it are as they were.
          if (e.quiet) break;
          if (e.kind == Kind::string && e.escaped) detail::scanString(p, cur + curSize, buffers.value, s, e.escaped);
          else s = std::string_view(begin, e.len);
        } else {
          // Everything before the value is as it was, so its token starts as it did.
          if (!unchanged(e.at)) return false;
          if (e.kind == Kind::string) {
            if (!detail::scanString(p, cur + curSize, buffers.value, s, e.escaped)) return false;
            --p;
          } else {
            if (!detail::scanNumber(p, cur + curSize, e.integer, e.isInteger)) return false;
          }
          e.at = uint32_t(begin - cur);
          e.len = uint32_t(p - begin);
          pos = lastEnd;
          shift = ptrdiff_t(e.at + e.len) - ptrdiff_t(lastEnd);
          if (e.quiet) break;
          if (e.kind == Kind::number) s = std::string_view(begin, e.len);
        }
        if (e.kind == Kind::string) reader.string(key, s);
        else if (e.isInteger) reader.number(key, JsonNumber(e.integer));
        else reader.number(key, JsonNumber(s));
        break;
      }
    }
  }
  if (!unchanged(lastSize) || ptrdiff_t(curSize) != ptrdiff_t(lastSize) + shift) return false;
  text_.assign(text);
  valid_ = true;
  return true;
}

}  // namespace corvane::common
