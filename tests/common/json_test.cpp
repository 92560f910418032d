/*
 * Checks JSON output and input against exact text. The writer tests cover numbers, string escapes
 * and layout options; the parser test feeds its result back to the writer, so a parsed value is
 * judged by how it is written out again.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/json.h"

namespace corvane::common {
namespace {

// Plain decimals give way to exponents at the edges: 1e20 is written in full and 1e21 is not,
// while 1e-6 stays decimal and 1e-7 does not. NAN has no JSON form and becomes null.
TEST(JsonWriter, Floats) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {100.0 / 3.0, "33.333333333333336"}, {0.5, "0.5"}, {85, "85"},     {1e21, "1e+21"},
      {1e20, "100000000000000000000"},     {1e-7, "1e-7"}, {1e-6, "0.000001"}, {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},    {NAN, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFloat(c.in), c.want) << c.in;
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"<b>&", "\"\\u003cb\\u003e\\u0026\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\x01", "\"\\n\\r\\t\\u0001\""},
      {"中文", "\"中文\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"a\xFF" "b", "\"a\\ufffdb\""},
      {"\xE4\xB8", "\"\\ufffd\\ufffd\""},  // a character cut short
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    appendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, CompactIndentedAndSorted) {
  json::value v = json::object{{"b", json::array{1, 2}}, {"a", json::object{}}, {"c", json::array{}}};
  EXPECT_EQ(toJSON(v), "{\"b\":[1,2],\"a\":{},\"c\":[]}");
  EXPECT_EQ(toJSON(v, {.indent = true}), "{\n  \"b\": [\n    1,\n    2\n  ],\n  \"a\": {},\n  \"c\": []\n}");
  EXPECT_EQ(toJSON(v, {.sortKeys = true}), "{\"a\":{},\"b\":[1,2],\"c\":[]}");
}

TEST(JsonParse, AcceptsInvalidUtf8AndRejectsGarbage) {
  auto v = parseJSON("\"a\xFF\"");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(toJSON(v.value()), "\"a\\ufffd\"");
  EXPECT_FALSE(parseJSON("").ok());
  EXPECT_FALSE(parseJSON("{} x").ok());
  EXPECT_FALSE(parseJSON("\xEF\xBB\xBF{}").ok());
}

}  // namespace
}  // namespace corvane::common
