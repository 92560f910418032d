// Where the program keeps its files.
#pragma once

#include <string>

namespace corvane::desktop {

// The data directory: the option value (trimmed), else $CORVANE_DATA_DIR (as it is), else
// the registry value (trimmed), else the executable's directory. The first three are
// created when missing.
std::string Resolve(const std::string& exeDir, const std::string& flagValue);
// The trimmed registry value DataDir, or empty.
std::string registryDataDir();
// Leading blanks and tabs; trailing blanks, tabs and double quotes.
std::string trimDirValue(const std::string& v);

}  // namespace corvane::desktop
