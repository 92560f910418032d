#include "privacy/pseudonym.h"

#include <cstdio>

#include "common/crypto.h"

namespace corvane::privacy {

namespace {

std::string base36(uint64_t n) {
  // Digits fill the buffer from its end, so no reversal is needed; 37 gives "11" and 0 gives "0".
  // A 64-bit value needs at most 13 digits.
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  char buf[16];
  int i = sizeof buf;
  do {
    buf[--i] = digits[n % 36];
    n /= 36;
  } while (n != 0);
  return std::string(buf + i, sizeof buf - i);
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The host part of a host:port stand-in, by the form of the host.
std::string pseudoHostPart(std::string_view host, std::string_view hashInput) {
  if (host.find(':') != std::string_view::npos) return pseudoIPv6(hashInput);
  if (host.find('.') != std::string_view::npos) {
    std::string bare;
    for (char c : host)
      if (c != '.') bare += c;
    if (!allDigits(bare)) return pseudoHost(hashInput);
  }
  return pseudoIPv4(hashInput);
}

}  // namespace

uint64_t fnv64(std::string_view text) {
  uint64_t h = 14695981039346656037ULL;
  // Unsigned bytes keep values from 0x80 up from being sign-extended into the hash.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::string md5HexStr(std::string_view text) { return common::md5Hex(text); }

std::string pseudoIPv4(std::string_view v) { return "203.0.113." + std::to_string(fnv64(v) % 254 + 1); }

std::string pseudoIPv6(std::string_view v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%x", unsigned(fnv64(v) % 65536));
  return std::string("2001:db8::") + buf;
}

std::string pseudoMAC(std::string_view v) {
  uint64_t h = fnv64(v);
  char buf[24];
  std::snprintf(buf, sizeof buf, "02:00:00:%02x:%02x:%02x", unsigned((h >> 40) & 0xff), unsigned((h >> 24) & 0xff),
                unsigned(h & 0xff));
  return buf;
}

std::string pseudoEmail(std::string_view v) {
  uint64_t h = fnv64(v);
  return "u" + base36(h % 4294967295ULL) + "@d" + base36((h >> 32) % 16777215ULL) + ".example";
}

std::string pseudoPhone(std::string_view v) {
  uint64_t h = fnv64(v);
  char buf[16];
  // The zero padding keeps the length at 11: a remainder of 42 is written 00000042.
  std::snprintf(buf, sizeof buf, "12%u%08u", unsigned((h >> 48) % 9 + 1), unsigned(h % 100000000ULL));
  return buf;
}

std::string pseudoKey(std::string_view v) { return md5HexStr(v); }

std::string pseudoHost(std::string_view v) { return "h" + base36(fnv64(v) % 16777215ULL) + ".example"; }

std::string pseudoHostPort(std::string_view v) {
  // A retry suffix "~n" goes into the host's hash instead of the port.
  std::string_view retry;
  if (size_t t = v.rfind('~'); t != std::string_view::npos && allDigits(v.substr(t + 1))) {
    retry = v.substr(t);
    v = v.substr(0, t);
  }
  size_t colon = v.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == v.size()) return std::string(v) += retry;
  std::string_view port = v.substr(colon + 1);
  if (!allDigits(port)) return std::string(v) += retry;
  std::string_view host = v.substr(0, colon);
  // For "db.example:5432~2" the hash input is "db.example~2" and the port stays 5432.
  return pseudoHostPart(host, std::string(host) += retry) + ":" + std::string(port);
}

}  // namespace corvane::privacy
