/*
 * Looks up the console's embedded files by name, derives short content hashes for them and writes
 * those into a page's links. FS refuses to build a tree without index.html, so a tree obtained
 * there has its start page. AssetCache hashes a file on first use and returns the stored value
 * afterwards; injectAssetVersion then takes the versions as plain strings.
 */
#include "webui/webui.h"

#include "common/crypto.h"

namespace corvane::webui {

std::optional<std::string_view> FileTree::open(const std::string& name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

common::Result<std::shared_ptr<const FileTree>> FS() {
  const auto& files = embeddedFiles();
  if (files.find("index.html") == files.end()) return common::Error{"open web/index.html: file does not exist"};
  return std::make_shared<const FileTree>(files);
}

std::optional<std::string> AssetCache::cached(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string AssetCache::store(const std::string& key, std::string value) {
  std::lock_guard lock(mu_);
  values_[key] = value;
  return value;
}

std::string AssetCache::version(const FileTree& tree, const std::string& name) {
  std::string key = "v:" + name;
  // The hash is computed with the lock released, and the "v:" prefix keeps a version from
  // colliding with the tag stored under the same file name.
  if (auto v = cached(key)) return *v;
  auto content = tree.open(name);
  if (!content) return {};
  return store(key, common::sha256Hex(*content).substr(0, 8));
}

std::string AssetCache::etag(const std::string& name, std::string_view content) {
  // A hit is found by name alone: once a tag is stored, later calls ignore `content`.
  if (auto v = cached(name)) return *v;
  return store(name, "\"" + common::sha256Hex(content).substr(0, 16) + "\"");
}

namespace {

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // matched again.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

std::string injectAssetVersion(std::string page, const std::string& styleVersion, const std::string& scriptVersion,
                               const std::string& chartVersion) {
  // The pattern includes the closing quote, so a link that already carries "?v=" no longer matches
  // and is not versioned twice.
  if (!styleVersion.empty()) replaceAll(page, "href=\"/style.css\"", "href=\"/style.css?v=" + styleVersion + "\"");
  if (!scriptVersion.empty()) replaceAll(page, "src=\"/app.js\"", "src=\"/app.js?v=" + scriptVersion + "\"");
  if (!chartVersion.empty()) replaceAll(page, "src=\"/chart.js\"", "src=\"/chart.js?v=" + chartVersion + "\"");
  return page;
}

}  // namespace corvane::webui
