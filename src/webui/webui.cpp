#include "webui/webui.h"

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

}  // namespace corvane::webui
