/*
 * Wraps the POSIX descriptor calls so that failures come back as values, with the operation, the
 * path and the system's text where a message is returned. Replacing a file goes through a
 * temporary one that is flushed and closed before the rename. Appending works on a bare descriptor
 * that the caller opens, writes and closes.
 */
#include "common/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::common {

namespace {

std::string sysError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

}  // namespace

Result<std::string> readFile(const std::string& path, bool* missing) {
  if (missing) *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // ENOENT also covers a missing directory on the way; any other failure, such as denied
    // permission, leaves `missing` false.
    if (missing) *missing = err == ENOENT;
    return Error{sysError("open", path, err)};
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Error{sysError("read", path, err)};
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  return data;
}

Status writeFileAtomic(const std::string& path, const std::string& data, unsigned mode, bool makeDir) {
  if (makeDir)
    if (auto err = makeDirs(dirName(path))) return err;
  std::string tmp = path + ".tmp";
  // The umask can clear bits of `mode` at creation, so they are set again through the descriptor.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(sysError("open", tmp, errno));
  // An existing temporary file keeps its old bits; make them what the target needs.
  ::fchmod(fd, mode);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(sysError("write", tmp, err));
    }
    // A write may take less than offered: if 4 of 10 bytes go out, the next round offers the
    // remaining 6.
    off += size_t(n);
  }
  // The data must be on disk before the rename makes it the file, or a crash could leave
  // an empty file in place of the previous one.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(sysError("sync", tmp, err));
  }
  if (::close(fd) != 0) return fail(sysError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(sysError("rename", tmp, errno));
  return {};
}

// Directories count too, and a failed stat for whatever reason reads as false.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// O_APPEND puts each write at the current end, even after another process has extended the file.
int openAppend(const std::string& path, unsigned mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  return true;
}

void closeFile(int fd) { ::close(fd); }

int streamFile(std::FILE* stream) { return ::fileno(stream); }

std::optional<FileStamp> fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Times become whole nanoseconds: 2 s and 5 ns give 2000000005.
  return FileStamp{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                   int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

}  // namespace corvane::common
