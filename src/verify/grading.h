// Grading of calibration replies: the answer text of an upstream reply, and a lenient
// comparison with the expected answers (letter case, blanks, ASCII and full-width
// punctuation and the written form of numbers do not matter).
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

// True when the normalised reply contains a normalised expected answer, or both start
// with the same number.
bool gradeReply(std::string_view reply, const std::vector<std::string>& expected);

}  // namespace corvane::verify
