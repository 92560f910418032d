// Local-time formats: RFC 3339 with the local UTC offset ("Z" at offset zero), the local
// date, and the clocks of the two logs. Every record and log line is stamped with one, so
// their digits are written directly (no printf machinery).
#pragma once

#include <chrono>
#include <string>

namespace corvane::common {

using Clock = std::chrono::system_clock;

// 2024-05-01T09:30:00+08:00
std::string rfc3339(Clock::time_point t);
// Same, with fractional seconds (nanoseconds, trailing zeros dropped).
std::string rfc3339Nano(Clock::time_point t);
// Local calendar date, YYYY-MM-DD.
std::string localDate(Clock::time_point t);
// Appends the local time of day of `t`, HH:MM:SS (the request log's clock).
void appendLocalClock(std::string& out, Clock::time_point t);
// Appends the local date and time of `t`, YYYY/MM/DD HH:MM:SS (the process log's prefix).
void appendLogStamp(std::string& out, Clock::time_point t);
// Parses either of the forms above; false when the text is not RFC 3339.
bool parseRFC3339(const std::string& text, Clock::time_point& out);

}  // namespace corvane::common
