// libFuzzer target for decoding compressed request bodies. The first byte picks what is
// done with the rest:
//   - mode 0: the bytes are a body sent with gzip, deflate or both (by the next bits): the
//     decoder must never hold more than its limit, and says why it refused;
//   - mode 1: the bytes are compressed here (gzip or deflate) and decoded: the same bytes
//     come back, or "too large" when they pass the limit;
//   - mode 2: the same, cut short somewhere: never taken as a whole body unless it is one.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "privacy/body_encoding.h"

namespace {

using namespace corvane::privacy;
constexpr size_t kLimit = 64 * 1024;

std::string compress(std::string_view data, int bits) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, uLong(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3, pick = data[0] / 3;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  using Status = DecodedBody::Status;
  if (mode == 0) {
    static const std::vector<std::string> codings[] = {{"gzip"}, {"deflate"}, {"deflate, gzip"}, {"x-gzip"}};
    auto d = decodeBody(codings[pick % 4], body, kLimit);
    if (d.body.size() > kLimit) fail("decoded past the limit");
    if ((d.status == Status::broken || d.status == Status::unsupported) && d.coding.empty()) fail("a refusal names no coding");
    return 0;
  }
  const bool gzip = pick & 1;
  std::string packed = compress(body, gzip ? 16 + MAX_WBITS : (pick & 2 ? -MAX_WBITS : MAX_WBITS));
  const std::vector<std::string> coding{gzip ? "gzip" : "deflate"};
  if (mode == 1) {
    auto d = decodeBody(coding, packed, kLimit);
    if (body.size() > kLimit) {
      if (d.status != Status::tooLarge) fail("a body past the limit was not refused");
    } else if (d.status != Status::decoded || d.body != body) {
      fail("a compressed body did not come back as it was");
    }
    return 0;
  }
  size_t cut = packed.empty() ? 0 : (size_t(pick) * 7919) % packed.size();
  auto d = decodeBody(coding, std::string_view(packed).substr(0, cut), kLimit);
  if (d.status == Status::decoded && d.body != body) fail("a cut-off body was taken as a whole one");
  return 0;
}
