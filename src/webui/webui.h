// The console's files, compiled into the executable, and the versions and entity tags
// under which they are served.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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

// Versions and entity tags of the served files. The embedded files never change while the
// process runs, so each value is computed once and then only looked up. Two first requests
// for one name may both compute it; they store equal values.
class AssetCache {
 public:
  // 8 lowercase hex digits of the file's SHA-256; empty (and not cached) when the file
  // cannot be read.
  std::string version(const FileTree& tree, const std::string& name);
  // A quoted tag of 16 lowercase hex digits of the SHA-256 of `content`, the file as
  // served (pages after their links were versioned).
  std::string etag(const std::string& name, std::string_view content);

 private:
  std::optional<std::string> cached(const std::string& key);
  std::string store(const std::string& key, std::string value);

  std::mutex mu_;
  std::unordered_map<std::string, std::string> values_;  // "v:" + name: version; name: tag
};

// Appends "?v=<version>" inside every href="/style.css", src="/app.js" and
// src="/chart.js" of a page, so a page always loads the script and style sheet of its own
// build. An empty version leaves its links as they are.
std::string injectAssetVersion(std::string page, const std::string& styleVersion, const std::string& scriptVersion,
                               const std::string& chartVersion = "");

}  // namespace corvane::webui
