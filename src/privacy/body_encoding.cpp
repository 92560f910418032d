#include "privacy/body_encoding.h"

#include <zlib.h>

#include <algorithm>

#include "common/strings.h"

namespace corvane::privacy {

namespace {

enum class Inflated { ok, broken, tooLarge };

// Inflates `in` with zlib's window bits `bits`; gzip may hold several members in a row.
Inflated inflateAll(std::string_view in, int bits, bool members, size_t limit, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, bits) != Z_OK) return Inflated::broken;
  size_t fed = 0;
  // zlib counts its input in 32 bits: long bodies go in by the gigabyte.
  auto feed = [&] {
    if (zs.avail_in > 0 || fed == in.size()) return;
    size_t n = std::min(in.size() - fed, size_t(1) << 30);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
    zs.avail_in = uInt(n);
    fed += n;
  };
  out.clear();
  char buf[64 * 1024];
  Inflated result = Inflated::broken;
  for (;;) {
    feed();
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int ret = inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof buf - zs.avail_out;
    if (out.size() + produced > limit) {
      result = Inflated::tooLarge;
      break;
    }
    out.append(buf, produced);
    if (ret == Z_STREAM_END) {
      feed();
      if (zs.avail_in == 0) {
        result = Inflated::ok;
        break;
      }
      if (!members || inflateReset(&zs) != Z_OK) break;  // bytes after the end
      continue;
    }
    if (ret != Z_OK) break;  // bad data, or the input ended inside the stream
  }
  inflateEnd(&zs);
  return result;
}

}  // namespace

DecodedBody decodeBody(const std::vector<std::string>& contentEncodings, std::string_view body, size_t limit) {
  std::vector<std::string> codings;
  for (const auto& header : contentEncodings)
    for (const auto& part : common::split(header, ',')) {
      std::string c = common::toLower(common::trimSpace(part));
      if (!c.empty() && c != "identity") codings.push_back(std::move(c));
    }
  DecodedBody out;
  if (codings.empty()) return out;
  std::string current(body), next;
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    out.coding = *it;
    Inflated r;
    if (*it == "gzip" || *it == "x-gzip") {
      r = inflateAll(current, 16 + MAX_WBITS, true, limit, next);
    } else if (*it == "deflate") {
      // HTTP's deflate is the zlib format; some clients send raw deflate instead.
      r = inflateAll(current, MAX_WBITS, false, limit, next);
      if (r == Inflated::broken) r = inflateAll(current, -MAX_WBITS, false, limit, next);
    } else {
      out.status = DecodedBody::Status::unsupported;
      return out;
    }
    if (r != Inflated::ok) {
      out.status = r == Inflated::tooLarge ? DecodedBody::Status::tooLarge : DecodedBody::Status::broken;
      return out;
    }
    current.swap(next);
  }
  out.status = DecodedBody::Status::decoded;
  out.body = std::move(current);
  out.coding.clear();
  return out;
}

}  // namespace corvane::privacy
