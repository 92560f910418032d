// The registered-value matcher against a plain search, with the full table cut down to
// different sizes: the states without a full row must step exactly like those with one.
#include "privacy/value_matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>

namespace corvane::privacy {
namespace {

using Found = std::vector<std::pair<size_t, size_t>>;  // (start, pattern index)

Found scanned(const ValueMatcher& m, std::string_view text) {
  Found out;
  m.scan(text, [&](size_t p, size_t i) { out.emplace_back(p, i); });
  return out;
}

// Every occurrence by start from the last to the first, the longest first at one start;
// of equal patterns the first is reported.
Found plainSearch(const std::vector<std::string>& patterns, std::string_view text) {
  Found out;
  for (size_t p = text.size(); p-- > 0;) {
    Found here;
    for (size_t i = 0; i < patterns.size(); ++i) {
      bool dup = false;
      for (size_t j = 0; j < i && !dup; ++j) dup = patterns[j] == patterns[i];
      if (!dup && text.substr(p).starts_with(patterns[i])) here.emplace_back(p, i);
    }
    std::stable_sort(here.begin(), here.end(),
                     [&](auto& a, auto& b) { return patterns[a.second].size() > patterns[b.second].size(); });
    out.insert(out.end(), here.begin(), here.end());
  }
  return out;
}

TEST(ValueMatcher, EqualsPlainSearchWhateverTheTableSize) {
  std::mt19937 rng(5);
  // A small alphabet makes long shared suffixes and deep failure chains; "\xff" and
  // "\0" check that every byte value is handled.
  const std::string alphabet = std::string("abcab.\xff") + '\0';
  auto word = [&](size_t maxLen) {
    std::string w;
    for (size_t n = 1 + rng() % maxLen; n > 0; --n) w += alphabet[rng() % alphabet.size()];
    return w;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> patterns;
    for (size_t n = 1 + rng() % 40; n > 0; --n) patterns.push_back(word(12));
    std::string text;
    for (size_t n = rng() % 30; n > 0; --n) text += rng() % 3 ? word(6) : patterns[rng() % patterns.size()];
    const Found want = plainSearch(patterns, text);
    // Only the root with a full row, a few states with one, and all of them.
    for (size_t denseBytes : {size_t(0), size_t(200), size_t(1) << 24})
      EXPECT_EQ(scanned(ValueMatcher(patterns, denseBytes), text), want) << "table " << denseBytes << ": " << text;
  }
}

TEST(ValueMatcher, AllByteValuesAndNoPatterns) {
  std::vector<std::string> patterns;
  for (int c = 0; c < 256; ++c) patterns.push_back(std::string(1, char(c)) + "x");
  std::string text;
  for (int c = 255; c >= 0; --c) text += std::string(1, char(c)) + "x";
  const Found want = plainSearch(patterns, text);
  ASSERT_EQ(want.size(), 257u);  // each "<c>x", and "xx" once more where 'x' meets 'x'
  EXPECT_EQ(scanned(ValueMatcher(patterns, 0), text), want);
  EXPECT_EQ(scanned(ValueMatcher(patterns), text), want);
  EXPECT_TRUE(scanned(ValueMatcher(), text).empty());
}

}  // namespace
}  // namespace corvane::privacy
