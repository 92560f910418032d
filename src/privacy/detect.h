// Recognition of sensitive values by their form: the detection patterns and the tests
// that accept or exempt a match. The detectors themselves run inside the Redactor.
#pragma once

#include <string_view>

namespace re2 {
class RE2;
}

namespace corvane::privacy {

// The compiled detection patterns, built once and shared by every request.
struct Patterns {
  const re2::RE2& ipv4;
  const re2::RE2& ipv6;
  const re2::RE2& email;
  const re2::RE2& phone;
  const re2::RE2& mac;
  const re2::RE2& keyPrefixed;
  const re2::RE2& keyGeneric;
  const re2::RE2& hostPortIPv4;
  const re2::RE2& hostPortName;
};
const Patterns& patterns();

// Four dot-separated decimal parts from 0 to 255, none with a leading zero.
bool validIPv4Parts(std::string_view text);
// This-network, loopback, link-local, multicast and reserved, documentation ranges and
// 200.1.0.0/16; also anything that is not four parts.
bool exemptIPv4(std::string_view text);
// Loopback, IPv4-mapped, documentation and link-local IPv6.
bool isExemptIPv6(std::string_view text);
// Documentation, test and local names (and addresses under them).
bool exemptDomain(std::string_view text);
// ASCII letter, digit or underscore.
inline bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
inline bool isDigitByte(char c) { return c >= '0' && c <= '9'; }

}  // namespace corvane::privacy
