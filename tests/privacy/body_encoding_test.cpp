/*
 * Exercises decodeBody on request bodies compressed in memory, with no server involved. A table
 * pairs lists of codings with input bytes and expects the body back, or a refusal that names the
 * coding at fault. A second test pins down the output limit from both sides. Gzip input comes from
 * the shared fakes, while deflate input is built here because both its zlib-wrapped and raw forms
 * are needed.
 */
#include "privacy/body_encoding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "fakes/fake_upstream.h"

namespace corvane::privacy {
namespace {

// zlib's deflate of `data`: `bits` 15 for the zlib format, -15 for raw deflate.
std::string deflated(std::string_view data, int bits) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size for this stream's settings, so the single Z_FINISH call
  // below has room to finish.
  std::string out(deflateBound(&zs, uLong(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  // Cuts the worst-case buffer to the bytes written; total_out has to be read while the stream
  // still exists.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

using Status = DecodedBody::Status;

TEST(DecodeBody, Codings) {
  const std::string body = R"({"messages":[{"role":"user","content":"10.0.0.5"}]})";
  const std::string gz = fakes::gzipCompress(body);
  struct Case {
    const char* label;
    // One string may list several codings, in the order applied: {"deflate", "identity, gzip"}
    // means gzip comes off first, then deflate.
    std::vector<std::string> encodings;
    std::string in;
    Status status;
    std::string coding;  // named when refused
  } cases[] = {
      {"none", {}, body, Status::plain, ""},
      {"identity", {" Identity "}, body, Status::plain, ""},
      {"gzip", {"gzip"}, gz, Status::decoded, ""},
      {"x-gzip, any case", {"X-GZIP"}, gz, Status::decoded, ""},
      {"two gzip members", {"gzip"}, fakes::gzipCompress(body.substr(0, 9)) + fakes::gzipCompress(body.substr(9)),
       Status::decoded, ""},
      {"deflate (zlib)", {"deflate"}, deflated(body, 15), Status::decoded, ""},
      {"deflate sent raw", {"deflate"}, deflated(body, -15), Status::decoded, ""},
      {"applied in order, undone last first", {"deflate", "identity, gzip"}, fakes::gzipCompress(deflated(body, 15)),
       Status::decoded, ""},
      {"brotli", {"br"}, body, Status::unsupported, "br"},
      {"unknown after gzip", {"gzip, zstd"}, gz, Status::unsupported, "zstd"},
      {"not gzip at all", {"gzip"}, body, Status::broken, "gzip"},
      {"cut short", {"gzip"}, gz.substr(0, gz.size() / 2), Status::broken, "gzip"},
      {"bytes after the end", {"deflate"}, deflated(body, 15) + "junk", Status::broken, "deflate"},
  };
  for (const auto& c : cases) {
    auto d = decodeBody(c.encodings, c.in, 1 << 20);
    EXPECT_EQ(int(d.status), int(c.status)) << c.label;
    // A plain result is judged by its status alone; d.body is not compared for it.
    if (c.status == Status::decoded) EXPECT_EQ(d.body, body) << c.label;
    if (c.status == Status::unsupported || c.status == Status::broken) EXPECT_EQ(d.coding, c.coding) << c.label;
  }
}

// A small body that inflates to far more than the limit stops at the limit.
TEST(DecodeBody, BombStopsAtTheLimit) {
  const std::string bomb = fakes::gzipCompress(std::string(64 << 20, 'a'));
  // The input is itself far below the 1 MiB limit, so tooLarge can only come from the inflated
  // size.
  ASSERT_LT(bomb.size(), 128u * 1024);
  EXPECT_EQ(int(decodeBody({"gzip"}, bomb, 1 << 20).status), int(Status::tooLarge));
  // Exactly 1,048,576 bytes against a limit of 1,048,576: the bound is inclusive.
  auto exact = decodeBody({"gzip"}, fakes::gzipCompress(std::string(1 << 20, 'a')), 1 << 20);
  EXPECT_EQ(int(exact.status), int(Status::decoded));
  EXPECT_EQ(exact.body.size(), size_t(1) << 20);
}

}  // namespace
}  // namespace corvane::privacy
