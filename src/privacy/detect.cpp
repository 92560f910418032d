#include "privacy/detect.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <string>

#include "common/strings.h"

namespace corvane::privacy {

namespace {

// Prefixes as the services publish them: OpenAI secret keys, AWS access key IDs, GitHub
// classic personal access tokens, Slack tokens, and JSON Web Tokens (base64url of "{\"").
constexpr const char* kKeyPrefixed =
    R"((?i)\b(?:sk-[a-z0-9_-]{16,}|AKIA[A-Z0-9]{16}|ghp_[A-Za-z0-9]{20,}|xox[baprs]-[A-Za-z0-9-]{10,})"
    R"(|eyJ[A-Za-z0-9_-]{20,}\.[A-Za-z0-9_-]{10,})\b)";

const RE2& compile(const char* pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_max_mem(64 << 20);  // roomy DFA cache: large bodies stay on the fast path
  // Compiled once for the life of the process.
  auto* re = new RE2(pattern, o);
  if (!re->ok()) std::abort();
  return *re;
}

bool parseDecimal(std::string_view s, int& out) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (!isDigitByte(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
bool isHexByte(char c) { return isDigitByte(c) || (asciiLower(c) >= 'a' && asciiLower(c) <= 'f'); }
bool isAlnumByte(char c) { return isWordByte(c) && c != '_'; }
bool isAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}
// ASCII text without the white space at its ends (what trimSpace leaves of ASCII text).
std::string_view trimAscii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}
// Whether ASCII text ends with `suffix` (given in lower case), in any letter case.
bool endsWithLower(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); ++i)
    if (asciiLower(s[i]) != suffix[i]) return false;
  return true;
}
bool startsWithLower(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && endsWithLower(s.substr(0, prefix.size()), prefix);
}

// The dot-separated parts of `text` into `parts`; returns their number, or 5 when there
// are more than four.
size_t dottedParts(std::string_view text, std::string_view (&parts)[4]) {
  size_t n = 0;
  for (size_t start = 0;;) {
    if (n == 4) return 5;
    size_t dot = text.find('.', start);
    parts[n++] = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) return n;
    start = dot + 1;
  }
}

// Whether a token holds one of the prefixes of kKeyPrefixed, in any letter case.
bool hasKeyPrefix(std::string_view token) {
  for (size_t i = 0; i < token.size(); ++i) {
    std::string_view rest;
    switch (asciiLower(token[i])) {
      case 's': rest = "k-"; break;
      case 'a': rest = "kia"; break;
      case 'g': rest = "hp_"; break;
      case 'x': rest = "ox"; break;
      case 'e': rest = "yj"; break;
      default: continue;
    }
    if (startsWithLower(token.substr(i + 1), rest)) return true;
  }
  return false;
}

// An accepted phone number is a whole run of digits: eleven of them, starting 13 to 19.
bool hasPhoneRun(std::string_view token) {
  for (size_t i = 0; i < token.size();) {
    if (!isDigitByte(token[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < token.size() && isDigitByte(token[i])) ++i;
    if (i - start == 11 && token[start] == '1' && token[start + 1] >= '3') return true;
  }
  return false;
}

// An accepted generic key is 32 or more letters and digits with a capital letter.
bool hasLongMixedRun(std::string_view token) {
  size_t run = 0;
  bool upper = false;
  for (char c : token) {
    if (!isAlnumByte(c)) {
      run = 0;
      upper = false;
      continue;
    }
    upper = upper || (c >= 'A' && c <= 'Z');
    if (++run >= 32 && upper) return true;
  }
  return false;
}

// Every IPv6 match starts with two groups: hex digits, a colon, one to four hex digits and
// a colon.
bool hasTwoHexGroups(std::string_view token) {
  for (size_t c = 1; c < token.size(); ++c) {
    if (token[c] != ':' || !isHexByte(token[c - 1])) continue;
    size_t k = c + 1;
    while (k < token.size() && k - c <= 4 && isHexByte(token[k])) ++k;
    if (k > c + 1 && k < token.size() && token[k] == ':') return true;
  }
  return false;
}

// Every host:port match is a host of letters, digits, dots and hyphens holding a dot, a
// colon and at least two digits.
bool hasNamePort(std::string_view token) {
  for (size_t c = 1; c + 2 < token.size(); ++c) {
    if (token[c] != ':' || !isDigitByte(token[c + 1]) || !isDigitByte(token[c + 2])) continue;
    for (size_t k = c; k-- > 0 && (isAlnumByte(token[k]) || token[k] == '-' || token[k] == '.');)
      if (token[k] == '.') return true;
  }
  return false;
}

// A MAC address written with colons and nothing else: the IPv6 pattern matches all of it,
// and that match is the MAC detector's.
bool isColonMAC(std::string_view token) {
  if (token.size() != 17) return false;
  for (size_t i = 0; i < 17; ++i)
    if (i % 3 == 2 ? token[i] != ':' : !isHexByte(token[i])) return false;
  return true;
}

bool startsAddressAt(std::string_view text, size_t e) {
  return e + 1 < text.size() && text[e] == '.' && isDigitByte(text[e + 1]);
}

}  // namespace

bool oddBackslashesBefore(std::string_view text, size_t p) {
  size_t run = 0;
  while (run < p && text[p - 1 - run] == '\\') ++run;
  return run % 2 == 1;
}

namespace {

bool hexRun(std::string_view s) {
  for (char c : s)
    if (!isHexByte(c)) return false;
  return true;
}

}  // namespace

bool wordCharBefore(std::string_view text, size_t s) {
  if (s == 0 || !isWordByte(text[s - 1])) return false;
  // The letter of "\n", "\t" and the like: a control character.
  if (oddBackslashesBefore(text, s - 1)) return false;
  // "\u0041": the character it stands for.
  if (s >= 6 && text[s - 6] == '\\' && text[s - 5] == 'u' && hexRun(text.substr(s - 4, 4)) &&
      oddBackslashesBefore(text, s - 5)) {
    unsigned cp = 0;
    for (char c : text.substr(s - 4, 4)) cp = cp * 16 + unsigned(isDigitByte(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    return cp < 0x80 && isWordByte(char(cp));
  }
  return true;
}

bool numericHost(std::string_view host) {
  bool digit = false;
  for (char c : host) {
    if (c == '.') continue;
    if (!isDigitByte(c)) return false;
    digit = true;
  }
  return digit;
}

namespace {

constexpr std::array<std::string_view, 13> kExemptDomainSuffixes = {
    ".example.com", ".example.org", ".example.net", "example.com", "example.org",
    "example.net",  ".example",     ".invalid",     ".test",       ".localhost",
    "localhost",    "example.cn",   ".local",
};

}  // namespace

const Patterns& patterns() {
  using std::string_view;
  static const Patterns p{
      {compile(R"(\d{1,3}(?:\.\d{1,3}){3})"), [](const Token& t, string_view) { return t.dots >= 3 && t.digits >= 4; },
       [](string_view text, size_t s, size_t e) {
         string_view m = text.substr(s, e - s);
         return validIPv4Parts(m) && !exemptIPv4(m) && !wordCharBefore(text, s);
       }},
      {compile(R"((?i)(?:[0-9a-f]{1,4}:){2,7}[0-9a-f]{0,4})"),
       [](const Token& t, string_view text) {
         string_view token = text.substr(t.s, t.len());
         return t.colons >= 2 && hasHexLetter(token) && hasTwoHexGroups(token) && !isColonMAC(token);
       },
       // A MAC address written with colons is left to the MAC detector (a MAC match is 17 bytes).
       [](string_view text, size_t s, size_t e) {
         string_view m = text.substr(s, e - s);
         return m.back() != ':' && hasHexLetter(m) && !isExemptIPv6(m) &&
                !(m.size() >= 17 && RE2::PartialMatch(re2::StringPiece(m.data(), m.size()), patterns().mac.re));
       }},
      {compile(R"((?i)[a-z0-9._%+-]+@[a-z0-9-]+(?:\.[a-z0-9-]+)+)"),
       [](const Token& t, string_view) { return t.ats >= 1 && t.dots >= 1; },
       [](string_view text, size_t s, size_t e) { return !exemptDomain(text.substr(s, e - s)); }},
      {compile(R"(1[3-9]\d{9})"),
       [](const Token& t, string_view text) { return t.digits >= 11 && hasPhoneRun(text.substr(t.s, t.len())); },
       [](string_view text, size_t s, size_t e) {
         return (s == 0 || !isDigitByte(text[s - 1])) && (e == text.size() || !isDigitByte(text[e]));
       }},
      {compile(R"((?i)(?:[0-9a-f]{2}[:-]){5}[0-9a-f]{2})"), [](const Token& t, string_view) { return t.colons + t.dashes >= 5; },
       // 02:00:00 is where MAC stand-ins live.
       [](string_view text, size_t s, size_t e) { return !common::startsWith(text.substr(s, e - s), "02:00:00"); }},
      // The shortest prefixed key is a Slack token, "xoxb-" and ten more.
      {compile(kKeyPrefixed),
       [](const Token& t, string_view text) { return t.len() >= 15 && hasKeyPrefix(text.substr(t.s, t.len())); },
       [](string_view, size_t, size_t) { return true; }},
      {compile(R"(\b[A-Za-z0-9_-]{24,}\b)"),
       [](const Token& t, string_view text) { return t.len() >= 32 && hasLongMixedRun(text.substr(t.s, t.len())); },
       [](string_view text, size_t s, size_t e) {
         string_view m = text.substr(s, e - s);
         bool upper = std::any_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
         return m.size() >= 32 && upper && m.find_first_of("_-") == string_view::npos;
       }},
      // In "db.internal:10.20.31.7" the digits after the colon begin an address, not a
      // port: taking them as a port would leave the address's other parts in the clear.
      {compile(R"(\b(?:\d{1,3}\.){3}\d{1,3}:\d{2,5}\b)"), [](const Token& t, string_view) { return t.dots >= 3 && t.colons >= 1; },
       [](string_view text, size_t s, size_t e) {
         string_view m = text.substr(s, e - s);
         return !exemptIPv4(m.substr(0, m.rfind(':'))) && !startsAddressAt(text, e);
       }},
      {compile(R"((?i)\b[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)+:\d{2,5}\b)"),
       [](const Token& t, string_view text) { return t.dots >= 1 && t.colons >= 1 && hasNamePort(text.substr(t.s, t.len())); },
       // A host of digits and dots is an address: the address exemptions apply to it too.
       [](string_view text, size_t s, size_t e) {
         string_view m = text.substr(s, e - s);
         string_view host = m.substr(0, m.rfind(':'));
         return !exemptDomain(host) && !(numericHost(host) && exemptIPv4(host)) && !wordCharBefore(text, s) &&
                !startsAddressAt(text, e);
       }},
  };
  return p;
}

std::vector<Token> tokenize(std::string_view text) {
  // Per byte: a count of one in the field of the counted bytes (dots, colons, dashes, at
  // signs, digits: 12 bits each), nothing for other token bytes, kOut for the rest. Runs
  // are counted in blocks of 4095 bytes so that no field overflows.
  static constexpr uint64_t kOut = uint64_t(1) << 63, kMask = 0xFFF;
  enum : int { dot = 0, colon = 12, dash = 24, at = 36, digit = 48 };
  static const auto table = [] {
    std::array<uint64_t, 256> t;
    t.fill(kOut);
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = 0;
    for (int c = '0'; c <= '9'; ++c) t[c] = uint64_t(1) << digit;
    t['_'] = t['%'] = t['+'] = 0;
    t['.'] = uint64_t(1) << dot;
    t[':'] = uint64_t(1) << colon;
    t['-'] = uint64_t(1) << dash;
    t['@'] = uint64_t(1) << at;
    return t;
  }();
  std::vector<Token> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && table[p[i]] == kOut) ++i;
    if (i == n) break;
    // The character of a JSON escape ("n" of "\n", "u0041" of "\u0041") is no part of a
    // token: what follows the escape begins one.
    if (i > 0 && p[i - 1] == '\\' && oddBackslashesBefore(text, i)) {
      i += p[i] == 'u' && i + 5 <= n && hexRun(text.substr(i + 1, 4)) ? 5 : 1;
      continue;
    }
    Token t;
    t.s = i;
    for (;;) {
      uint64_t sum = 0, k = 0;
      for (size_t stop = std::min(n, i + kMask); i < stop && !((k = table[p[i]]) & kOut); ++i) sum += k;
      t.dots += uint32_t((sum >> dot) & kMask);
      t.colons += uint32_t((sum >> colon) & kMask);
      t.dashes += uint32_t((sum >> dash) & kMask);
      t.ats += uint32_t((sum >> at) & kMask);
      t.digits += uint32_t((sum >> digit) & kMask);
      if (i == n || (table[p[i]] & kOut)) break;
    }
    t.e = i;
    // Only tokens in which some pattern can match are kept.
    if (t.len() >= 15 || t.colons >= 1 || t.ats >= 1 || t.dots >= 3 || t.digits >= 11 || t.dashes >= 5)
      out.push_back(t);
  }
  return out;
}

bool validIPv4Parts(std::string_view text) {
  std::string_view parts[4];
  if (dottedParts(text, parts) != 4) return false;
  for (auto part : parts) {
    int v = 0;
    if (!parseDecimal(part, v) || v > 255) return false;
    if (part.size() > 1 && part[0] == '0') return false;
  }
  return true;
}

bool exemptIPv4(std::string_view text) {
  std::string_view parts[4];
  if (dottedParts(text, parts) != 4) return true;
  int first = 0, second = 0;
  if (!parseDecimal(parts[0], first)) first = 0;
  if (!parseDecimal(parts[1], second)) second = 0;
  std::string_view third = parts[2];
  return first == 0 || first >= 224 || first == 127 || (first == 169 && second == 254) ||
         (first == 192 && second == 0 && third == "2") || (first == 198 && second == 51 && third == "100") ||
         (first == 203 && second == 0 && third == "113") || (first == 200 && second == 1);
}

bool isExemptIPv6(std::string_view text) {
  // Detected values are ASCII; other text is lower-cased as Unicode first.
  std::string lowered;
  if (!isAscii(text)) text = lowered = common::toLower(text);
  return (text.size() == 3 && startsWithLower(text, "::1")) || startsWithLower(text, "::ffff:") ||
         startsWithLower(text, "2001:db8") || startsWithLower(text, "fe8");
}

bool exemptDomain(std::string_view text) {
  // Detected values are ASCII; other text is trimmed and lower-cased as Unicode first.
  std::string lowered;
  if (!isAscii(text)) text = lowered = common::toLower(common::trimSpace(text));
  std::string_view s = trimAscii(text);
  for (auto suffix : kExemptDomainSuffixes)
    if (endsWithLower(s, suffix)) return true;
  return false;
}

}  // namespace corvane::privacy
