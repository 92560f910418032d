#include "common/json_scan.h"

#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <string>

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

}  // namespace

bool scanJSON(std::string_view text, std::initializer_list<JsonReader*> readers) {
  // One parser per thread, reused: its buffers are allocated once, not for every text.
  static thread_local json::basic_parser<Fanout> parser = [] {
    json::parse_options opts;
    opts.allow_invalid_utf8 = true;
    opts.max_depth = Fanout::kMaxDepth;
    return json::basic_parser<Fanout>(opts);
  }();
  parser.reset();
  parser.handler().start(text, readers);
  error_code ec;
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  return !ec && n == text.size();
}

}  // namespace corvane::common
