#include "verify/grading.h"

#include <charconv>

#include "common/json.h"
#include "common/strings.h"

namespace corvane::verify {

namespace json = boost::json;

namespace {

void visitReply(const json::value& v, std::string& out) {
  if (v.is_array()) {
    for (const auto& e : v.get_array()) visitReply(e, out);
    return;
  }
  if (!v.is_object()) return;
  const auto& o = v.get_object();
  auto str = [&](const char* name) -> const json::string* {
    auto* m = o.if_contains(name);
    return m && m->is_string() ? &m->get_string() : nullptr;
  };
  if (auto* type = str("type"); type && *type == "text")
    if (auto* text = str("text")) out.append(text->data(), text->size());
  if (auto* content = str("content"); content && out.empty()) out.append(content->data(), content->size());
  if (auto* text = str("output_text"); text && out.empty()) out.append(text->data(), text->size());
  for (const auto& kv : o) visitReply(kv.value(), out);
}

// Blanks and the punctuation that phrasing adds; hyphens, slashes and other symbols stay.
bool dropped(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\r': case ' ': case '!': case '"': case '\'': case '(': case ')':
    case ',': case '.': case ':': case ';': case '?': case '[': case ']': case '{': case '}':
    case 0x2018: case 0x2019: case 0x201C: case 0x201D:   // curly quotes
    case 0x3001: case 0x3002:                             // ideographic comma and full stop
    case 0xFF01: case 0xFF08: case 0xFF09: case 0xFF0C:   // full-width ! ( ) ,
    case 0xFF1A: case 0xFF1B: case 0xFF1F:                // full-width : ; ?
      return true;
  }
  return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string extractReplyText(std::string_view body, std::string_view) {
  auto doc = common::parseJSON(body);
  if (!doc) return {};
  std::string out;
  visitReply(doc.value(), out);
  return out;
}

std::string normalizeExpect(std::string_view s) {
  std::string lower = common::toLower(s);
  std::string out;
  out.reserve(lower.size());
  for (size_t i = 0; i < lower.size();) {
    auto [c, len] = common::decodeRune(lower, i);
    if (len == 0) {  // a stray byte is kept as it is
      out += lower[i++];
      continue;
    }
    if (!dropped(c)) out.append(lower, i, len);
    i += len;
  }
  return out;
}

std::optional<double> parseFloatToken(std::string_view s) {
  size_t start = 0;
  while (start < s.size() && !isDigit(s[start])) ++start;
  if (start == s.size()) return std::nullopt;
  size_t end = start;
  while (end < s.size() && (isDigit(s[end]) || s[end] == '.')) ++end;
  while (end > start && s[end - 1] == '.') --end;
  std::string_view run = s.substr(start, end - start);
  if (run.empty() || run == ".") return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(run.data(), run.data() + run.size(), v);
  if (ec != std::errc() || p == run.data()) return std::nullopt;
  return v;
}

bool gradeReply(std::string_view reply, const std::vector<std::string>& expected) {
  std::string r = normalizeExpect(reply);
  if (r.empty()) return false;
  auto rNum = parseFloatToken(r);
  for (const auto& answer : expected) {
    std::string e = normalizeExpect(answer);
    if (!e.empty() && r.find(e) != std::string::npos) return true;
    auto eNum = parseFloatToken(e);
    if (rNum && eNum && *rNum == *eNum) return true;
  }
  return false;
}

}  // namespace corvane::verify
