// Stand-ins for values found by their form. Each is a pure function of the real value, so
// a value gets the same stand-in in every request and every run, and each lies in a
// reserved range that its own detector leaves alone, so a stand-in is never masked again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::privacy {

// 64-bit FNV-1a.
uint64_t fnv64(std::string_view text);
// MD5 digest as 32 lowercase hexadecimal digits.
std::string md5HexStr(std::string_view text);

std::string pseudoIPv4(std::string_view v);   // 203.0.113.1 .. 203.0.113.254
std::string pseudoIPv6(std::string_view v);   // 2001:db8::/32
std::string pseudoMAC(std::string_view v);    // 02:00:00:xx:xx:xx
std::string pseudoEmail(std::string_view v);  // u...@d....example
std::string pseudoPhone(std::string_view v);  // 11 digits starting with 12
std::string pseudoKey(std::string_view v);    // lowercase MD5 hex
std::string pseudoHost(std::string_view v);   // h....example
// host:port with the host replaced as pseudoIPv6, pseudoHost or pseudoIPv4 would and the
// port kept. Text that is not host:port comes back unchanged. A collision retry
// ("host:port~n") hashes the counter into the host part, so the stand-in keeps its shape.
std::string pseudoHostPort(std::string_view v);

}  // namespace corvane::privacy
