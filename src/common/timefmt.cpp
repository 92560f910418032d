/*
 * Turns time points into local RFC 3339 text and back. Both timestamp writers share one formatter,
 * which splits the instant into whole seconds and a fraction, takes the local fields and offset
 * from localTime, and puts the offset last. The parser walks the text from date and time to
 * fraction to zone, and sets its output only after the whole text is accepted.
 */
#include "common/timefmt.h"

#include <cstdio>
#include <ctime>

#include "common/system.h"

namespace corvane::common {

namespace {

std::string format(Clock::time_point t, bool nanos) {
  auto since = t.time_since_epoch();
  // Flooring keeps frac non-negative before 1970: -0.5 s becomes secs -1 and frac 500000000, where
  // truncation would give a negative fraction.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  long long frac = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  long off = 0;
  std::tm tm = localTime(std::time_t(secs.count()), &off);
  // snprintf, not strftime: strftime looks at the time zone file on every call.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nanos && frac > 0) {
    char f[24];  // room for any long long: the compiler cannot see that frac < 1e9
    std::snprintf(f, sizeof f, ".%09lld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken first, so -12600 divides as 12600 and prints "-03:30".
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

}  // namespace

std::string rfc3339(Clock::time_point t) { return format(t, false); }
std::string rfc3339Nano(Clock::time_point t) { return format(t, true); }

std::string localDate(Clock::time_point t) {
  std::tm tm = localTime(Clock::to_time_t(t));
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

bool parseRFC3339(const std::string& text, Clock::time_point& out) {
  int y, mo, d, h, mi, s, n = 0;
  // %n is not counted among the 6 conversions; "2024-5-01T09:30:00" fills them all but stops at
  // 18, so it is refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 || n != 19)
    return false;
  size_t i = 19;
  long long nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits past the ninth are skipped, not rounded; ".5" is padded below to 500000000.
      if (digits < 9) nanos = nanos * 10 + (text[i] - '0'), ++digits;
      ++i;
    }
    if (digits == 0) return false;
    while (digits++ < 9) nanos *= 10;
  }
  long off = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i + 6 == text.size() && (text[i] == '+' || text[i] == '-')) {
    int oh, om;
    if (std::sscanf(text.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return false;
    off = (oh * 3600L + om * 60L) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != text.size()) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Local time is UTC plus the offset, so 09:30 at +08:00 subtracts 28800 and gives 01:30 UTC.
  std::time_t utc = utcTime(tm) - off;
  out = Clock::time_point(std::chrono::seconds(utc)) +
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
  return true;
}

}  // namespace corvane::common
