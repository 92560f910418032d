// Windows: the temporary folder is the user's own, so the icon is written like any of our files.
#include "common/fileio.h"
#include "desktop/icon.h"
#include "desktop/platform/platform.h"

namespace corvane::desktop {

common::Result<std::string> writeTempIcon(const std::string& ico) {
  std::string path = common::joinPath(platform::tempDir(), "corvane-tray.ico");
  if (auto err = common::writeFileAtomic(path, ico, 0644, false)) return *err;
  return path;
}

}  // namespace corvane::desktop
