#include "common/crypto.h"

#include <algorithm>
#include <array>
#include <vector>

namespace corvane::common {

std::string hexBytes(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

std::string randomHex(size_t n) {
  // Secure random bytes fetched a few hundred at a time per thread: every call ID needs
  // some, and one system call per call would cost more than the rest of the ID's work.
  thread_local std::array<unsigned char, 256> pool;
  thread_local size_t left = 0;
  if (n > pool.size()) {
    std::vector<unsigned char> buf(n);
    randomBytes(buf.data(), n);
    return hexBytes(buf.data(), n);
  }
  if (left < n) {
    randomBytes(pool.data(), pool.size());
    left = pool.size();
  }
  unsigned char* take = pool.data() + pool.size() - left;
  left -= n;
  std::string out = hexBytes(take, n);
  std::fill_n(take, n, 0);  // used bytes are not kept
  return out;
}

}  // namespace corvane::common
