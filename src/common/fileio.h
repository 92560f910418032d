// File helpers: whole-file reads and the atomic write (".tmp" beside the target, then rename).
// Paths are UTF-8 on every system. fileio_posix.cpp and fileio_windows.cpp hold the calls
// that differ; where a system has no permission bits, `mode` is ignored.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::common {

// Reads the whole file. `missing` is set when the file does not exist (the error is then
// the system's message as well).
Result<std::string> readFile(const std::string& path, bool* missing = nullptr);
// Writes `data` to path + ".tmp" (created or truncated with `mode`), then renames it over
// `path`. The directory is created first with mode 0755 when `makeDir` is set.
Status writeFileAtomic(const std::string& path, const std::string& data, unsigned mode, bool makeDir = true);
bool fileExists(const std::string& path);
// Opens the file for appending (created with `mode` when missing, never truncated); -1
// when it cannot be opened. Close it with closeFile.
int openAppend(const std::string& path, unsigned mode);
// Writes all of `data` to the open file: one system call unless the system takes less, and
// no buffer of the process's own, so what was written survives a crash of the process.
// False when the system refuses.
bool writeAll(int fd, std::string_view data);
void closeFile(int fd);
// The open file beneath a C stream.
int streamFile(std::FILE* stream);
// What the file system says of a file, to tell whether it is still the one written last:
// device and file number, size, modification and change times.
struct FileStamp {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtimeNs = 0, ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> fileStamp(const std::string& path);
// Creates the directory and its missing parents with mode 0755.
Status makeDirs(const std::string& path);
// Directory part of a path ("." when it has none), and joining.
std::string dirName(const std::string& path);
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace corvane::common
