#include "privacy/json_walk.h"

#include "common/strings.h"

#include <string>

#include <vector>

namespace corvane::privacy {

namespace {

// Bytes that end the plain run of a string: the quote, the backslash, control characters.
struct StringStops {
  bool stop[256] = {};
  constexpr StringStops() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[int('"')] = true;
    stop[int('\\')] = true;
  }
};
constexpr StringStops kStops;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at raw[i], or -1.
int32_t unitAt(std::string_view raw, size_t i) {
  if (i + 6 > raw.size() || raw[i] != '\\' || raw[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = 2; k < 6; ++k) {
    int h = hexValue(raw[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The end (index of the closing quote) of the string whose content starts at `i`, or npos.
size_t stringEnd(std::string_view s, size_t i) {
  const size_t n = s.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < n) {
    while (i < n && !kStops.stop[p[i]]) ++i;
    if (i == n) return std::string_view::npos;
    if (p[i] == '"') return i;
    if (p[i] != '\\') return std::string_view::npos;  // a raw control character
    if (i + 1 >= n) return std::string_view::npos;
    char e = s[i + 1];
    if (e == 'u') {
      // A surrogate must come in a pair, high then low, as JSON parsers demand.
      int32_t u = unitAt(s, i);
      if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return std::string_view::npos;
      i += 6;
      if (u >= 0xD800 && u <= 0xDBFF) {
        int32_t lo = unitAt(s, i);
        if (lo < 0xDC00 || lo > 0xDFFF) return std::string_view::npos;
        i += 6;
      }
    } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      i += 2;
    } else {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// The end of the number that starts at `i` (JSON's grammar), or npos.
size_t numberEnd(std::string_view s, size_t i) {
  const size_t n = s.size();
  auto digits = [&](size_t& k) {
    size_t start = k;
    while (k < n && s[k] >= '0' && s[k] <= '9') ++k;
    return k > start;
  };
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return std::string_view::npos;
  if (s[i] == '0') {
    ++i;
  } else if (!digits(i)) {
    return std::string_view::npos;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits(i)) return std::string_view::npos;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t start = i;
    if (!digits(i)) return std::string_view::npos;
    // JSON parsers refuse an exponent beyond what an int holds (Boost.JSON: "exponent
    // overflow"); such a text is no JSON. Refused from 2^30 on, which leaves room for the
    // shift that very long digit strings add to the exponent.
    while (start + 1 < i && s[start] == '0') ++start;
    if (i - start > 10 || std::stoll(std::string(s.substr(start, i - start))) > (int64_t(1) << 30))
      return std::string_view::npos;
  }
  return i;
}

}  // namespace

std::string jsonUnescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    size_t bs = raw.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, bs - i));
    i = bs;
    if (i + 1 >= raw.size()) {
      out += '\\';
      break;
    }
    char e = raw[i + 1];
    switch (e) {
      case '"': out += '"'; i += 2; continue;
      case '\\': out += '\\'; i += 2; continue;
      case '/': out += '/'; i += 2; continue;
      case 'b': out += '\b'; i += 2; continue;
      case 'f': out += '\f'; i += 2; continue;
      case 'n': out += '\n'; i += 2; continue;
      case 'r': out += '\r'; i += 2; continue;
      case 't': out += '\t'; i += 2; continue;
      case 'u': {
        int32_t u = unitAt(raw, i);
        if (u < 0) break;
        if (u >= 0xD800 && u <= 0xDBFF) {
          int32_t lo = unitAt(raw, i + 6);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            common::appendRune(out, 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (uint32_t(lo) - 0xDC00));
            i += 12;
            continue;
          }
          common::appendRune(out, 0xFFFD);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          common::appendRune(out, 0xFFFD);
        } else {
          common::appendRune(out, uint32_t(u));
        }
        i += 6;
        continue;
      }
      default: break;
    }
    out += '\\';  // not an escape: kept
    ++i;
  }
  return out;
}

bool walkJSON(std::string_view s, JsonVisitor& v, size_t maxDepth) {
  const size_t n = s.size();
  std::vector<bool> stack;  // true: object
  std::string nameBuf;
  JsonKey key;
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < n && isSpace(s[i])) ++i;
  };

  // Reads one value at s[i] (after white space); containers are opened and left on the stack.
  auto value = [&]() -> bool {
    if (i >= n) return false;
    char c = s[i];
    if (c == '{' || c == '[') {
      if (stack.size() >= maxDepth) return false;
      bool object = c == '{';
      v.open(key, object ? JsonType::object : JsonType::array, i);
      stack.push_back(object);
      ++i;
      return true;
    }
    if (c == '"') {
      size_t end = stringEnd(s, i + 1);
      if (end == std::string_view::npos) return false;
      v.scalar(key, JsonType::string, i + 1, end);
      i = end + 1;
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = numberEnd(s, i);
      if (end == std::string_view::npos) return false;
      v.scalar(key, JsonType::number, i, end);
      i = end;
      return true;
    }
    for (std::string_view lit : {std::string_view("true"), std::string_view("false"), std::string_view("null")})
      if (s.substr(i, lit.size()) == lit) {
        v.scalar(key, JsonType::literal, i, i + lit.size());
        i += lit.size();
        return true;
      }
    return false;
  };
  // Reads the member name at s[i] and the colon after it.
  auto memberName = [&]() -> bool {
    if (i >= n || s[i] != '"') return false;
    size_t end = stringEnd(s, i + 1);
    if (end == std::string_view::npos) return false;
    std::string_view raw = s.substr(i + 1, end - i - 1);
    if (raw.find('\\') != std::string_view::npos) {
      nameBuf = jsonUnescape(raw);
      key.name = nameBuf;
    } else {
      key.name = raw;
    }
    key.b = i + 1;
    key.e = end;
    key.member = true;
    i = end + 1;
    skipSpace();
    if (i >= n || s[i] != ':') return false;
    ++i;
    skipSpace();
    return true;
  };
  auto element = [&] { key = JsonKey{}; };

  bool afterOpen = false;  // the last value read opened a container
  auto read = [&]() -> bool {
    size_t depth = stack.size();
    if (!value()) return false;
    afterOpen = stack.size() > depth;
    return true;
  };

  skipSpace();
  element();
  if (!read()) return false;
  for (;;) {
    skipSpace();
    if (stack.empty()) return i == n;
    if (i >= n) return false;
    bool object = stack.back();
    if (s[i] == (object ? '}' : ']')) {
      stack.pop_back();
      ++i;
      afterOpen = false;
      v.close(object ? JsonType::object : JsonType::array, i);
      continue;
    }
    if (afterOpen) {
      afterOpen = false;
    } else {
      if (s[i] != ',') return false;
      ++i;
      skipSpace();
    }
    if (object) {
      if (!memberName()) return false;
    } else {
      element();
    }
    if (!read()) return false;
  }
}

}  // namespace corvane::privacy
