#include "common/log.h"

#include <cstdarg>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "common/fileio.h"
#include "common/strings.h"
#include "common/timefmt.h"

namespace corvane::common {

namespace {

// Guards g_fd and g_owned: held shared for each line's write (threads write at once: each
// line is one write to a file opened for appending, which the system never mixes with
// another), exclusively to open or close the file.
std::shared_mutex g_mu;
int g_fd = -1;
bool g_owned = false;

void closeLocked() {
  if (g_fd >= 0 && g_owned) closeFile(g_fd);
  g_fd = -1;
  g_owned = false;
}

}  // namespace

bool openLogFile(const std::string& path) {
  int fd = openAppend(path, 0644);
  std::lock_guard lock(g_mu);
  closeLocked();
  g_fd = fd;
  g_owned = fd >= 0;
  return fd >= 0;
}

void setLogStream(std::FILE* stream) {
  std::lock_guard lock(g_mu);
  closeLocked();
  if (stream) {
    std::fflush(stream);  // what the stream holds goes first
    g_fd = streamFile(stream);
  }
}

void closeLogFile() {
  std::lock_guard lock(g_mu);
  closeLocked();
}

void logLine(std::string_view message) {
  // One write per line, straight to the file: a crash loses no line that was logged.
  std::string line;
  line.reserve(20 + message.size() + 1);
  appendLogStamp(line, Clock::from_time_t(std::time(nullptr)));
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  std::shared_lock lock(g_mu);
  if (g_fd < 0) return;
  writeAll(g_fd, line);
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  logLine(msg);
}

}  // namespace corvane::common
