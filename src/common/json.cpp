/*
 * Turns a JSON tree into text and text into a tree. Writing is one recursion that appends to a
 * single string and passes the style and nesting depth down; string values and object keys share
 * one escaping routine. Parsing is left to Boost.JSON: both entry points give it the same options
 * and turn its error code into an Error result.
 */
#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "common/strings.h"

namespace corvane::common {

namespace {

const char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Does nothing in compact style, so callers ask for a break unconditionally. Children pass depth +
// 1 and the closing bracket depth: a member of the outermost object sits two spaces in, its
// closing brace at column zero.
void newline(std::string& out, const JsonStyle& style, int depth) {
  if (!style.indent) return;
  out += '\n';
  out.append(size_t(depth) * 2, ' ');
}

void appendValue(std::string& out, const json::value& v, const JsonStyle& style, int depth) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; return;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case json::kind::int64: out += std::to_string(v.get_int64()); return;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case json::kind::double_: out += formatFloat(v.get_double()); return;
    case json::kind::string: appendJSONString(out, v.get_string()); return;
    case json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) { out += "[]"; return; }
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        newline(out, style, depth + 1);
        appendValue(out, a[i], style, depth + 1);
      }
      newline(out, style, depth);
      out += ']';
      return;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) { out += "{}"; return; }
      // Pointers are sorted instead of the members, so the tree stays const and no value is
      // copied.
      std::vector<const json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      if (style.sortKeys)
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (auto* kv : members) {
        if (!first) out += ',';
        first = false;
        newline(out, style, depth + 1);
        appendJSONString(out, kv->key());
        out += style.indent ? ": " : ":";
        appendValue(out, kv->value(), style, depth + 1);
      }
      newline(out, style, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': appendEscape(out, c); break;
        default:
          if (c < 0x20) appendEscape(out, c);
          else out += char(c);
      }
      ++i;
      continue;
    }
    size_t n = utf8SeqLen(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && (unsigned char)s[i + 1] == 0x80 &&
        ((unsigned char)s[i + 2] == 0xA8 || (unsigned char)s[i + 2] == 0xA9)) {
      out += (unsigned char)s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

std::string formatFloat(double d) {
  if (std::isnan(d) || std::isinf(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  double a = std::fabs(d);
  char buf[64];
  // Plain digits from 1e-6 up to, but not including, 1e21; an exponent outside that range.
  bool exp = a < 1e-6 || a >= 1e21;
  auto r = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // 1e-07 -> 1e-7, as JavaScript writes exponents without padding
    size_t e = s.find('e');
    // e + 2 is the first exponent digit, just past the sign. to_chars writes at least two digits,
    // so at most one zero has to go; 1e+21 is left alone.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  return s;
}

void appendJSON(std::string& out, const json::value& v, JsonStyle style) { appendValue(out, v, style, 0); }

std::string toJSON(const json::value& v, JsonStyle style) {
  std::string out;
  appendValue(out, v, style, 0);
  return out;
}

namespace {

json::parse_options parseOptions() {
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = 256;
  return opts;
}

}  // namespace

Result<json::value> parseJSON(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec, {}, parseOptions());
  if (ec) return Error{ec.message()};
  return v;
}

Result<json::value> parseLeadingJSON(std::string_view text) {
  json::stream_parser p({}, parseOptions());
  boost::system::error_code ec;
  // write_some stops at the end of the first complete value.
  p.write_some(text.data(), text.size(), ec);
  // A number at the very end of the text could still continue, so after "12" the parser is not
  // done until finish says that no more comes. For empty or cut-off text finish sets the error,
  // which keeps release from running without a complete value.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return Error{ec.message()};
  return p.release();
}

}  // namespace corvane::common
