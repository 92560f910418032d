// Grading of calibration replies: the answer text of an upstream reply, its final answer,
// and a comparison of that with the expected answers in which letter case, blanks, ASCII
// and full-width punctuation and the written form of numbers do not matter, while a final
// answer that hedges between candidates, or names another number, fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::verify {

// The answer text of a reply body: the "text" of text blocks in order, else the first
// "content" or "output_text" string met. Reasoning members are not part of it. `kind`
// (the channel kind) does not change the result.
std::string extractReplyText(std::string_view body, std::string_view kind = {});

// Lower case, without blanks and the punctuation that phrasing adds.
std::string normalizeExpect(std::string_view s);

// The first run of ASCII digits and full stops read as a number: signs and exponents are
// not part of it ("-3" reads 3, "1e5" reads 1).
std::optional<double> parseFloatToken(std::string_view s);

// The final answer of a reply: what follows its last "答案" (or "answer") on that line, or
// on the next line when that is empty; otherwise its last line that holds more than markup.
std::string finalAnswer(std::string_view reply);

// The numbers written in a text, in order: digits with an optional decimal part (".5"
// reads 0.5) and thousands groups ("1,000" reads 1000). Signs are not part of them.
std::vector<double> numbersIn(std::string_view s);

// Grades the final answer of `reply`. An expected answer that is a number passes when
// every number of the final answer equals it, leaving out numbers the question itself
// names (so "17 × 23 = 391" passes, "3910" does not). Any other expected answer passes
// when the final answer contains it as a whole (letter case, blanks and punctuation aside;
// not inside a longer ASCII word or number: "p" is not in "upstream"), without the
// opposite truth value when it is "true" or "false". Either way the final answer fails when it hedges ("或", "还是",
// "可能", "or", "maybe", ...) or names one of `wrong`, the answers that give a known trap
// away ("9.11 比 9.9 大").
bool gradeAnswer(std::string_view reply, const std::vector<std::string>& expected, std::string_view question = {},
                 const std::vector<std::string>& wrong = {});

// gradeAnswer without a question: for the user's own questions and plain comparisons.
bool gradeReply(std::string_view reply, const std::vector<std::string>& expected);

}  // namespace corvane::verify
