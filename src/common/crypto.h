// Hashes and identifiers. The digests and the random source are the system's:
// crypto_openssl.cpp (OpenSSL's libcrypto) or crypto_windows.cpp (Windows' CNG).
#pragma once

#include <string>
#include <string_view>

namespace corvane::common {

// 32 lowercase hexadecimal digits of the MD5 digest.
std::string md5Hex(std::string_view data);
// 64 lowercase hexadecimal digits of the SHA-256 digest.
std::string sha256Hex(std::string_view data);
// `n` bytes from the operating system's secure random source, as 2n lowercase hex digits.
std::string randomHex(size_t n);
// Fills `out` from the operating system's secure random source.
void randomBytes(unsigned char* out, size_t n);
// Lowercase hexadecimal digits of the bytes.
std::string hexBytes(const unsigned char* p, size_t n);
// Compares two byte strings in time that depends only on their lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace corvane::common
