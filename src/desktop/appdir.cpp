/*
 * Settles the data directory by trying the sources in order and stopping at the first that is not
 * empty.
 */
#include "desktop/appdir.h"

#include "common/fileio.h"
#include "common/strings.h"
#include "common/system.h"
#include "desktop/platform/platform.h"

namespace corvane::desktop {

// For example, D:\data" comes out as D:\data, while a quote at the front is kept.
std::string trimDirValue(const std::string& v) {
  // A quoted command-line path that ends in a backslash leaves a stray trailing quote.
  return common::trimRightChars(common::trimLeftChars(v, " \t"), " \t\"");
}

std::string registryDataDir() {
  return trimDirValue(platform::readRegistryString("Software\\Corvane", "DataDir"));
}

std::string Resolve(const std::string& exeDir, const std::string& flagValue) {
  // A value made only of blanks and quotes trims to empty and falls through to the next source.
  if (auto v = trimDirValue(flagValue); !v.empty()) {
    common::makeDirs(v);
    return v;
  }
  if (auto env = common::envValue("CORVANE_DATA_DIR"); !env.empty()) {
    common::makeDirs(env);
    return env;
  }
  if (auto v = registryDataDir(); !v.empty()) {
    common::makeDirs(v);
    return v;
  }
  return exeDir;
}

}  // namespace corvane::desktop
