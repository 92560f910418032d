#include "privacy/hint.h"

#include <optional>
#include <vector>

#include "common/json.h"
#include "privacy/json_walk.h"

namespace corvane::privacy {

namespace {

// Positions in a body that is known to be valid JSON. Edits splice new text into it, so
// that everything else keeps its bytes (a large integer, 1.10, the members' order).

struct Span {
  size_t b = 0, e = 0;  // the value's text: body[b, e)
};

struct Member {
  std::string key;
  Span value;
};

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The end of the value that starts at s[i].
size_t skipValue(std::string_view s, size_t i) {
  if (s[i] == '"') {
    // The next quote that no backslash escapes (an odd run of backslashes before it).
    for (size_t q = i + 1;; ++q) {
      q = s.find('"', q);
      if (q == std::string_view::npos) return s.size();
      size_t slashes = 0;
      while (s[q - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) return q + 1;
    }
  }
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        i = skipValue(s, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r')
    ++i;
  return i;
}

std::string stringValue(std::string_view s, Span v) {
  auto parsed = common::parseJSON(s.substr(v.b, v.e - v.b));
  return parsed && parsed->is_string() ? std::string(parsed->get_string()) : std::string();
}

// The members of the object that starts at s[open].
std::vector<Member> members(std::string_view s, size_t open) {
  std::vector<Member> out;
  size_t i = skipSpace(s, open + 1);
  while (s[i] == '"') {
    size_t keyEnd = skipValue(s, i);
    Member m;
    m.key = stringValue(s, {i, keyEnd});
    i = skipSpace(s, skipSpace(s, keyEnd) + 1);  // past the colon
    m.value = {i, skipValue(s, i)};
    i = skipSpace(s, m.value.e);
    out.push_back(std::move(m));
    if (s[i] == ',') i = skipSpace(s, i + 1);
  }
  return out;
}

// The last member of that name (as JSON parsers keep the last of duplicate keys).
const Member* find(const std::vector<Member>& ms, std::string_view key) {
  const Member* found = nullptr;
  for (const auto& m : ms)
    if (m.key == key) found = &m;
  return found;
}

// The elements of the array that starts at s[open].
std::vector<Span> elements(std::string_view s, size_t open) {
  std::vector<Span> out;
  size_t i = skipSpace(s, open + 1);
  while (s[i] != ']') {
    Span v{i, skipValue(s, i)};
    out.push_back(v);
    i = skipSpace(s, v.e);
    if (s[i] == ',') i = skipSpace(s, i + 1);
  }
  return out;
}

// Replaces body[at, at + len) by `text`.
struct Edit {
  size_t at = 0, len = 0;
  std::string text;
};

std::string jsonString(std::string_view text) {
  std::string out;
  common::appendJSONString(out, text);
  return out;
}

std::string systemMessage() { return R"({"role":"system","content":)" + jsonString(privacyHintText) + "}"; }

// A new member at the end of the object that starts at s[open].
Edit addMember(size_t open, const std::vector<Member>& ms, std::string_view key, std::string value) {
  std::string text = jsonString(key) + ":" + value;
  if (ms.empty()) return {open + 1, 0, std::move(text)};
  return {ms.back().value.e, 0, "," + text};
}

// The text `value` with the hint appended, as the new text of that string.
std::optional<Edit> appendTo(std::string_view s, Span value) {
  auto [text, changed] = appendHint(stringValue(s, value));
  if (!changed) return std::nullopt;
  return Edit{value.b, value.e - value.b, jsonString(text)};
}

// Anthropic's `system`.
std::optional<Edit> hintSystem(std::string_view s, size_t root, const std::vector<Member>& top) {
  const Member* sys = find(top, "system");
  if (!sys) return addMember(root, top, "system", jsonString(privacyHintText));
  Span v = sys->value;
  switch (s[v.b]) {
    case 'n': return Edit{v.b, v.e - v.b, jsonString(privacyHintText)};
    case '"': return appendTo(s, v);
    case '[': {
      auto blocks = elements(s, v.b);
      for (Span b : blocks) {
        if (s[b.b] != '{') continue;
        auto blockMembers = members(s, b.b);  // `find` points into this list
        const Member* text = find(blockMembers, "text");
        if (text && s[text->value.b] == '"' && stringValue(s, text->value).find(hintMarker) != std::string::npos)
          return std::nullopt;
      }
      std::string block = R"({"type":"text","text":)" + jsonString(privacyHintText) + "}";
      if (blocks.empty()) return Edit{v.b + 1, 0, std::move(block)};
      return Edit{blocks.back().e, 0, "," + block};
    }
    default: return std::nullopt;
  }
}

// A list of messages (chat `messages`, responses `input`).
std::optional<Edit> hintList(std::string_view s, size_t root, const std::vector<Member>& top, std::string_view name) {
  const Member* list = find(top, name);
  if (!list) return addMember(root, top, name, "[" + systemMessage() + "]");
  Span v = list->value;
  if (s[v.b] != '[') return std::nullopt;
  // Only the first element matters: the rest of a long conversation is not walked again.
  size_t first = skipSpace(s, v.b + 1);
  if (s[first] == ']') return Edit{v.b, v.e - v.b, "[" + systemMessage() + "]"};
  if (s[first] != '{') return std::nullopt;
  auto fields = members(s, first);
  const Member* role = find(fields, "role");
  if (role && s[role->value.b] == '"' && stringValue(s, role->value) == "system") {
    const Member* content = find(fields, "content");
    if (content && s[content->value.b] == '"') return appendTo(s, content->value);
  }
  return Edit{first, 0, systemMessage() + ","};
}

// The body with the edit, or the body itself when there is none.
std::string marshalOr(std::string body, const std::optional<Edit>& edit) {
  if (edit) body.replace(edit->at, edit->len, edit->text);
  return body;
}

}  // namespace

bool takesHint(std::string_view path) {
  return path == "chat/completions" || path == "responses" || path == "messages";
}

std::pair<std::string, bool> appendHint(std::string_view text) {
  if (text.find(hintMarker) != std::string_view::npos) return {std::string(text), false};
  if (text.empty()) return {std::string(privacyHintText), true};
  return {std::string(text) + "\n\n" + std::string(privacyHintText), true};
}

std::string injectPrivacyHint(std::string body, std::string_view kind, bool knownJSON) {
  // The walks below trust the text to be valid JSON: checked first, without building a tree.
  std::string_view s = body;
  size_t root = skipSpace(s, 0);
  struct Nothing : JsonVisitor {} check;
  if (root == s.size() || s[root] != '{' || (!knownJSON && !walkJSON(s, check, 256))) return body;
  auto top = members(s, root);
  std::optional<Edit> edit;
  if (kind == "messages") {
    edit = hintSystem(s, root, top);
  } else if (kind == "chat/completions") {
    edit = hintList(s, root, top, "messages");
  } else if (kind == "responses") {
    if (const Member* ins = find(top, "instructions")) {
      if (s[ins->value.b] == '"') edit = appendTo(s, ins->value);
    } else if (find(top, "input")) {
      edit = hintList(s, root, top, "input");
    } else {
      edit = addMember(root, top, "instructions", jsonString(privacyHintText));
    }
  }
  return marshalOr(std::move(body), edit);
}

}  // namespace corvane::privacy
