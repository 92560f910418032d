// Windows: every path goes through the wide-character calls, so that folders named in any
// script work. There are no permission bits; `mode` is ignored.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "common/fileio.h"
#include "common/wide.h"

namespace corvane::common {

namespace {

// Takes the error code as a value, since later calls can replace the thread's last error. When the
// system has no text for a code, say 5, the message ends in "error 5".
std::string sysError(const std::string& op, const std::string& path, DWORD err) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to its own buffer, hence the cast of the
  // pointer's address and the LocalFree below. IGNORE_INSERTS leaves placeholders alone, as no
  // arguments are passed for them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string msg = n ? narrow(std::wstring_view(text, n)) : "error " + std::to_string(err);
  if (text) LocalFree(text);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
  return op + " " + path + ": " + msg;
}

// Closes the handle when it goes out of scope.
struct Handle {
  // Owned by this struct: a copy would close it a second time.
  HANDLE h;
  ~Handle() {
    // CreateFileW reports failure with this value, not with null.
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

Result<std::string> readFile(const std::string& path, bool* missing) {
  if (missing) *missing = false;
  // Sharing all three kinds of access lets others write, rename or delete the file while it is
  // being read.
  Handle f{CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // A missing folder on the way has its own code and counts as a missing file too.
    if (missing) *missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    return Error{sysError("open", path, err)};
  }
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return Error{sysError("read", path, GetLastError())};
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

Status writeFileAtomic(const std::string& path, const std::string& data, unsigned, bool makeDir) {
  if (makeDir)
    if (auto err = makeDirs(dirName(path))) return err;
  std::string tmp = path + ".tmp";
  std::wstring wtmp = widen(tmp);
  {
    // Share mode 0 keeps others from opening the temporary file, so a second writer of the same
    // target fails here while this one is writing. The enclosing block closes the handle before
    // the move, which would fail on a file still open without delete sharing.
    Handle f{CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) return fail(sysError("open", tmp, GetLastError()));
    size_t off = 0;
    while (off < data.size()) {
      // WriteFile counts in 32 bits, so data goes out in pieces of at most 1 GiB: 2.5 GiB takes
      // pieces of 1, 1 and 0.5.
      DWORD chunk = DWORD(std::min<size_t>(data.size() - off, 1u << 30)), n = 0;
      if (!WriteFile(f.h, data.data() + off, chunk, &n, nullptr)) return fail(sysError("write", tmp, GetLastError()));
      off += n;
    }
    // The data must be on disk before the rename makes it the file, or a crash could
    // leave an empty file in place of the previous one.
    if (!FlushFileBuffers(f.h)) return fail(sysError("sync", tmp, GetLastError()));
  }
  // Without REPLACE_EXISTING the move fails when the target exists; WRITE_THROUGH delays the
  // return until the move has reached the disk.
  if (!MoveFileExW(wtmp.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(sysError("rename", tmp, GetLastError()));
  return {};
}

bool fileExists(const std::string& path) {
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

int openAppend(const std::string& path, unsigned) {
  // Others may read and rename the file while it is open (a log viewer, a log rotation).
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  // On success the descriptor owns the handle, and closing it closes both. Binary mode writes line
  // feeds unchanged.
  int fd = _open_osfhandle(intptr_t(h), _O_APPEND | _O_BINARY);
  // No descriptor took ownership, so the handle is closed here.
  if (fd < 0) CloseHandle(h);
  return fd;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // _write returns an int, and this cap keeps the count within its positive range.
    unsigned chunk = unsigned(std::min<size_t>(data.size(), 1u << 30));
    int n = _write(fd, data.data(), chunk);
    if (n < 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

void closeFile(int fd) { _close(fd); }

int streamFile(std::FILE* stream) { return _fileno(stream); }

std::optional<FileStamp> fileStamp(const std::string& path) {
  // Asking for attributes alone works even while another program denies read sharing.
  Handle f{CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  // The change time comes only from this second structure; volume and file index come from the
  // first.
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(f.h, &info) ||
      !GetFileInformationByHandleEx(f.h, FileBasicInfo, &basic, sizeof basic))
    return std::nullopt;
  auto ns = [](int64_t ticks) { return ticks * 100; };  // 100-nanosecond units
  // The halves join into 64 bits: high 1 and low 5 give 4294967301.
  return FileStamp{info.dwVolumeSerialNumber, (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                   (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow, ns(basic.LastWriteTime.QuadPart),
                   ns(basic.ChangeTime.QuadPart)};
}

}  // namespace corvane::common
