// The request detail store: the newest details in memory and, when persistence is on, the
// newest `keep` of them in details.json ({"items": [...]}, oldest first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "records/log_detail.h"

namespace corvane::records {

inline constexpr size_t kDetailMemoryCap = 60;
inline constexpr unsigned kDetailsFileMode = 0600;

class detailStore {
 public:
  // `path` empty means persistence is off; `keep` is the number of details kept in the file.
  detailStore(std::string path, int64_t keep, size_t cap = kDetailMemoryCap);
  detailStore(const detailStore&) = delete;
  detailStore& operator=(const detailStore&) = delete;

  // Stores a detail. A detail already held is replaced in its place; otherwise it becomes
  // the newest. Beyond the capacity the oldest leave memory, but with persistence on only
  // once they have been saved: until then up to `keep` details stay, so that a burst
  // between two saves still reaches the file whole.
  void put(LogDetail detail);
  // The detail from memory, else (with a path) the first match in the file.
  std::optional<LogDetail> get(const std::string& id) const;
  // Fills a new, not yet shared store from the file; unreadable files leave it empty.
  void load();
  // Merges the in-memory details into the file (replacing file items with the same id,
  // appending the others), keeps the newest `keep` and writes it atomically with 0600.
  // The details it wrote may then leave memory. Does nothing without a path or with
  // `keep` below 1.
  common::Status save();

  // Copies of the in-memory details, oldest first.
  std::vector<LogDetail> snapshot() const;
  const std::string& path() const { return path_; }
  int64_t keep() const { return keep_; }

 private:
  struct Held {
    LogDetail detail;
    uint64_t version;  // the put that stored it; 0 for details read from the file
  };

  // Replaces or appends without trimming; the caller holds mu_ or owns the store alone.
  void putLocked(LogDetail detail, uint64_t version);
  void trimLocked();
  std::vector<LogDetail> snapshotLocked() const;

  mutable std::mutex mu_;  // guards items_, order_ and the versions; never held during file access
  std::unordered_map<std::string, Held> items_;
  std::deque<std::string> order_;  // insertion order, oldest first
  uint64_t lastVersion_ = 0;       // of the latest put
  uint64_t savedVersion_ = 0;      // every put up to this one has been saved
  const size_t cap_;
  const std::string path_;
  const int64_t keep_;
};

// details.json beside the configuration file; empty when `cfgPath` is empty.
std::string detailsFilePath(const std::string& cfgPath);

}  // namespace corvane::records
