// The process-wide logger: one file in append mode, every line prefixed with the local
// date and time ("2006/01/02 15:04:05 "). Output is discarded until a file is opened,
// and for the whole run when it cannot be.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace corvane::common {

// Opens (creating, never truncating, mode 0644) the log file. False when it cannot be opened;
// logging is then discarded.
bool openLogFile(const std::string& path);
// Sends log output to the file beneath an already open stream (tests), written past the
// stream's buffer; nullptr discards it. The stream stays the caller's to close.
void setLogStream(std::FILE* stream);
void closeLogFile();
// Writes one line with one system call, so it is in the file when this returns; a line
// feed is added when the message does not end with one.
void logLine(std::string_view message);
// printf-style convenience.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace corvane::common
