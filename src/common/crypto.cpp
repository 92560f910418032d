#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace corvane::common {

namespace {

std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

std::string digestHex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
    throw std::runtime_error("digest failed");
  return hex(out, len);
}

}  // namespace

std::string md5Hex(std::string_view data) { return digestHex(EVP_md5(), data); }
std::string sha256Hex(std::string_view data) { return digestHex(EVP_sha256(), data); }

namespace {

// Fills `out` from the system's secure random source.
void systemRandom(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::runtime_error("secure random source unavailable");
    got += size_t(r);
  }
}

}  // namespace

std::string randomHex(size_t n) {
  // Secure random bytes fetched a few hundred at a time per thread: every call ID needs
  // some, and one system call per call would cost more than the rest of the ID's work.
  thread_local std::array<unsigned char, 256> pool;
  thread_local size_t left = 0;
  if (n > pool.size()) {
    std::vector<unsigned char> buf(n);
    systemRandom(buf.data(), n);
    return hex(buf.data(), n);
  }
  if (left < n) {
    systemRandom(pool.data(), pool.size());
    left = pool.size();
  }
  unsigned char* take = pool.data() + pool.size() - left;
  left -= n;
  std::string out = hex(take, n);
  std::fill_n(take, n, 0);  // used bytes are not kept
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvane::common
