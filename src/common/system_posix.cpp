#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <locale>
#include <optional>
#include <stdexcept>

#include "common/system.h"

namespace corvane::common {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::tm localTime(std::time_t t, long* utcOffset) {
  std::tm tm{};
  localtime_r(&t, &tm);
  if (utcOffset) *utcOffset = tm.tm_gmtoff;
  return tm;
}

std::time_t utcTime(std::tm tm) { return timegm(&tm); }

namespace {

// The C library's UTF-8 locale carries the complete Unicode simple case mapping; it is used
// through its own locale object, so the process's global locale never matters. Without it
// (a system that lacks the locale) nothing beyond ASCII is lowered.
const std::ctype<wchar_t>* unicodeCase() {
  static const std::optional<std::locale> loc = []() -> std::optional<std::locale> {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      try {
        return std::locale(name);
      } catch (const std::runtime_error&) {
      }
    }
    return std::nullopt;
  }();
  static const std::ctype<wchar_t>* facet = loc ? &std::use_facet<std::ctype<wchar_t>>(*loc) : nullptr;
  return facet;
}

}  // namespace

char32_t lowerRune(char32_t cp) {
  const auto* ct = unicodeCase();
  if (!ct || cp > char32_t(std::numeric_limits<wchar_t>::max())) return cp;
  return char32_t(ct->tolower(wchar_t(cp)));
}

void releaseFreeMemory() { ::malloc_trim(0); }

unsigned usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return unsigned(std::max(1, CPU_COUNT(&set)));
}

}  // namespace corvane::common
