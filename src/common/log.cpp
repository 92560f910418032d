/*
 * Writes time-stamped lines to one process-wide stream. A mutex guards the stream and the flag
 * that says whether it has to be closed here; replacing the stream first closes an owned one, and
 * with a null stream lines are dropped.
 */
#include "common/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/fileio.h"
#include "common/strings.h"
#include "common/system.h"

namespace corvane::common {

namespace {

std::mutex g_mu;
std::FILE* g_out = nullptr;
bool g_owned = false;

void closeLocked() {
  if (g_out && g_owned) std::fclose(g_out);
  g_out = nullptr;
  g_owned = false;
}

}  // namespace

bool openLogFile(const std::string& path) {
  std::FILE* f = openAppend(path, 0644);
  std::lock_guard lock(g_mu);
  closeLocked();
  g_out = f;
  g_owned = f != nullptr;
  return f != nullptr;
}

void setLogStream(std::FILE* stream) {
  std::lock_guard lock(g_mu);
  closeLocked();
  // closeLocked has just cleared g_owned, so a stream given by the caller is not closed by this
  // logger.
  g_out = stream;
}

void closeLogFile() {
  std::lock_guard lock(g_mu);
  closeLocked();
}

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm = localTime(now);
  char prefix[80];  // snprintf, not strftime: strftime looks at the time zone file every time
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = prefix;
  line += message;
  // back() is valid even for an empty message, because the prefix is already in the line.
  if (line.back() != '\n') line += '\n';
  // The line is complete before the lock is taken, so the lock covers little more than the write
  // and flush.
  std::lock_guard lock(g_mu);
  if (!g_out) return;
  std::fwrite(line.data(), 1, line.size(), g_out);
  std::fflush(g_out);
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  logLine(msg);
}

}  // namespace corvane::common
