// Answer text of probe replies and the lenient grading against expected answers.
#include <gtest/gtest.h>

#include "verify/grading.h"

namespace corvane::verify {
namespace {

TEST(ExtractReplyText, ReplyShapes) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  } cases[] = {
      {"not JSON", "<html>bad gateway</html>", ""},
      {"JSON without text", R"({"id":"x","usage":{"prompt_tokens":3}})", ""},
      {"openai", R"({"choices":[{"message":{"role":"assistant","reasoning_content":"think","content":"391"}}]})", "391"},
      {"anthropic text blocks in order, thinking left out",
       R"({"content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"39"},{"type":"text","text":"1"}]})",
       "391"},
      // Probes ask chat completions or messages; a responses-style part is not answer text.
      {"responses output_text part", R"({"output":[{"type":"message","content":[{"type":"output_text","text":"ok"}]}]})",
       ""},
      {"output_text member", R"({"output_text":"plain"})", "plain"},
      {"the first content string only", R"([{"content":"a"},{"content":"b"}])", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractReplyText(c.body, "openai"), c.want) << c.name;
}

TEST(NormalizeExpect, DropsCaseBlanksAndPhrasingPunctuation) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"PARIS!", "paris"},
      {"答案是:巴黎。", "答案是巴黎"},
      {"[1, 4, 9]", "149"},
      {"\u201C引号\u201D\u2018单\u2019\u3001\uFF08全角\uFF09\uFF01\uFF0C\uFF1A\uFF1B\uFF1F\u3002", "引号单全角"},
      {"a-b/c_d\t\r\n", "a-b/c_d"},
      {"{x: 'y'}", "xy"},
      {"ÄÖÜ Straße", "äöüstraße"},
      {" . , ! ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeExpect(c.in), c.want) << c.in;
}

TEST(ParseFloatToken, FirstRunOfDigitsAndStops) {
  struct Case {
    const char* in;
    std::optional<double> want;
  } cases[] = {
      {"no digits", std::nullopt}, {"42 apples", 42}, {"x-3", 3},     {"1e5", 1},    {"v1.2.3", 1.2},
      {"12.", 12},                 {"0.50", 0.5},     {"050", 50},     {"version 2.5 and 3", 2.5},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFloatToken(c.in), c.want) << c.in;
}

TEST(GradeReply, LenientMatches) {
  struct Case {
    const char* reply;
    std::vector<std::string> expected;
    bool pass;
  } cases[] = {
      {"答案是:巴黎。", {"巴黎"}, true},
      {"PARIS!", {"Paris"}, true},
      {"The capital is Paris.", {"Paris"}, true},
      {"[1, 4, 9, 16, 25]", {"[1, 4, 9, 16, 25]"}, true},
      {"False", {"False"}, true},
      {"false.", {"False"}, true},
      {"0.50", {"0.5"}, true},   // substring: 050 holds 05
      {".5", {"0.5"}, true},     // by value: 5 and 05
      {"1,000", {"1000"}, true},
      {"42 apples", {"042"}, true},  // no substring, but both read 42
      {"3", {"30"}, false},
      {"今天是星期天", {"星期日", "星期天"}, true},
      {"  !!  ", {"!"}, false},  // nothing left of the reply
      {"", {"3"}, false},
      {"anything", {"..."}, false},  // an expected answer that normalises to empty never matches
      {"9.11", {"9.9"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(gradeReply(c.reply, c.expected), c.pass) << c.reply;
}

}  // namespace
}  // namespace corvane::verify
