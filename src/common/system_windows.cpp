#include <malloc.h>
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "common/system.h"
#include "common/wide.h"

namespace corvane::common {

std::string envValue(const char* name) {
  std::wstring wname = widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), v.data(), n);
  v.resize(n);
  return narrow(v);
}

std::tm localTime(std::time_t t, long* utcOffset) {
  std::tm tm{};
  localtime_s(&tm, &t);
  if (utcOffset) {
    // The local fields read as if they were UTC, less the instant itself.
    std::tm copy = tm;
    *utcOffset = long(_mkgmtime(&copy) - t);
  }
  return tm;
}

std::time_t utcTime(std::tm tm) { return _mkgmtime(&tm); }

char32_t lowerRune(char32_t cp) {
  // Windows' own case tables, in the invariant locale (no language's special rules).
  wchar_t in[2];
  int n = 1;
  if (cp >= 0x10000) {
    in[0] = wchar_t(0xD800 + ((cp - 0x10000) >> 10));
    in[1] = wchar_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
    n = 2;
  } else {
    in[0] = wchar_t(cp);
  }
  wchar_t out[4];
  int m = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 4, nullptr, nullptr, 0);
  if (m == 1) return out[0];
  if (m == 2 && out[0] >= 0xD800 && out[0] < 0xDC00) return 0x10000 + ((char32_t(out[0]) - 0xD800) << 10) + (out[1] - 0xDC00);
  return cp;
}

void releaseFreeMemory() { ::_heapmin(); }

unsigned usableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  unsigned n = 0;
  for (; process; process &= process - 1) ++n;
  return n;
}

}  // namespace corvane::common
