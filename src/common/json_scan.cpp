#include "common/json_scan.h"

#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <string>

#include "common/strings.h"

namespace corvane::common {

namespace {

using boost::system::error_code;

// The parser's handler: joins keys and strings that arrive in parts, remembers which
// member a value belongs to, and hands each event to every reader.
class Fanout {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t kMaxDepth = 256;

  void start(std::string_view input, std::initializer_list<JsonReader*> readers) {
    input_ = input;
    readers_ = readers;
    depth_ = 0;
    keyParts_ = false;
    key_.clear();
    keyView_ = {};
    text_.clear();
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) {
    auto k = key();
    for (auto* r : readers_) r->beginObject(k);
    return push(true, ec);
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    for (auto* r : readers_) r->endObject();
    return true;
  }
  bool on_array_begin(error_code& ec) {
    auto k = key();
    for (auto* r : readers_) r->beginArray(k);
    return push(false, ec);
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    for (auto* r : readers_) r->endArray();
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    if (!keyParts_) key_.clear();
    keyParts_ = true;
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code&) {
    // A key without escapes points into the input and stays valid for the whole pass;
    // others are unescaped into a buffer of the parser that the next string reuses.
    bool inInput = s.data() >= input_.data() && s.data() + s.size() <= input_.data() + input_.size();
    if (!keyParts_ && inInput) {
      keyView_ = std::string_view(s.data(), s.size());
      return true;
    }
    if (!keyParts_) key_.clear();
    keyParts_ = false;
    key_.append(s.data(), s.size());
    keyView_ = key_;
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code&) {
    std::string_view value(s.data(), s.size());
    if (!text_.empty()) {
      text_.append(s.data(), s.size());
      value = text_;
    }
    auto k = key();
    for (auto* r : readers_) r->string(k, value);
    text_.clear();
    return true;
  }
  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t v, json::string_view, error_code&) { return number(json::value(v)); }
  bool on_uint64(std::uint64_t v, json::string_view, error_code&) { return number(json::value(v)); }
  bool on_double(double v, json::string_view, error_code&) { return number(json::value(v)); }
  bool on_bool(bool v, error_code&) { return literal(json::value(v)); }
  bool on_null(error_code&) { return literal(json::value(nullptr)); }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  // The member name of the value that starts now: only directly inside an object.
  std::string_view key() const { return depth_ > 0 && inObject_[depth_ - 1] ? keyView_ : std::string_view(); }
  bool push(bool object, error_code& ec) {
    if (depth_ == kMaxDepth) {  // the parser's own depth limit comes first
      ec = json::error::too_deep;
      return false;
    }
    inObject_[depth_++] = object;
    return true;
  }
  bool number(const json::value& v) {
    auto k = key();
    for (auto* r : readers_) r->number(k, v);
    return true;
  }
  bool literal(const json::value& v) {
    auto k = key();
    for (auto* r : readers_) r->literal(k, v);
    return true;
  }

  std::string_view input_;
  std::initializer_list<JsonReader*> readers_;
  std::array<bool, kMaxDepth> inObject_{};
  std::size_t depth_ = 0;
  std::string key_;  // a key that had to be unescaped or came in parts
  std::string_view keyView_;
  bool keyParts_ = false;
  std::string text_;
};

// The options of every pass, as parseJSON's.
json::parse_options scanOptions() {
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = Fanout::kMaxDepth;
  return opts;
}

// Keeps the one number of a text that is only that number.
class NumberValue {
 public:
  static constexpr std::size_t max_object_size = 0;
  static constexpr std::size_t max_array_size = 0;
  static constexpr std::size_t max_key_size = 0;
  static constexpr std::size_t max_string_size = 0;

  json::value value;
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return false; }
  bool on_object_end(std::size_t, error_code&) { return false; }
  bool on_array_begin(error_code&) { return false; }
  bool on_array_end(std::size_t, error_code&) { return false; }
  bool on_key_part(json::string_view, std::size_t, error_code&) { return false; }
  bool on_key(json::string_view, std::size_t, error_code&) { return false; }
  bool on_string_part(json::string_view, std::size_t, error_code&) { return false; }
  bool on_string(json::string_view, std::size_t, error_code&) { return false; }
  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t v, json::string_view, error_code&) { return value = v, true; }
  bool on_uint64(std::uint64_t v, json::string_view, error_code&) { return value = v, true; }
  bool on_double(double v, json::string_view, error_code&) { return value = v, true; }
  bool on_bool(bool, error_code&) { return false; }
  bool on_null(error_code&) { return false; }
  bool on_comment_part(json::string_view, error_code&) { return false; }
  bool on_comment(json::string_view, error_code&) { return false; }
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p as a UTF-16 unit, or -1.
int32_t hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hexDigit(p[i]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

}  // namespace

json::value JsonNumber::value() const {
  if (value_) return *value_;
  if (text_.empty()) return json::value(int_);
  // The parser's own conversion, so that every digit counts as it would in scanJSON.
  static thread_local json::basic_parser<NumberValue> parser(scanOptions());
  parser.reset();
  error_code ec;
  parser.write_some(false, text_.data(), text_.size(), ec);
  return ec ? json::value() : parser.handler().value;
}

namespace detail {

const char* decodeEscaped(const char* p, const char* end, std::string& out) {
  for (;;) {
    // p is at a backslash.
    if (end - p < 2) return nullptr;
    char c = p[1];
    p += 2;
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        int32_t unit = hex4(p, end);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return nullptr;
        p += 4;
        char32_t cp = char32_t(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {  // only as the first of a pair
          if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return nullptr;
          int32_t low = hex4(p + 2, end);
          if (low < 0xDC00 || low > 0xDFFF) return nullptr;
          p += 6;
          cp = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
        }
        appendRune(out, cp);
        break;
      }
      default: return nullptr;
    }
    const char* stop = stringStop(p, end);
    out.append(p, stop);
    if (stop == end) return nullptr;
    if (*stop == '"') return stop + 1;
    if (*stop != '\\') return nullptr;
    p = stop;
  }
}

SkimBuffers& skimBuffers() {
  static thread_local SkimBuffers buffers;
  return buffers;
}

}  // namespace detail

bool scanJSON(std::string_view text, std::initializer_list<JsonReader*> readers) {
  // One parser per thread, reused: its buffers are allocated once, not for every text.
  static thread_local json::basic_parser<Fanout> parser(scanOptions());
  parser.reset();
  parser.handler().start(text, readers);
  error_code ec;
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  return !ec && n == text.size();
}

}  // namespace corvane::common
