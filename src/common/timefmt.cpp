#include "common/timefmt.h"

#include <cstdio>
#include <ctime>

#include "common/system.h"

namespace corvane::common {

namespace {

// Writes `v` (0 <= v < 10^width) as `width` decimal digits, zero-padded, at p.
char* digits(char* p, long v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = char('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// Years outside 0..9999 cannot occur in a wall clock, but they must not overrun the buffer:
// they are written as printf's %04d would.
char* year(char* p, int y) {
  if (y >= 0 && y <= 9999) return digits(p, y, 4);
  return p + std::snprintf(p, 16, "%04d", y);
}

// YYYY<sep>MM<sep>DD of `tm`.
char* dateOf(char* p, const std::tm& tm, char sep) {
  p = year(p, tm.tm_year + 1900);
  *p++ = sep;
  p = digits(p, tm.tm_mon + 1, 2);
  *p++ = sep;
  return digits(p, tm.tm_mday, 2);
}

// HH:MM:SS of `tm`.
char* clockOf(char* p, const std::tm& tm) {
  p = digits(p, tm.tm_hour, 2);
  *p++ = ':';
  p = digits(p, tm.tm_min, 2);
  *p++ = ':';
  return digits(p, tm.tm_sec, 2);
}

// The RFC 3339 text of `t`, with its fractional seconds when `nanos` is set.
std::string format(Clock::time_point t, bool nanos) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  long frac = long(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  long off = 0;
  std::tm tm = localTime(std::time_t(secs.count()), &off);
  char buf[64];
  char* p = dateOf(buf, tm, '-');
  *p++ = 'T';
  p = clockOf(p, tm);
  if (nanos && frac > 0) {
    *p++ = '.';
    p = digits(p, frac, 9);
    while (p[-1] == '0') --p;  // trailing zeros dropped; frac > 0 keeps a digit
  }
  if (off == 0) {
    *p++ = 'Z';
  } else {
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    p = digits(p, off / 3600 % 100, 2);
    *p++ = ':';
    p = digits(p, (off % 3600) / 60, 2);
  }
  return std::string(buf, p);
}

}  // namespace

std::string rfc3339(Clock::time_point t) { return format(t, false); }
std::string rfc3339Nano(Clock::time_point t) { return format(t, true); }

std::string localDate(Clock::time_point t) {
  std::tm tm = localTime(Clock::to_time_t(t));
  char buf[24];
  return std::string(buf, dateOf(buf, tm, '-'));
}

void appendLocalClock(std::string& out, Clock::time_point t) {
  std::tm tm = localTime(Clock::to_time_t(t));
  char buf[16];
  out.append(buf, clockOf(buf, tm));
}

void appendLogStamp(std::string& out, Clock::time_point t) {
  std::tm tm = localTime(Clock::to_time_t(t));
  char buf[40];
  char* p = dateOf(buf, tm, '/');
  *p++ = ' ';
  out.append(buf, clockOf(p, tm));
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
