// Writes the generated application icon (ICO) to standard output, for installing it into
// the desktop's icon theme (scripts/install-desktop.sh).
#include <cstdio>

#include "desktop/icon.h"

int main() {
  const std::string ico = corvane::desktop::makeTrayICO();
  return std::fwrite(ico.data(), 1, ico.size(), stdout) == ico.size() ? 0 : 1;
}
