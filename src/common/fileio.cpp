#include "common/fileio.h"

#include <filesystem>

namespace corvane::common {

namespace {

// Paths are UTF-8 text; std::filesystem takes them as such through char8_t on every system.
std::filesystem::path fsPath(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string text(const std::filesystem::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

Status makeDirs(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(fsPath(path), ec);
  if (ec) return fail("mkdir " + path + ": " + ec.message());
  return {};
}

std::string dirName(const std::string& path) {
  auto p = text(fsPath(path).parent_path());
  return p.empty() ? "." : p;
}

std::string joinPath(const std::string& dir, const std::string& name) { return text(fsPath(dir) / fsPath(name)); }

}  // namespace corvane::common
