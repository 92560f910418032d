#include "records/call_history.h"

#include <algorithm>

#include "common/fileio.h"
#include "records/read_fields.h"

namespace corvane::records {

void callHistory::push(const LogEntry& entry) {
  std::lock_guard lock(mu_);
  calls_.push_back(entry);
}

std::vector<LogEntry> callHistory::list(int n) const {
  std::lock_guard lock(mu_);
  size_t count = calls_.size();
  if (n >= 1 && size_t(n) < count) count = size_t(n);
  return std::vector<LogEntry>(calls_.rbegin(), calls_.rbegin() + count);
}

size_t callHistory::count() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

common::Status callHistory::save(const std::string& path) {
  if (path.empty()) return {};
  // Held from the snapshot to the rename: two saves never share the temporary file, and
  // the later snapshot is always the one left on disk.
  std::lock_guard saving(saveMu_);
  // Encoding a thousand records takes milliseconds, which every call finishing meanwhile
  // would wait for on its event loop: only the copy is made under mu_.
  std::vector<LogEntry> snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot.assign(calls_.begin(), calls_.end());
  }
  json::array calls;
  calls.reserve(snapshot.size());
  for (const auto& e : snapshot) calls.emplace_back(encode(e));
  json::object doc;
  doc["calls"] = std::move(calls);
  std::string text = common::toJSON(doc, {.indent = true});
  return common::writeFileAtomic(path, text, kCallHistoryFileMode, /*makeDir=*/false);
}

std::unique_ptr<callHistory> loadCalls(const std::string& path) {
  auto h = std::make_unique<callHistory>();
  if (path.empty()) return h;
  auto data = common::readFile(path);
  if (!data) return h;
  auto doc = common::parseJSON(data.value());
  if (!doc || !doc->is_object()) return h;
  const json::value* calls = detail::findMember(doc->get_object(), "calls");
  if (!calls || !calls->is_array()) return h;
  // Elements that are not objects carry no record and are passed over.
  for (const auto& item : calls->get_array())
    if (item.is_object()) h->calls_.push_back(decodeLogEntry(item.get_object()));
  return h;
}

std::string callsFilePath(const std::string& cfgPath) {
  if (cfgPath.empty()) return "";
  return common::joinPath(common::dirName(cfgPath), "call_history.json");
}

}  // namespace corvane::records
