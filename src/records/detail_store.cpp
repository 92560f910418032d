#include "records/detail_store.h"

#include <string_view>
#include <unordered_map>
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

// An item as the file holds it: indented two levels, as inside {"items": [...]}. The
// writer breaks lines only between tokens (a line break inside a string is escaped), so
// every line break of the item can take the deeper indentation.
std::string itemText(const json::value& item) {
  std::string flat = common::toJSON(item, {.indent = true});
  std::string out;
  out.reserve(flat.size() + flat.size() / 16);
  size_t from = 0;
  for (size_t nl; (nl = flat.find('\n', from)) != std::string::npos; from = nl + 1) {
    out.append(flat, from, nl + 1 - from);
    out += "    ";
  }
  out.append(flat, from);
  return out;
}

// The layout of {"items": [...]} as the writer indents it: the items' texts stand between
// kHead and kTail, kSeparator apart.
constexpr std::string_view kHead = "{\n  \"items\": [\n    ";
constexpr std::string_view kSeparator = ",\n    ";
constexpr std::string_view kTail = "\n  ]\n}";
constexpr std::string_view kNoItems = "{\n  \"items\": []\n}";

}  // namespace

detailStore::detailStore(std::string path, int64_t keep, size_t cap)
    : cap_(cap), path_(std::move(path)), keep_(keep) {}

void detailStore::putLocked(LogDetail detail, uint64_t version) {
  auto& byID = items_.get<1>();
  auto it = byID.find(detail.ID);
  if (it != byID.end()) {
    // Same identifier, so the node stays where it is in both orders.
    byID.modify(it, [&](Held& h) { h = Held{std::move(detail), version}; });
    return;
  }
  items_.emplace_back(std::move(detail), version);
}

bool detailStore::oldestLeavesLocked() const {
  if (items_.size() <= cap_) return false;
  // An unsaved detail stays until its save, unless `keep` newer ones are held: those
  // would push it out of the file anyway. So memory holds at most max(cap, keep).
  bool persistent = !path_.empty() && keep_ >= 1;
  bool unsaved = items_.front().version > savedVersion_;
  return !(persistent && unsaved && items_.size() <= size_t(keep_));
}

void detailStore::trimLocked() {
  while (oldestLeavesLocked()) items_.pop_front();
}

void detailStore::put(LogDetail detail) {
  Items::node_type leaving;  // the detail that leaves memory, freed after the lock
  std::lock_guard lock(mu_);
  putLocked(std::move(detail), ++lastVersion_);
  if (oldestLeavesLocked()) leaving = items_.extract(items_.begin());
  trimLocked();
}

std::optional<LogDetail> detailStore::get(const std::string& id) const {
  {
    std::lock_guard lock(mu_);
    auto& byID = items_.get<1>();
    auto it = byID.find(id);
    if (it != byID.end()) return it->detail;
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
  out.reserve(items_.size());
  for (const Held& h : items_) out.push_back(h.detail);
  return out;
}

std::vector<LogDetail> detailStore::snapshot() const {
  std::lock_guard lock(mu_);
  return snapshotLocked();
}

void detailStore::readWritten() {
  writtenText_ = kNoItems;
  written_.clear();
  auto items = readItems(path_);
  if (!items) return;
  std::unordered_map<std::string, size_t> at;
  for (const auto& item : *items) {
    std::string id = itemID(item);
    if (id.empty()) continue;
    // A repeated identifier is one item: the later content in the first place.
    auto found = at.find(id);
    if (found != at.end()) {
      replaceWritten(found->second, itemText(item));
    } else {
      at.emplace(id, written_.size());
      appendWritten(std::move(id), itemText(item));
    }
  }
}

void detailStore::replaceWritten(size_t index, std::string text) {
  size_t at = kHead.size();
  for (size_t i = 0; i < index; ++i) at += written_[i].size + kSeparator.size();
  writtenText_.replace(at, written_[index].size, text);
  written_[index].size = text.size();
}

void detailStore::appendWritten(std::string id, std::string text) {
  if (written_.empty()) {
    writtenText_.assign(kHead);
  } else {
    writtenText_.resize(writtenText_.size() - kTail.size());
    writtenText_ += kSeparator;
  }
  writtenText_ += text;
  writtenText_ += kTail;
  written_.push_back({std::move(id), text.size()});
}

void detailStore::dropOldestWritten(size_t count) {
  if (count == 0) return;
  if (count >= written_.size()) {
    writtenText_ = kNoItems;
    written_.clear();
    return;
  }
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) bytes += written_[i].size + kSeparator.size();
  writtenText_.erase(kHead.size(), bytes);
  written_.erase(written_.begin(), written_.begin() + ptrdiff_t(count));
}

common::Status detailStore::save() {
  if (path_.empty() || keep_ < 1) return {};
  std::lock_guard saving(detailsSaveMu());
  bool reread = !writtenStamp_ || common::fileStamp(path_) != writtenStamp_;
  // Copies of the details to merge: those put since the last save, or all of them when
  // the file is read again (it may lack any of them).
  std::vector<LogDetail> changed;
  uint64_t version = 0;
  {
    std::lock_guard lock(mu_);
    for (const Held& h : items_)
      if (reread || h.version > savedVersion_) changed.push_back(h.detail);
    version = lastVersion_;
  }
  if (reread) readWritten();
  // From here until the write succeeds, written_ is ahead of the file.
  writtenStamp_.reset();

  // Merge: the file's items keep their places, a detail replaces the item with its
  // identifier, the others are appended in memory order.
  std::unordered_map<std::string, size_t> at;
  for (size_t i = 0; i < written_.size(); ++i) at.emplace(written_[i].id, i);
  for (const auto& d : changed) {
    auto found = at.find(d.ID);
    if (found != at.end()) {
      replaceWritten(found->second, itemText(encode(d)));
    } else {
      at.emplace(d.ID, written_.size());
      appendWritten(d.ID, itemText(encode(d)));
    }
  }
  if (written_.size() > size_t(keep_)) dropOldestWritten(written_.size() - size_t(keep_));

  if (auto err = common::writeFileAtomic(path_, writtenText_, kDetailsFileMode, /*makeDir=*/false)) return err;
  writtenStamp_ = common::fileStamp(path_);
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
