// POSIX: the temporary folder may be shared with other users.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/fileio.h"
#include "desktop/icon.h"
#include "desktop/platform/platform.h"

namespace corvane::desktop {

common::Result<std::string> writeTempIcon(const std::string& ico) {
  std::string path = common::joinPath(platform::tempDir(), "corvane-tray.ico");
  // The folder is shared with other users: write a file of our own under a fresh name and
  // rename it over the icon, so that a link planted under the icon's name is replaced,
  // never followed.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return common::Error{"create " + tmp + ": " + std::strerror(errno)};
  int err = ::fchmod(fd, 0644) == 0 ? 0 : errno;
  for (size_t off = 0; !err && off < ico.size();) {
    ssize_t n = ::write(fd, ico.data() + off, ico.size() - off);
    if (n >= 0) off += size_t(n);
    else if (errno != EINTR) err = errno;
  }
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (!err) return path;
  ::unlink(tmp.c_str());
  return common::Error{"write " + path + ": " + std::strerror(err)};
}

}  // namespace corvane::desktop
