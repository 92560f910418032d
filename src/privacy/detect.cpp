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

// Whether a token holds one of the prefixes of kKeyPrefixed, in any letter case.
bool hasKeyPrefix(std::string_view token) {
  for (std::string_view prefix : {"sk-", "akia", "ghp_", "xox", "eyj"}) {
    for (size_t i = 0; i + prefix.size() <= token.size(); ++i) {
      size_t k = 0;
      while (k < prefix.size() && asciiLower(token[i + k]) == prefix[k]) ++k;
      if (k == prefix.size()) return true;
    }
  }
  return false;
}

size_t longestDigitRun(std::string_view token) {
  size_t best = 0, run = 0;
  for (char c : token) {
    run = isDigitByte(c) ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// The longest run of letters, digits, "_" and "-".
size_t longestKeyRun(std::string_view token) {
  size_t best = 0, run = 0;
  for (char c : token) {
    run = (isWordByte(c) || c == '-') ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

constexpr std::array<std::string_view, 13> kExemptDomainSuffixes = {
    ".example.com", ".example.org", ".example.net", "example.com", "example.org",
    "example.net",  ".example",     ".invalid",     ".test",       ".localhost",
    "localhost",    "example.cn",   ".local",
};

}  // namespace

const Patterns& patterns() {
  // The shortest prefixed key is a Slack token, "xoxb-" and ten more.
  static const Patterns p{
      {compile(R"(\d{1,3}(?:\.\d{1,3}){3})"), [](const Token& t, std::string_view) { return t.dots >= 3 && t.digits >= 4; }},
      {compile(R"((?i)(?:[0-9a-f]{1,4}:){2,7}[0-9a-f]{0,4})"),
       // Only a match with a letter a-f is taken, so a token without one is skipped.
       [](const Token& t, std::string_view text) { return t.colons >= 2 && hasHexLetter(text.substr(t.s, t.len())); }},
      {compile(R"((?i)[a-z0-9._%+-]+@[a-z0-9-]+(?:\.[a-z0-9-]+)+)"),
       [](const Token& t, std::string_view) { return t.ats >= 1 && t.dots >= 1; }},
      {compile(R"(1[3-9]\d{9})"),
       [](const Token& t, std::string_view text) { return t.digits >= 11 && longestDigitRun(text.substr(t.s, t.len())) >= 11; }},
      {compile(R"((?i)(?:[0-9a-f]{2}[:-]){5}[0-9a-f]{2})"), [](const Token& t, std::string_view) { return t.colons + t.dashes >= 5; }},
      {compile(kKeyPrefixed),
       [](const Token& t, std::string_view text) { return t.len() >= 15 && hasKeyPrefix(text.substr(t.s, t.len())); }},
      {compile(R"(\b[A-Za-z0-9_-]{24,}\b)"),
       [](const Token& t, std::string_view text) { return t.len() >= 24 && longestKeyRun(text.substr(t.s, t.len())) >= 24; }},
      {compile(R"(\b(?:\d{1,3}\.){3}\d{1,3}:\d{2,5}\b)"), [](const Token& t, std::string_view) { return t.dots >= 3 && t.colons >= 1; }},
      {compile(R"((?i)\b[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)+:\d{2,5}\b)"),
       [](const Token& t, std::string_view) { return t.dots >= 1 && t.colons >= 1; }},
  };
  return p;
}

std::vector<Token> tokenize(std::string_view text) {
  // 0: not a token byte; 1: plain token byte; then the bytes that are counted.
  enum : uint8_t { none, plain, dot, colon, dash, at, digit };
  static const auto table = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = plain;
    for (int c = '0'; c <= '9'; ++c) t[c] = digit;
    t['_'] = t['%'] = t['+'] = plain;
    t['.'] = dot;
    t[':'] = colon;
    t['-'] = dash;
    t['@'] = at;
    return t;
  }();
  std::vector<Token> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && table[p[i]] == none) ++i;
    if (i == n) break;
    size_t start = i;
    uint32_t count[7] = {};
    // Only the counted bytes touch the counters: a run of plain bytes costs one lookup each.
    for (uint8_t k; i < n && (k = table[p[i]]) != none; ++i)
      if (k != plain) ++count[k];
    Token t;
    t.s = start;
    t.e = i;
    t.dots = count[dot];
    t.colons = count[colon];
    t.dashes = count[dash];
    t.ats = count[at];
    t.digits = count[digit];
    // Only tokens in which some pattern can match are kept.
    if (t.len() >= 15 || t.colons >= 1 || t.ats >= 1 || t.dots >= 3 || t.digits >= 11 || t.dashes >= 5)
      out.push_back(t);
  }
  return out;
}

bool validIPv4Parts(std::string_view text) {
  auto parts = common::split(text, '.');
  if (parts.size() != 4) return false;
  for (const auto& part : parts) {
    int v = 0;
    if (!parseDecimal(part, v) || v > 255) return false;
    if (part.size() > 1 && part[0] == '0') return false;
  }
  return true;
}

bool exemptIPv4(std::string_view text) {
  auto parts = common::split(text, '.');
  if (parts.size() != 4) return true;
  int first = 0, second = 0;
  if (!parseDecimal(parts[0], first)) first = 0;
  if (!parseDecimal(parts[1], second)) second = 0;
  const std::string& third = parts[2];
  return first == 0 || first >= 224 || first == 127 || (first == 169 && second == 254) ||
         (first == 192 && second == 0 && third == "2") || (first == 198 && second == 51 && third == "100") ||
         (first == 203 && second == 0 && third == "113") || (first == 200 && second == 1);
}

bool isExemptIPv6(std::string_view text) {
  std::string s = common::toLower(text);
  return s == "::1" || common::startsWith(s, "::ffff:") || common::startsWith(s, "2001:db8") ||
         common::startsWith(s, "fe80:") || common::startsWith(s, "fe8");
}

bool exemptDomain(std::string_view text) {
  std::string s = common::toLower(common::trimSpace(text));
  for (auto suffix : kExemptDomainSuffixes)
    if (common::endsWith(s, suffix)) return true;
  return false;
}

}  // namespace corvane::privacy
