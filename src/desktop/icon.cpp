/*
 * Builds the icon byte by byte: makeTrayICO writes a directory whose sizes and offsets describe
 * the two images from makeDIB, then appends them in the same order. put16 and put32 write the low
 * byte first whatever the host's byte order, as the ICO format needs.
 */
#include "desktop/icon.h"

#include <cmath>
#include <cstdint>

namespace corvane::desktop {

namespace {

void put16(std::string& out, uint16_t v) {
  out += char(v & 0xff);
  out += char(v >> 8);
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}

struct Bgra {
  uint8_t b, g, r, a;
};

// The colour of the pixel whose centre lies at distance d from the badge's centre.
Bgra ringColour(double d, int n) {
  const Bgra blue{200, 95, 18, 255}, white{255, 255, 255, 255}, lightBlue{245, 198, 158, 255}, clear{0, 0, 0, 0};
  // Bounds are tested from the centre outwards, so their order matters. At n = 32 they fall at
  // 2.88, 8.32, 9.92 and 14.08 pixels.
  if (d <= 0.09 * n) return blue;
  if (d <= 0.26 * n) return white;
  if (d <= 0.26 * n + 0.05 * n) return lightBlue;
  if (d <= 0.44 * n) return blue;
  return clear;
}

}  // namespace

std::string makeDIB(int n) {
  // Rounds up to whole 32-bit words: 4 bytes for n = 16, 8 for n = 48.
  const size_t maskRow = 4 * size_t((n + 31) / 32);
  std::string out;
  out.reserve(40 + 4 * size_t(n) * n + n * maskRow);
  put32(out, 40);
  put32(out, uint32_t(n));
  put32(out, uint32_t(2 * n));  // colour rows plus mask rows
  put16(out, 1);
  put16(out, 32);
  out.append(24, '\0');
  const double c = n / 2.0;
  for (int y = n - 1; y >= 0; --y) {  // bottom row first
    for (int x = 0; x < n; ++x) {
      double d = std::hypot(x + 0.5 - c, y + 0.5 - c);
      Bgra p = ringColour(d, n);
      out += char(p.b);
      out += char(p.g);
      out += char(p.r);
      out += char(p.a);
    }
  }
  out.append(n * maskRow, '\0');
  return out;
}

std::string makeTrayICO() {
  const int sizes[] = {16, 32};
  std::string images[2] = {makeDIB(sizes[0]), makeDIB(sizes[1])};
  std::string out;
  put16(out, 0);  // reserved
  put16(out, 1);  // icon
  put16(out, 2);  // image count
  // The first image starts at 38 and takes 40 + 1024 + 64 = 1128 bytes, so the second starts at
  // 1166.
  uint32_t offset = 6 + 2 * 16;
  for (int i = 0; i < 2; ++i) {
    out += char(sizes[i]);
    out += char(sizes[i]);
    out += '\0';  // colour count
    out += '\0';  // reserved
    put16(out, 1);
    put16(out, 32);
    put32(out, uint32_t(images[i].size()));
    put32(out, offset);
    offset += uint32_t(images[i].size());
  }
  for (const auto& img : images) out += img;
  return out;
}

}  // namespace corvane::desktop
