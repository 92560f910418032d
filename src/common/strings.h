// Small text helpers shared by every folder.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::common {

// Removes Unicode white space at both ends (the ASCII blanks plus U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string trimSpace(std::string_view s);
// The same, as a view into `s`.
std::string_view trimSpaceView(std::string_view s);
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
// The code point of the valid UTF-8 sequence at s[i] and its length (1 to 4); length 0
// when the bytes there are not one (bad lead, missing or bad continuation, overlong,
// surrogate, above U+10FFFF).
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i);
inline size_t utf8SeqLen(std::string_view s, size_t i) { return decodeRune(s, i).second; }
// Appends the UTF-8 form of a code point.
void appendRune(std::string& out, char32_t cp);
// The bytes as valid UTF-8: every run of bytes that is not valid becomes one U+FFFD. The
// relay converts every call's captured bodies with it; given a string to keep, valid text
// (nearly always) is returned as it is, without a copy.
std::string validText(std::string_view s);
std::string validText(std::string&& s);
// Characters of a UTF-8 text: code points, each byte outside a valid sequence counting one.
int64_t countChars(std::string_view s);
// The text when it has at most `maxBytes` bytes; otherwise its first `maxBytes` bytes
// (fewer when that would cut a character) followed by "…".
std::string ellipsize(std::string_view s, size_t maxBytes);
// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list ap);
// Go-style %q: the text in double quotes with backslash escapes.
std::string quote(std::string_view s);

}  // namespace corvane::common
