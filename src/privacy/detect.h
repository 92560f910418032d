// Recognition of sensitive values by their form: the detection patterns and the tests
// that accept or exempt a match. The detectors themselves run inside the Redactor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace corvane::privacy {

// A maximal run of the bytes that detected values are made of (ASCII letters and digits
// and ._%+-@:), with counts that tell which patterns can match inside it. Every match of
// every pattern lies within one token, so searching token by token finds exactly what a
// search of the whole text finds, while most of the text is never handed to a pattern.
struct Token {
  size_t s = 0, e = 0;
  uint32_t dots = 0, colons = 0, dashes = 0, ats = 0, digits = 0;
  size_t len() const { return e - s; }
};
// The tokens of `text` in which at least one pattern can match.
std::vector<Token> tokenize(std::string_view text);

// A compiled detection pattern with its detector's rules: `accepts` takes or refuses a
// match text[s, e), and `fits` is a cheap look at a token that is false when no match
// inside it can be accepted, so that the pattern is never run there.
struct Pattern {
  const re2::RE2& re;
  bool (*fits)(const Token&, std::string_view text);
  bool (*accepts)(std::string_view text, size_t s, size_t e);
};

// The detection patterns, compiled once and shared by every request.
struct Patterns {
  Pattern ipv4, ipv6, email, phone, mac, keyPrefixed, keyGeneric, hostPortIPv4, hostPortName;
};
const Patterns& patterns();

// Every accepted match among the successive non-overlapping matches of the pattern, left
// to right, searched only inside the tokens that `fits`. Matches never cross a token's
// ends, so these are the accepted matches of a search of the whole text; the text around
// a token stays the context of \b.
template <class F>
void eachMatch(const Pattern& pattern, std::string_view text, const std::vector<Token>& tokens, F&& found) {
  const RE2& re = pattern.re;
  re2::StringPiece m;
  for (const Token& t : tokens) {
    if (!pattern.fits(t, text)) continue;
    // The token is the pattern's whole context: its ends are word boundaries, also where
    // a JSON escape character stands before it.
    re2::StringPiece input(text.data() + t.s, t.len());
    size_t pos = t.s;
    while (pos < t.e && re.Match(input, pos - t.s, t.len(), RE2::UNANCHORED, &m, 1)) {
      size_t s = size_t(m.data() - text.data());
      size_t e = s + m.size();
      if (pattern.accepts(text, s, e)) found(s, e);
      pos = e > s ? e : e + 1;
    }
  }
}

// Whether text[0, p) ends with an odd run of backslashes: text[p] is escaped.
bool oddBackslashesBefore(std::string_view text, size_t p);
// Whether the character just before text[s] is a word character; a JSON escape counts as
// the character it stands for ("\n" before an address is a line break, not the letter n).
bool wordCharBefore(std::string_view text, size_t s);
// Four dot-separated decimal parts from 0 to 255, none with a leading zero.
bool validIPv4Parts(std::string_view text);
// This-network, loopback, link-local, multicast and reserved, documentation ranges and
// 200.1.0.0/16; also anything that is not four parts.
bool exemptIPv4(std::string_view text);
// Loopback, IPv4-mapped, documentation and link-local IPv6.
bool isExemptIPv6(std::string_view text);
// Digits and dots with at least one digit: a host that is an address.
bool numericHost(std::string_view host);
// Documentation, test and local names (and addresses under them).
bool exemptDomain(std::string_view text);
// ASCII letter, digit or underscore.
inline bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
inline bool isDigitByte(char c) { return c >= '0' && c <= '9'; }
inline bool hasHexLetter(std::string_view s) {
  for (char c : s)
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
  return false;
}

}  // namespace corvane::privacy
