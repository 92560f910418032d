// Windows' CNG (bcrypt.dll): the digests and the secure random source.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

#include "common/crypto.h"

namespace corvane::common {

namespace {

// One provider per algorithm, opened on first use and kept for the run (CNG providers
// may be shared by threads).
BCRYPT_ALG_HANDLE provider(const wchar_t* name) {
  BCRYPT_ALG_HANDLE h = nullptr;
  if (BCryptOpenAlgorithmProvider(&h, name, nullptr, 0) < 0) throw std::runtime_error("digest unavailable");
  return h;
}

std::string digestHex(BCRYPT_ALG_HANDLE alg, ULONG size, std::string_view data) {
  unsigned char out[32];
  NTSTATUS st = BCryptHash(alg, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                           ULONG(data.size()), out, size);
  if (st < 0) throw std::runtime_error("digest failed");
  return hexBytes(out, size);
}

}  // namespace

std::string md5Hex(std::string_view data) {
  static const BCRYPT_ALG_HANDLE alg = provider(BCRYPT_MD5_ALGORITHM);
  return digestHex(alg, 16, data);
}

std::string sha256Hex(std::string_view data) {
  static const BCRYPT_ALG_HANDLE alg = provider(BCRYPT_SHA256_ALGORITHM);
  return digestHex(alg, 32, data);
}

void randomBytes(unsigned char* out, size_t n) {
  while (n > 0) {
    ULONG chunk = ULONG(std::min<size_t>(n, 1u << 30));
    if (BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
      throw std::runtime_error("secure random source unavailable");
    out += chunk;
    n -= chunk;
  }
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at, whatever the first difference; volatile keeps the compiler
  // from ending the loop early.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace corvane::common
