// Small text helpers shared by every folder.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::common {

// Removes Unicode white space at both ends (the ASCII blanks plus U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string trimSpace(std::string_view s);
// Removes the given ASCII characters at both ends.
std::string trimChars(std::string_view s, std::string_view chars);
std::string trimLeftChars(std::string_view s, std::string_view chars);
std::string trimRightChars(std::string_view s, std::string_view chars);
// Unicode simple lower case of UTF-8 text (every script: "Ä-Model" gives "ä-model");
// bytes that are not valid UTF-8 are kept as they are.
std::string toLower(std::string_view s);
// Equal apart from the letter case of ASCII letters (protocol words, JSON member names).
bool equalFold(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
std::vector<std::string> split(std::string_view s, char sep);
// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list ap);
// Go-style %q: the text in double quotes with backslash escapes.
std::string quote(std::string_view s);

}  // namespace corvane::common
