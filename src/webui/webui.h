// The console's files, compiled into the executable.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::webui {

// A read-only tree of files addressed by name ("index.html", "app.js").
class FileTree {
 public:
  explicit FileTree(std::map<std::string, std::string_view> files) : files_(std::move(files)) {}
  std::optional<std::string_view> open(const std::string& name) const;

 private:
  std::map<std::string, std::string_view> files_;
};

// The embedded tree rooted at its "web" folder.
common::Result<std::shared_ptr<const FileTree>> FS();

// Every embedded file by its path below the web folder (generated at build time).
const std::map<std::string, std::string_view>& embeddedFiles();

}  // namespace corvane::webui
