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
      // A text answer counts only as a whole, never as a piece of a longer word or number.
      {"Hello from the fake upstream", {"p"}, false},
      {"jump", {"j"}, false},
      {"The letter is p.", {"p"}, true},
      {"答案是j", {"j"}, true},
      {"`axbxc`", {"axbxc"}, true},
      {"[1,4,9,16,25]", {"[1, 4, 9, 16, 25]"}, true},
      {"Falsehood", {"False"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(gradeReply(c.reply, c.expected), c.pass) << c.reply;
}

}  // namespace
}  // namespace corvane::verify

namespace corvane::verify {
namespace {

TEST(FinalAnswer, TakenAfterTheMarkerOrFromTheLastLine) {
  struct Case {
    const char* reply;
    const char* final;
  } cases[] = {
      {"391", "391"},
      {"先算 17 × 20 = 340,再加 51。\n答案:391", "391"},
      {"答案是\n\n**391**\n", "**391**"},
      {"Let me think.\nThe answer is 5050.", "5050."},
      {"计算过程如下\n```\n17*23\n```\n391\n```", "391"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(finalAnswer(c.reply), c.final) << c.reply;
}

// The final answer is compared, so working shown before it does not pass or fail a reply;
// a final answer that hedges, names another number or gives a known trap away fails.
TEST(GradeAnswer, ComparesTheFinalAnswer) {
  struct Case {
    const char* reply;
    std::vector<std::string> expected;
    const char* question;
    std::vector<std::string> wrong;
    bool pass;
  } cases[] = {
      {"391", {"391"}, "计算 17 × 23 等于多少?", {}, true},
      {"17 × 23 = 391", {"391"}, "计算 17 × 23 等于多少?", {}, true},  // the question's own numbers
      {"3910", {"391"}, "计算 17 × 23 等于多少?", {}, false},
      {"391 或 392", {"391"}, "计算 17 × 23 等于多少?", {}, false},
      {"可能是 391", {"391"}, "计算 17 × 23 等于多少?", {}, false},
      {"392\n答案:391", {"391"}, "", {}, true},
      {"答案:391\n不对,应该是 392", {"391"}, "", {}, true},  // the marker decides, not the last line
      {"The result is 1,000.", {"1000"}, "", {}, true},
      {"True, not False", {"False"}, "", {}, false},
      {"False", {"False"}, "", {}, true},
      {"9.11 比 9.9 大", {"9.9"}, "9.9 和 9.11 哪个数值更大?", {"9.11"}, false},
      {"9.9 更大", {"9.9"}, "9.9 和 9.11 哪个数值更大?", {"9.11"}, true},
      {"答案是:巴黎。", {"巴黎"}, "", {}, true},
      {"巴黎还是伦敦", {"巴黎"}, "", {}, false},
      {"Paris or London", {"Paris"}, "", {}, false},
      {"我不知道", {"3"}, "", {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gradeAnswer(c.reply, c.expected, c.question, c.wrong), c.pass) << c.reply;
}

}  // namespace
}  // namespace corvane::verify
