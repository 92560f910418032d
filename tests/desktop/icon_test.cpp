// The generated icon: the ICO layout byte for byte, the picture pixel for pixel, and the
// copy written to the temporary folder.
#include "desktop/icon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "common/fileio.h"
#include "support/http_client.h"

namespace corvane::desktop {
namespace {

using testing::TempDir;

// Builds the value from the last byte down, so the first byte ends up lowest: 68 04 00 00 reads as
// 0x468, which is 1128. The cast to uint8_t matters where char is signed, since a byte such as
// 0xc8 would otherwise be sign-extended and overwrite the higher bits. Nothing checks the range,
// so callers assert the size of the data first.
uint32_t le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | uint8_t(b[at + size_t(i)]);
  return v;
}

// The pictures, top row first: B blue (18, 95, 200), W white, L light blue (158, 198, 245),
// '.' transparent.
const char* const kPicture16[] = {
    "................", ".....BBBBBB.....", "....BBBBBBBB....", "...BBBLLLLBBB...",
    "..BBLLWWWWLLBB..", ".BBBLWWWWWWLBBB.", ".BBLWWWWWWWWLBB.", ".BBLWWWBBWWWLBB.",
    ".BBLWWWBBWWWLBB.", ".BBLWWWWWWWWLBB.", ".BBBLWWWWWWLBBB.", "..BBLLWWWWLLBB..",
    "...BBBLLLLBBB...", "....BBBBBBBB....", ".....BBBBBB.....", "................",
};
// Each string must have exactly as many characters as the picture has columns, because the pixel
// loop indexes rows and columns without looking for the terminator.
const char* const kPicture32[] = {
    "................................", "................................",
    "............BBBBBBBB............", "..........BBBBBBBBBBBB..........",
    "........BBBBBBBBBBBBBBBB........", ".......BBBBBBBBBBBBBBBBBB.......",
    "......BBBBBBBLLLLLLBBBBBBB......", ".....BBBBBBLLLLLLLLLLBBBBBB.....",
    "....BBBBBBLLWWWWWWWWLLBBBBBB....", "....BBBBBLLWWWWWWWWWWLLBBBBB....",
    "...BBBBBLLWWWWWWWWWWWWLLBBBBB...", "...BBBBLLWWWWWWWWWWWWWWLLBBBB...",
    "..BBBBBLWWWWWWWWWWWWWWWWLBBBBB..", "..BBBBLLWWWWWWWBBWWWWWWWLLBBBB..",
    "..BBBBLLWWWWWWBBBBWWWWWWLLBBBB..", "..BBBBLLWWWWWBBBBBBWWWWWLLBBBB..",
    "..BBBBLLWWWWWBBBBBBWWWWWLLBBBB..", "..BBBBLLWWWWWWBBBBWWWWWWLLBBBB..",
    "..BBBBLLWWWWWWWBBWWWWWWWLLBBBB..", "..BBBBBLWWWWWWWWWWWWWWWWLBBBBB..",
    "...BBBBLLWWWWWWWWWWWWWWLLBBBB...", "...BBBBBLLWWWWWWWWWWWWLLBBBBB...",
    "....BBBBBLLWWWWWWWWWWLLBBBBB....", "....BBBBBBLLWWWWWWWWLLBBBBBB....",
    ".....BBBBBBLLLLLLLLLLBBBBBB.....", "......BBBBBBBLLLLLLBBBBBBB......",
    ".......BBBBBBBBBBBBBBBBBB.......", "........BBBBBBBBBBBBBBBB........",
    "..........BBBBBBBBBBBB..........", "............BBBBBBBB............",
    "................................", "................................",
};

// Stored bytes: blue, green, red, alpha.
std::string bgra(char c) {
  // The lengths are passed explicitly so that every case yields four bytes, as pixel() does. B,
  // for example, is 200, 95, 18 turned into c8 5f 12, plus a full alpha.
  switch (c) {
    case 'B': return std::string("\xc8\x5f\x12\xff", 4);
    case 'W': return std::string("\xff\xff\xff\xff", 4);
    case 'L': return std::string("\xf5\xc6\x9e\xff", 4);
    // Transparent means all four bytes are zero, so a pixel with zero alpha but leftover colour
    // fails the comparison.
    default: return std::string(4, '\0');
  }
}

// The pixel at column x, row y (from the top) of an n-pixel bitmap.
std::string pixel(const std::string& dib, int n, int x, int y) {
  // Rows are stored bottom up after a 40-byte header, hence the flipped y. In the 16-pixel image
  // the top left pixel is at 40 + 4 * 240 = 1000, and the bottom left one at 40.
  return dib.substr(40 + 4 * size_t((n - 1 - y) * n + x), 4);
}

TEST(Icon, FileLayout) {
  const std::string ico = makeTrayICO();
  ASSERT_EQ(ico.size(), 5430u);
  // The length is given because the literal contains zero bytes, which would otherwise end it at
  // once. The three 16-bit fields are reserved 0, type 1 (icon) and 2 images.
  EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\2\0", 6));
  EXPECT_EQ(makeTrayICO(), ico);  // the same bytes every call

  // Sizes follow from header, colour and mask: 40 + 1024 + 64 = 1128 and 40 + 4096 + 128 = 4264.
  // The first image starts after the 6-byte header and two 16-byte entries, at 38, the second at
  // 38 + 1128 = 1166, and the file ends at 5430.
  struct Entry {
    int size;
    uint32_t bytes, offset;
  } entries[] = {{16, 1128, 38}, {32, 4264, 1166}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(entries[i].size);
    size_t e = 6 + 16 * size_t(i);
    EXPECT_EQ(le(ico, e + 0, 1), uint32_t(entries[i].size));  // width
    EXPECT_EQ(le(ico, e + 1, 1), uint32_t(entries[i].size));  // height
    EXPECT_EQ(le(ico, e + 2, 1), 0u);                         // colour count
    EXPECT_EQ(le(ico, e + 3, 1), 0u);                         // reserved
    EXPECT_EQ(le(ico, e + 4, 2), 1u);                         // planes
    EXPECT_EQ(le(ico, e + 6, 2), 32u);                        // bits per pixel
    EXPECT_EQ(le(ico, e + 8, 4), entries[i].bytes);
    EXPECT_EQ(le(ico, e + 12, 4), entries[i].offset);
    EXPECT_EQ(ico.substr(entries[i].offset, entries[i].bytes), makeDIB(entries[i].size));
  }
}

TEST(Icon, BitmapHeaderPictureAndMask) {
  struct Case {
    int n;
    const char* const* picture;
  } cases[] = {{16, kPicture16}, {32, kPicture32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const std::string dib = makeDIB(c.n);
    // One mask bit per pixel gives 2 bytes a row at 16 pixels, padded to 4, and exactly 4 at 32.
    // The factor of 4 therefore holds only for widths up to 32.
    const size_t colour = 4 * size_t(c.n) * c.n, mask = size_t(c.n) * 4;  // mask rows pad to 4 bytes
    ASSERT_EQ(dib.size(), 40 + colour + mask);
    EXPECT_EQ(le(dib, 0, 4), 40u);
    EXPECT_EQ(le(dib, 4, 4), uint32_t(c.n));
    EXPECT_EQ(le(dib, 8, 4), uint32_t(2 * c.n));  // colour rows plus mask rows
    EXPECT_EQ(le(dib, 12, 2), 1u);
    EXPECT_EQ(le(dib, 14, 2), 32u);
    // The rest of the header: compression, image size, resolution and palette counts, all zero for
    // an uncompressed bitmap without a palette.
    EXPECT_EQ(dib.substr(16, 24), std::string(24, '\0'));
    for (int y = 0; y < c.n; ++y)
      for (int x = 0; x < c.n; ++x)
        ASSERT_EQ(pixel(dib, c.n, x, y), bgra(c.picture[y][x])) << "column " << x << ", row " << y;
    // A mask of zeros hides no pixel, which leaves transparency to the alpha bytes alone.
    EXPECT_EQ(dib.substr(40 + colour), std::string(mask, '\0'));
  }
}

// Checks a few points with coordinates written out, independently of the picture table.
TEST(Icon, NamedPixelsOfTheSmallImage) {
  const std::string dib = makeDIB(16);
  struct Case {
    int x, y;
    char colour;
  } cases[] = {{7, 7, 'B'}, {7, 5, 'W'}, {4, 4, 'L'}, {1, 7, 'B'}, {0, 0, '.'}};
  for (const auto& c : cases)
    EXPECT_EQ(pixel(dib, 16, c.x, c.y), bgra(c.colour)) << "column " << c.x << ", row " << c.y;
}

// Points TMPDIR at a test's own directory for the length of a scope. Declare it after the TempDir
// it names, so that the variable is restored before that directory object is destroyed. The
// environment belongs to the whole process, so tests using this must not overlap in threads.
class TempFolder {
 public:
  explicit TempFolder(const std::string& path) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* v = std::getenv("TMPDIR")) old_ = v, had_ = true;
    ::setenv("TMPDIR", path.c_str(), 1);
  }
  ~TempFolder() { had_ ? (void)::setenv("TMPDIR", old_.c_str(), 1) : (void)::unsetenv("TMPDIR"); }

 private:
  std::string old_;
  // Tells a TMPDIR that was set but empty from one that was unset, so that each is restored as it
  // was.
  bool had_ = false;
};

// Counts direct children only; a directory counts as one whatever it holds.
size_t entries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteTempIcon, WritesOneFileAndReplacesIt) {
  TempDir tmp;
  TempFolder folder(tmp.path());
  const std::string ico = makeTrayICO();
  auto first = writeTempIcon(ico);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first.value(), tmp.file("corvane-tray.ico"));
  auto second = writeTempIcon(ico);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value(), first.value());
  // One entry after two writes shows both that the name was reused and that no temporary file
  // stayed behind.
  EXPECT_EQ(entries(tmp.path()), 1u);
  EXPECT_EQ(common::readFile(first.value()).value(), ico);
  struct stat st;
  ASSERT_EQ(::stat(first.value().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteTempIcon, ALinkUnderTheIconsNameIsReplacedNotFollowed) {
  TempDir tmp;
  TempFolder folder(tmp.path());
  ASSERT_FALSE(common::writeFileAtomic(tmp.file("victim"), "precious", 0600));
  ASSERT_EQ(::symlink(tmp.file("victim").c_str(), tmp.file("corvane-tray.ico").c_str()), 0);
  ASSERT_TRUE(writeTempIcon(makeTrayICO()));
  // This check tells the two outcomes apart: reading the icon's name follows links, so the next
  // check would also pass if the icon had been written through the link into the victim.
  EXPECT_EQ(common::readFile(tmp.file("victim")).value(), "precious");
  EXPECT_EQ(common::readFile(tmp.file("corvane-tray.ico")).value(), makeTrayICO());
}

TEST(WriteTempIcon, FailureLeavesNothingBehind) {
  TempDir tmp;
  TempFolder folder(tmp.path());
  // The nested directory keeps corvane-tray.ico from being empty, so it cannot simply be replaced
  // by a file.
  ASSERT_FALSE(common::makeDirs(tmp.file("corvane-tray.ico/inside")));  // a directory in the way
  auto r = writeTempIcon(makeTrayICO());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("corvane-tray.ico"), std::string::npos);
  // The one entry is the blocking directory itself.
  EXPECT_EQ(entries(tmp.path()), 1u);  // no temporary file left
}

}  // namespace
}  // namespace corvane::desktop
