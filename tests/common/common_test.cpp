// Strings, time formats, files, hashes and identifiers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <vector>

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

TEST(Strings, ValidTextReplacesEachBadRunOnce) {
  const std::string kBad = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"中文 é 😀", "中文 é 😀"},
      {"a\xFF\xFE" "b", "a" + kBad + "b"},            // one run, one replacement
      {"\xFF" "a\xFF", kBad + "a" + kBad},            // two runs at both ends
      {"x\xE4\xB8", "x" + kBad},                   // a character cut at the end
      {"\xC0\xAF/", kBad + "/"},                   // overlong form
      {"\xED\xA0\x80" "z", kBad + "z"},              // surrogate
      {"\xF4\x90\x80\x80!", kBad + "!"},         // above U+10FFFF
      {"\xE4\xB8\xAD\x80\xE4\xB8\xAD", "中" + kBad + "中"},
      {"", ""},
  };
  // Both forms, and with ASCII around the case long enough to be scanned by whole words.
  const std::string pad = "0123456789abcdefghij";
  for (const auto& c : cases) {
    EXPECT_EQ(validText(c.in), c.want) << c.in;
    EXPECT_EQ(validText(std::string(c.in)), c.want) << c.in;
    EXPECT_EQ(validText(pad + c.in + pad), pad + c.want + pad) << c.in;
    EXPECT_EQ(validText(std::string_view(pad + c.in)), pad + c.want) << c.in;
  }
}

TEST(Strings, CountCharsCountsCodePointsAndEachBadByte) {
  const std::string pad = "0123456789abcdefghij";
  EXPECT_EQ(countChars(""), 0);
  EXPECT_EQ(countChars("plain ascii"), 11);
  EXPECT_EQ(countChars("中文 é 😀"), 6);
  EXPECT_EQ(countChars(pad + "a\xFF\xFE" "b" + pad), 44);
  EXPECT_EQ(countChars(pad + "中" + pad + "x\xE4\xB8"), 44);
}

// Simple case mapping over every script, one character for one character.
TEST(Strings, ToLowerUnicode) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"GPT-4o", "gpt-4o"},
      {"\u00C4-Model \u00D6\u00DC", "\u00E4-model \u00F6\u00FC"},   // Latin-1
      {"\u0100\u017D\u01C5\u1E9E", "\u0101\u017E\u01C6\u00DF"},  // Latin Extended
      {"\u03A3\u039F\u03A6\u0399\u0391\u03A3", "\u03C3\u03BF\u03C6\u03B9\u03B1\u03C3"},  // Greek, no final form
      {"\u0414\u0416\u0401", "\u0434\u0436\u0451"},                // Cyrillic
      {"\u0531\u0556", "\u0561\u0586"},                              // Armenian
      {"\u10A0\u1C90\u1CBF", "\u2D00\u10D0\u10FF"},                // Georgian
      {"\u13A0", "\uAB70"},                                            // Cherokee
      {"\U00010400\U00010427", "\U00010428\U0001044F"},              // Deseret, beyond the BMP
      {"\uFF21\u2160", "\uFF41\u2170"},                              // full-width letter, Roman numeral
      {"\u0130\u212A", "ik"},                                          // dotted I, Kelvin sign
      {"\u00DF\u4E2D\u6587", "\u00DF\u4E2D\u6587"},                // nothing to lower
      {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},                                  // bytes that are not UTF-8 stay
      {"\xC3\x84\xC0\x80", "\u00E4\xC0\x80"},                     // an overlong form is not a letter
  };
  for (const auto& c : cases) EXPECT_EQ(toLower(c.in), c.want) << c.in;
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

TEST(Crypto, RandomIdsNeverRepeatAcrossRefillsOfTheirSource) {
  // Random bytes are fetched in batches: IDs that span several batches, and requests larger
  // than one, must still be fresh bytes each time.
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = randomHex(6);
    ASSERT_EQ(id.size(), 12u);
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  std::string big = randomHex(300), other = randomHex(300);
  EXPECT_TRUE(std::regex_match(big, std::regex("[0-9a-f]{600}")));
  EXPECT_NE(big, other);
  EXPECT_NE(big.substr(0, 24), big.substr(24, 24));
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

// The formats written digit by digit against strftime in the same zone, over zones with
// offsets east, west, in half hours and none, fractions of every length, and dates that
// cross the year.
TEST_F(TimeZone, FormatsMatchStrftime) {
  const std::time_t seconds[] = {0, 1714527000, 1735689599, 1735689600, 951782400, 4102444799};
  const long nanos[] = {0, 1, 250000000, 999999999, 120};
  for (const char* tz : {"UTC0", "CST-8", "XST+3:30", "EST5EDT,M3.2.0,M11.1.0", "NPT-5:45"}) {
    use(tz);
    for (std::time_t s : seconds) {
      std::tm tm{};
      localtime_r(&s, &tm);
      char buf[64];
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
      std::string wall = buf;
      long off = tm.tm_gmtoff;
      long a = std::labs(off);
      std::string zone = off == 0 ? "Z" : format("%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
      Clock::time_point t = Clock::from_time_t(s);
      EXPECT_EQ(rfc3339(t), wall + zone) << tz << " " << s;
      for (long n : nanos) {
        std::string frac = n == 0 ? "" : format(".%09ld", n);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        EXPECT_EQ(rfc3339Nano(t + std::chrono::nanoseconds(n)), wall + frac + zone) << tz << " " << s << " " << n;
      }
      std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
      EXPECT_EQ(localDate(t), buf) << tz << " " << s;
      std::string clock, stamp;
      appendLocalClock(clock, t + std::chrono::milliseconds(999));
      std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
      EXPECT_EQ(clock, buf) << tz << " " << s;
      appendLogStamp(stamp, t);
      std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
      EXPECT_EQ(stamp, buf) << tz << " " << s;
    }
  }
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

// A line is in the file once logLine returns (a crash right after must not lose it), and
// lines of many threads at once stay whole.
TEST(Logger, EachLineReachesTheFileAtOnceAndWhole) {
  testing::TempDir dir;
  std::string path = dir.path() + "/app.log";
  ASSERT_TRUE(openLogFile(path));
  logLine("[relay] first");
  const std::string stamp = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ";
  EXPECT_TRUE(std::regex_match(readFile(path).value(), std::regex(stamp + "\\[relay\\] first\n")));
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      std::string body(300 + t * 97, char('a' + t));  // lines of different lengths
      for (int i = 0; i < kLines; ++i) logLine("[t" + std::to_string(t) + "] " + std::to_string(i) + " " + body);
    });
  for (auto& th : threads) th.join();
  std::string text = readFile(path).value();
  closeLogFile();
  std::regex whole(stamp + "\\[t(\\d)\\] (\\d+) ([a-h]+)");
  std::map<int, int> next;  // each thread's lines in its own order
  size_t lines = 0;
  for (size_t from = text.find('\n') + 1, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    std::string line = text.substr(from, nl - from);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 80);
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);
    EXPECT_EQ(m[3].str(), std::string(300 + t * 97, char('a' + t)));
    ++lines;
  }
  EXPECT_EQ(lines, size_t(kThreads * kLines));
}

// A stream handed to the logger is written beneath its buffer: what the stream held before
// stays ahead of the log's lines, and the lines need no flush of the stream.
TEST(Logger, StreamGetsLinesWithoutItsFlush) {
  testing::TempDir dir;
  std::string path = dir.path() + "/stream.log";
  std::FILE* f = std::fopen(path.c_str(), "w+");
  ASSERT_NE(f, nullptr);
  std::fputs("held by the stream\n", f);
  setLogStream(f);
  logLine("[desktop] from the logger");
  std::string text = readFile(path).value();
  setLogStream(nullptr);
  std::fclose(f);
  EXPECT_TRUE(std::regex_match(
      text, std::regex("held by the stream\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[desktop\\] from the logger\n")))
      << text;
}

}  // namespace
}  // namespace corvane::common
