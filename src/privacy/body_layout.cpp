#include "privacy/body_layout.h"

#include <algorithm>
#include <array>
#include <string>

#include "privacy/json_walk.h"

namespace corvane::privacy {

namespace {

// Member names whose string values (and the strings directly in their lists) belong to
// the protocol: rewriting them would change what the request means, not what it says.
constexpr std::array<std::string_view, 38> kProtocolNames = {
    "role",          "type",           "id",          "name",          "model",
    "object",        "status",         "tool_call_id", "call_id",      "tool_use_id",
    "item_id",       "response_id",    "previous_response_id", "conversation", "stop_reason",
    "finish_reason", "stop",           "stop_sequences", "media_type", "mime_type",
    "format",        "detail",         "service_tier", "reasoning_effort", "effort",
    "verbosity",     "voice",          "encoding_format", "modalities", "include",
    "truncation",    "tool_choice",    "required",    "ttl",           "prompt_cache_key",
    "file_id",       "container",      "summary",
};

// Member names whose string values are binary or signed: never rewritten.
constexpr std::array<std::string_view, 5> kBinaryNames = {
    "signature", "encrypted_content", "b64_json", "partial_image_b64", "file_data",
};

bool oneOf(std::string_view name, const auto& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool isBase64Byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// A data: URL with base64 content, or a long run of base64 text: binary, whatever its
// member is called. (Key detection would otherwise cut such runs into "keys".)
bool looksBinary(std::string_view raw) {
  if (raw.starts_with("data:")) {
    size_t comma = raw.find(',');
    return comma != std::string_view::npos && raw.substr(0, comma).ends_with(";base64");
  }
  if (raw.size() < 1024) return false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (isBase64Byte(c)) continue;
    if (c == '\\' && i + 1 < raw.size() && (raw[i + 1] == '/' || raw[i + 1] == 'n' || raw[i + 1] == 'r')) {
      ++i;  // "\/" as some encoders write the slash; line breaks of wrapped base64
      continue;
    }
    return false;
  }
  return true;
}

class LayoutReader : public JsonVisitor {
 public:
  explicit LayoutReader(std::string_view body, BodyLayout& out) : body_(body), out_(out) {}

  void open(const JsonKey& key, JsonType type, size_t) override {
    if (frames_.size() == 1 && frames_[0].object && key.name == "conversation" && type == JsonType::object)
      out_.continuesState = true;
    Frame f;
    f.object = type == JsonType::object;
    f.mode = childMode(key, type);
    frames_.push_back(std::move(f));
  }

  void close(JsonType, size_t) override {
    Frame& f = frames_.back();
    // A signed thinking block is checked upstream against its text; a "data" member is
    // text only in a plain-text document source.
    for (size_t i : f.thinking)
      if (f.signedBlock) dropped_[i] = true;
    for (size_t i : f.data)
      if (f.type != "text") dropped_[i] = true;
    frames_.pop_back();
  }

  void scalar(const JsonKey& key, JsonType type, size_t b, size_t e) override {
    if (frames_.empty()) {  // the whole body is one value
      if (type == JsonType::string && !looksBinary(body_.substr(b, e - b))) add(b, e, Region::Kind::text, 1);
      return;
    }
    Frame& f = frames_.back();
    std::string_view raw = body_.substr(b, e - b);
    if (frames_.size() == 1 && f.object) noteTopLevel(key.name, type, raw);
    if (f.object && key.name == "type" && type == JsonType::string) f.type = raw;
    if (f.object && key.name == "signature" && type == JsonType::string && !raw.empty()) f.signedBlock = true;

    switch (f.mode) {
      case Mode::verbatim: return;
      case Mode::userData:
        if (key.member) add(key.b, key.e, Region::Kind::key, 1);
        if (type == JsonType::string) add(b, e, Region::Kind::text, 1);
        else if (type == JsonType::number) add(b, e, Region::Kind::number, 1);
        return;
      case Mode::protocolList:
        if (!key.member && type == JsonType::string) return;
        break;
      case Mode::protocol: break;
    }
    if (type != JsonType::string) return;
    if (key.member) {
      if (oneOf(key.name, kBinaryNames) || oneOf(key.name, kProtocolNames)) return;
      if (key.name == "thinking") {
        f.thinking.push_back(regions_.size());
        add(b, e, Region::Kind::text, 1);
        return;
      }
      if (key.name == "data") {
        f.data.push_back(regions_.size());
        add(b, e, Region::Kind::text, 1);
        return;
      }
    }
    if (looksBinary(raw)) return;
    add(b, e, Region::Kind::text, key.member && key.name == "arguments" ? 2 : 1);
  }

  void finish() {
    out_.regions.reserve(regions_.size());
    for (size_t i = 0; i < regions_.size(); ++i)
      if (!dropped_[i]) out_.regions.push_back(regions_[i]);
  }

 private:
  enum class Mode : uint8_t {
    protocol,      // member names kept; string values masked unless protocol or binary
    protocolList,  // a list under a protocol name: its strings are kept
    userData,      // everything masked: member names, strings, numbers
    verbatim,      // nothing masked
  };
  struct Frame {
    bool object = false;
    Mode mode = Mode::protocol;
    std::string_view type;  // raw value of its "type" member
    bool signedBlock = false;  // has a non-empty "signature"
    std::vector<size_t> thinking, data;  // regions decided when the object ends
  };

  Mode childMode(const JsonKey& key, JsonType type) const {
    if (frames_.empty()) return Mode::protocol;
    const Frame& parent = frames_.back();
    switch (parent.mode) {
      case Mode::verbatim:
      case Mode::userData: return parent.mode;
      case Mode::protocolList: return Mode::protocol;
      case Mode::protocol: break;
    }
    if (!key.member) return Mode::protocol;
    if (oneOf(key.name, kBinaryNames)) return Mode::verbatim;
    if (key.name == "metadata") return Mode::userData;
    if ((key.name == "input" || key.name == "arguments") && type == JsonType::object) return Mode::userData;
    if (type == JsonType::array && oneOf(key.name, kProtocolNames)) return Mode::protocolList;
    return Mode::protocol;
  }

  void noteTopLevel(std::string_view name, JsonType type, std::string_view raw) {
    if ((name == "previous_response_id" || name == "conversation") && type == JsonType::string && !raw.empty())
      out_.continuesState = true;
  }

  void add(size_t b, size_t e, Region::Kind kind, uint8_t level) {
    if (e <= b) return;
    regions_.push_back(Region{b, e, kind, level});
    dropped_.push_back(false);
  }

  std::string_view body_;
  BodyLayout& out_;
  std::vector<Frame> frames_;
  std::vector<Region> regions_;
  std::vector<bool> dropped_;
};

}  // namespace

BodyLayout layoutOf(std::string_view body) {
  BodyLayout out;
  size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (body[first] != '{' && body[first] != '[' && body[first] != '"')) return out;
  LayoutReader reader(body, out);
  if (!walkJSON(body, reader)) {
    out = BodyLayout{};
    return out;
  }
  reader.finish();
  out.json = true;
  return out;
}

}  // namespace corvane::privacy
