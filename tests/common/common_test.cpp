// Strings, time formats, files, hashes and identifiers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "common/crypto.h"
#include "common/fileio.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "support/http_client.h"

namespace corvane::common {
namespace {

TEST(Strings, TrimSpaceUnicode) {
  EXPECT_EQ(trimSpace(" \t a b \n"), "a b");
  EXPECT_EQ(trimSpace("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic space, no-break space
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("中"), "中");
}

TEST(Crypto, KnownDigestsAndIds) {
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string a = randomHex(6), b = randomHex(6);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{12}")));
  EXPECT_NE(a, b);
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
}

class TimeZone : public ::testing::Test {
 protected:
  void use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(TimeZone, Rfc3339Offsets) {
  Clock::time_point t = Clock::from_time_t(1714527000) + std::chrono::milliseconds(250);  // 2024-05-01T01:30:00.25Z
  use("UTC0");
  EXPECT_EQ(rfc3339(t), "2024-05-01T01:30:00Z");
  EXPECT_EQ(rfc3339Nano(t), "2024-05-01T01:30:00.25Z");
  use("CST-8");
  EXPECT_EQ(rfc3339(t), "2024-05-01T09:30:00+08:00");
  EXPECT_EQ(localDate(t), "2024-05-01");
  use("XST+3:30");
  EXPECT_EQ(rfc3339(t), "2024-04-30T22:00:00-03:30");
  Clock::time_point back;
  ASSERT_TRUE(parseRFC3339("2024-04-30T22:00:00.25-03:30", back));
  EXPECT_EQ(back, t);
  EXPECT_FALSE(parseRFC3339("2024-04-30 22:00:00", back));
}

TEST(FileIO, AtomicWriteModesAndDirectories) {
  testing::TempDir dir;
  std::string path = dir.path() + "/new/sub/file.json";
  ASSERT_FALSE(writeFileAtomic(path, "one", 0600));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fileExists(path + ".tmp"));
  ASSERT_FALSE(writeFileAtomic(path, "two", 0600));
  EXPECT_EQ(readFile(path).value(), "two");
  bool missing = false;
  EXPECT_FALSE(readFile(dir.path() + "/absent", &missing).ok());
  EXPECT_TRUE(missing);
  // A directory where the file should be: the error is reported and nothing is lost.
  ASSERT_FALSE(makeDirs(dir.path() + "/blocked.json"));
  EXPECT_TRUE(writeFileAtomic(dir.path() + "/blocked.json", "x", 0644).has_value());
}

TEST(Logger, PrefixAndAppend) {
  testing::TempDir dir;
  std::string path = dir.path() + "/app.log";
  ASSERT_TRUE(writeFileAtomic(path, "old line\n", 0644) == std::nullopt);
  ASSERT_TRUE(openLogFile(path));
  logLine("[desktop] hello");
  logf("[stats] %d", 7);
  closeLogFile();
  logLine("discarded");
  std::string text = readFile(path).value();
  EXPECT_TRUE(std::regex_match(text, std::regex("old line\n"
                                                "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[desktop\\] hello\n"
                                                "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[stats\\] 7\n")))
      << text;
  EXPECT_FALSE(openLogFile(dir.path() + "/no/such/dir/app.log"));
}

}  // namespace
}  // namespace corvane::common
