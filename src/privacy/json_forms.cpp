#include "privacy/json_forms.h"

#include <algorithm>
#include <cstdio>

namespace corvane::privacy {

namespace {

struct Style {
  int nonAscii;  // 0 raw, 1 \u lower-case hex, 2 upper-case hex
  bool slash;
  bool html;
};

void appendU(std::string& out, unsigned cp, bool upper) {
  char buf[8];
  std::snprintf(buf, sizeof buf, upper ? "\\u%04X" : "\\u%04x", cp);
  out += buf;
}

// Decodes one UTF-8 sequence at s[i]; 0 when it is not valid.
size_t decodeRune(std::string_view s, size_t i, unsigned& cp) {
  unsigned char c = s[i];
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Empty when the value cannot be written in this style (invalid UTF-8 with \u escapes).
std::string encode(std::string_view v, const Style& st, bool& ok) {
  std::string out;
  ok = true;
  for (size_t i = 0; i < v.size();) {
    unsigned char c = v[i];
    if (c >= 0x80 && st.nonAscii != 0) {
      unsigned cp = 0;
      size_t n = decodeRune(v, i, cp);
      if (n == 0) {
        ok = false;
        return {};
      }
      bool upper = st.nonAscii == 2;
      if (cp >= 0x10000) {
        cp -= 0x10000;
        appendU(out, 0xD800 + (cp >> 10), upper);
        appendU(out, 0xDC00 + (cp & 0x3FF), upper);
      } else {
        appendU(out, cp, upper);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '/':
        out += st.slash ? "\\/" : "/";
        break;
      case '<': case '>': case '&':
        if (st.html)
          appendU(out, c, false);
        else
          out += char(c);
        break;
      default:
        if (c < 0x20)
          appendU(out, c, false);
        else
          out += char(c);
    }
    ++i;
  }
  return out;
}

// Whether every encoder writes `value` as it is: printable ASCII without the characters
// that some encoder escapes. Most stand-ins are such, and the tables of every answer ask.
bool writtenAsIs(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    unsigned char c = ch;
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '/' && c != '<' && c != '>' && c != '&';
  });
}

}  // namespace

std::string jsonEscape(std::string_view value) {
  if (writtenAsIs(value)) return std::string(value);
  bool ok = true;
  return encode(value, Style{0, false, false}, ok);
}

std::vector<std::string> jsonForms(std::string_view value) {
  std::vector<std::string> out;
  if (writtenAsIs(value)) return out;
  for (int nonAscii = 0; nonAscii < 3; ++nonAscii)
    for (bool slash : {false, true})
      for (bool html : {false, true}) {
        bool ok = true;
        std::string f = encode(value, Style{nonAscii, slash, html}, ok);
        if (!ok || f == value || std::find(out.begin(), out.end(), f) != out.end()) continue;
        out.push_back(std::move(f));
      }
  return out;
}

}  // namespace corvane::privacy
