#include "common/strings.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/system.h"

namespace corvane::common {

namespace {

// Length of the white-space character starting at s[i], or 0 when there is none.
size_t spaceAt(std::string_view s, size_t i) {
  // i must be below s.size(). A wide pattern may reach past the end: substr then returns fewer
  // bytes, which do not match.
  unsigned char c = s[i];
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0;
  if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;  // no wide space begins otherwise
  auto has = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  static const std::string_view wide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto w : wide)
    if (has(w)) return w.size();
  // U+2000..U+200A: E2 80 80..8A
  if (i + 2 < s.size() && c == 0xE2 && (unsigned char)s[i + 1] == 0x80 &&
      (unsigned char)s[i + 2] >= 0x80 && (unsigned char)s[i + 2] <= 0x8A)
    return 3;
  return 0;
}

// Length of the white-space character ending just before s[end], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  if (end > 0 && static_cast<unsigned char>(s[end - 1]) < 0x80) return spaceAt(s, end - 1);
  // Tries each start a character of up to three bytes could have. The length found must equal the
  // distance to end: with C2 A0 before end, one byte back gives 0 and two bytes back gives 2.
  for (size_t len = 1; len <= 3 && len <= end; ++len)
    if (spaceAt(s, end - len) == len) return len;
  return 0;
}

}  // namespace

std::string trimSpace(std::string_view s) { return std::string(trimSpaceView(s)); }

std::string_view trimSpaceView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = spaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    size_t n = spaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

namespace {

// The first byte at or after `i` that is not ASCII (s.size() when none), looked for eight
// bytes at a time: most captured text is ASCII.
size_t skipASCII(std::string_view s, size_t i) {
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// The first byte at or after `i` that does not begin a valid UTF-8 sequence; s.size() when none.
size_t firstInvalid(std::string_view s, size_t i) {
  for (;;) {
    i = skipASCII(s, i);
    if (i == s.size()) return i;
    size_t n = utf8SeqLen(s, i);
    if (n == 0) return i;
    i += n;
  }
}

}  // namespace

std::string validText(std::string_view s) { return validText(std::string(s)); }

std::string validText(std::string&& s) {
  size_t i = firstInvalid(s, 0);
  if (i == s.size()) return std::move(s);
  std::string out;
  out.reserve(s.size() + 2);
  out.append(s, 0, i);
  while (i < s.size()) {
    // s[i] begins a run of bytes that are not valid: one replacement for the whole run.
    out += "\xEF\xBF\xBD";
    for (++i; i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80 && utf8SeqLen(s, i) == 0;) ++i;
    size_t next = firstInvalid(s, i);
    out.append(s, i, next - i);
    i = next;
  }
  return out;
}

int64_t countChars(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0;;) {
    size_t ascii = skipASCII(s, i);  // one byte, one character
    n += int64_t(ascii - i);
    i = ascii;
    if (i == s.size()) return n;
    size_t len = utf8SeqLen(s, i);
    i += len ? len : 1;
    ++n;
  }
}

std::string ellipsize(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  size_t end = maxBytes;
  // Step back over continuation bytes to the start of the character that is cut, unless
  // the bytes there do not form a valid character anyway.
  size_t start = end;
  while (start > 0 && end - start < 3 && ((unsigned char)s[start] & 0xC0) == 0x80) --start;
  // With "aé" and maxBytes 2 the cut falls inside é: start steps from 2 back to 1, the sequence
  // there ends at 3, and the result is "a…". The ellipsis comes on top of maxBytes.
  size_t len = utf8SeqLen(s, start);
  if (len > 0 && start + len > end) end = start;
  return std::string(s.substr(0, end)) + "…";
}

std::string trimLeftChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b));
}

std::string trimRightChars(std::string_view s, std::string_view chars) {
  size_t e = s.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string() : std::string(s.substr(0, e + 1));
}

std::string trimChars(std::string_view s, std::string_view chars) {
  return trimRightChars(trimLeftChars(s, chars), chars);
}

std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0, 0};
  if (len == 1) return {c, 1};
  // Keeps the payload bits of the lead byte: five, four or three for lengths 2, 3 and 4. C3 A9
  // starts with 3, and 3 << 6 | 0x29 is U+00E9.
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Indexed by length: a smaller code point fits in fewer bytes, so C0 80 is refused as overlong.
  static const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// The branch limits equal the minimums in decodeRune, so the shortest form is written, the one
// decodeRune accepts.
void appendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

std::string toLower(std::string_view s) {
  // ASCII, the usual case, is lowered in place; the rest goes character by character.
  std::string out(s);
  size_t i = 0;
  for (; i < out.size(); ++i) {
    unsigned char c = out[i];
    if (c >= 0x80) break;
    if (c >= 'A' && c <= 'Z') out[i] = char(c - 'A' + 'a');
  }
  if (i == out.size()) return out;
  // From the first non-ASCII byte on, the output is rebuilt from s, because a lower-case form can
  // differ in byte length from the original.
  out.resize(i);
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
      ++i;
      continue;
    }
    auto [cp, len] = decodeRune(s, i);
    if (len == 0) {
      out += char(c);
      ++i;
      continue;
    }
    appendRune(out, lowerRune(cp));
    i += len;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size check must come first, or the subtraction would wrap around.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    // Empty parts are kept: "a,,b" split at ',' gives three parts, and empty input gives one empty
    // part.
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  // The measuring call uses up its argument list, so it gets a copy and ap stays usable for the
  // real one.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? size_t(n) : 0, '\0');
  // n does not count the terminating null, hence the + 1; it lands on the string's own terminator.
  // A formatting error leaves the result empty.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = vformat(fmt, ap);
  va_end(ap);
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Remaining control bytes become two hex digits, 0x1B giving \x1b; bytes from 0x80 up pass
        // through unchanged.
        if (c < 0x20 || c == 0x7f) out += format("\\x%02x", c);
        else out += char(c);
    }
  }
  return out + "\"";
}

}  // namespace corvane::common
