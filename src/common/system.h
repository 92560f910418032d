// The few C library calls whose form differs between systems: environment values, local
// time with its UTC offset, the lower case of a character beyond ASCII, handing free heap
// memory back to the system, and the processors the process may run on.
// system_posix.cpp and system_windows.cpp give them.
#pragma once

#include <ctime>
#include <string>

namespace corvane::common {

// The environment variable's value (UTF-8); empty when it is not set.
std::string envValue(const char* name);
// Local calendar time of `t`; `utcOffset` receives the offset from UTC in seconds.
std::tm localTime(std::time_t t, long* utcOffset = nullptr);
// The time whose UTC calendar fields are `tm` (the inverse of gmtime).
std::time_t utcTime(std::tm tm);
// The simple lower case of a Unicode character; the character itself when it has none
// (or the system cannot tell).
char32_t lowerRune(char32_t cp);
// Gives the heap's free memory back to the system (the allocator keeps what a burst of
// large buffers left behind, also once it is free).
void releaseFreeMemory();
// The processors this process may run on (its affinity: a container's or `taskset`'s
// share of the machine), at least one.
unsigned usableProcessors();

}  // namespace corvane::common
