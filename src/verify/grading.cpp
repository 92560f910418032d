#include "verify/grading.h"

#include <locale.h>
#include <wctype.h>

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

// The code point of the valid UTF-8 sequence of `len` bytes at s[i].
char32_t decodeAt(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return char32_t((unsigned char)s[i + k]); };
  switch (len) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Unicode lower case through the C library's UTF-8 tables (ASCII only when the system has
// no UTF-8 locale).
char32_t lowerRune(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (!utf8) return c;
  return char32_t(towlower_l(wint_t(c), utf8));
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
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = common::utf8SeqLen(s, i);
    if (len == 0) {  // a stray byte is kept as it is
      out += s[i++];
      continue;
    }
    char32_t c = lowerRune(decodeAt(s, i, len));
    i += len;
    if (!dropped(c)) appendUTF8(out, c);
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
