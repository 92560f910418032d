#include "records/detail_store.h"

#include <unordered_set>
#include <utility>

#include "common/fileio.h"
#include "common/json.h"
#include "records/read_fields.h"

namespace corvane::records {

namespace {

// One save of a details file at a time. A settings change replaces the store with a new
// one for the same file while the old one may still be saving, so a lock per store would
// not keep their writes of the temporary file apart.
std::mutex& detailsSaveMu() {
  static std::mutex mu;
  return mu;
}

// The file's "items" list, or nullptr when the file cannot be read or has none.
std::optional<json::array> readItems(const std::string& path) {
  auto data = common::readFile(path);
  if (!data) return std::nullopt;
  auto doc = common::parseJSON(data.value());
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::value* items = detail::findMember(doc->get_object(), "items");
  if (!items || !items->is_array()) return std::nullopt;
  // The document is ours alone: move the list out instead of copying every body.
  return std::move(const_cast<json::value*>(items)->get_array());
}

// The identifier of a file item; empty for items that carry none (and for non-objects).
std::string itemID(const json::value& item) {
  if (!item.is_object()) return "";
  std::string id;
  if (const json::value* v = detail::findMember(item.get_object(), "id")) detail::readValue(*v, id);
  return id;
}

}  // namespace

detailStore::detailStore(std::string path, int64_t keep, size_t cap)
    : cap_(cap), path_(std::move(path)), keep_(keep) {}

void detailStore::putLocked(LogDetail detail, uint64_t version) {
  auto it = items_.find(detail.ID);
  if (it != items_.end()) {
    it->second = Held{std::move(detail), version};
    return;
  }
  std::string id = detail.ID;
  items_.emplace(id, Held{std::move(detail), version});
  order_.push_back(std::move(id));
}

void detailStore::trimLocked() {
  bool persistent = !path_.empty() && keep_ >= 1;
  while (order_.size() > cap_) {
    // An unsaved detail stays until its save, unless `keep` newer ones are held: those
    // would push it out of the file anyway. So memory holds at most max(cap, keep).
    bool unsaved = items_.at(order_.front()).version > savedVersion_;
    if (persistent && unsaved && order_.size() <= size_t(keep_)) break;
    items_.erase(order_.front());
    order_.pop_front();
  }
}

void detailStore::put(LogDetail detail) {
  std::lock_guard lock(mu_);
  putLocked(std::move(detail), ++lastVersion_);
  trimLocked();
}

std::optional<LogDetail> detailStore::get(const std::string& id) const {
  {
    std::lock_guard lock(mu_);
    auto it = items_.find(id);
    if (it != items_.end()) return it->second.detail;
  }
  if (path_.empty()) return std::nullopt;
  auto items = readItems(path_);
  if (!items) return std::nullopt;
  for (const auto& item : *items)
    if (!id.empty() && itemID(item) == id) return decodeLogDetail(item.get_object());
  return std::nullopt;
}

void detailStore::load() {
  if (path_.empty()) return;
  auto items = readItems(path_);
  if (!items) return;
  for (const auto& item : *items) {
    if (itemID(item).empty()) continue;
    // A repeated identifier replaces the earlier item in its place, as put does.
    putLocked(decodeLogDetail(item.get_object()), 0);
  }
  trimLocked();
}

std::vector<LogDetail> detailStore::snapshotLocked() const {
  std::vector<LogDetail> out;
  out.reserve(order_.size());
  for (const auto& id : order_) out.push_back(items_.at(id).detail);
  return out;
}

std::vector<LogDetail> detailStore::snapshot() const {
  std::lock_guard lock(mu_);
  return snapshotLocked();
}

common::Status detailStore::save() {
  if (path_.empty() || keep_ < 1) return {};
  std::lock_guard saving(detailsSaveMu());
  std::vector<LogDetail> memory;
  uint64_t version = 0;
  {
    std::lock_guard lock(mu_);
    memory = snapshotLocked();
    version = lastVersion_;
  }

  // Merge: the file's items keep their places, in-memory details replace items with the
  // same identifier, the others are appended in memory order.
  std::vector<std::string> merged;
  std::unordered_map<std::string, json::value> byID;
  if (auto items = readItems(path_)) {
    for (auto& item : *items) {
      std::string id = itemID(item);
      if (id.empty()) continue;
      if (byID.find(id) == byID.end()) merged.push_back(id);
      byID[id] = std::move(item);
    }
  }
  for (const auto& d : memory) {
    if (byID.find(d.ID) == byID.end()) merged.push_back(d.ID);
    byID[d.ID] = encode(d);
  }

  size_t from = merged.size() > size_t(keep_) ? merged.size() - size_t(keep_) : 0;
  json::array out;
  out.reserve(merged.size() - from);
  for (size_t i = from; i < merged.size(); ++i) out.push_back(std::move(byID[merged[i]]));
  json::object doc;
  doc["items"] = std::move(out);
  if (auto err = common::writeFileAtomic(path_, common::toJSON(doc, {.indent = true}), kDetailsFileMode,
                                         /*makeDir=*/false))
    return err;
  // Saves run one at a time, so versions only grow here. A detail put or replaced since
  // the snapshot has a later version and stays unsaved.
  std::lock_guard lock(mu_);
  savedVersion_ = version;
  trimLocked();
  return {};
}

std::string detailsFilePath(const std::string& cfgPath) {
  if (cfgPath.empty()) return "";
  return common::joinPath(common::dirName(cfgPath), "details.json");
}

}  // namespace corvane::records
