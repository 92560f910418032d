/*
 * Converts between UTF-8 and UTF-16 by calling the same Windows function twice each way, first to
 * measure the result and then to fill it.
 */
#include <windows.h>

#include "common/wide.h"

namespace corvane::common {

std::wstring widen(std::string_view utf8) {
  // Windows reports a zero input length as an error, so empty text returns early.
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace corvane::common
