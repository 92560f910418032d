// The request detail store: the newest details in memory and, when persistence is on, the
// newest `keep` of them in details.json ({"items": [...]}, oldest first).
#pragma once

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fileio.h"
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
  // Merges the details put since the last save into the file (replacing file items with
  // the same id, appending the others), keeps the newest `keep` and writes it atomically
  // with 0600. The details it wrote may then leave memory. Does nothing without a path or
  // with `keep` below 1.
  //
  // The store keeps the text it last wrote, so a save encodes only what is new and edits
  // that text; a saved detail that `keep` pushed out of the file is not written again.
  // The file is read and parsed again only when it is not the one this store last wrote
  // (at the first save, after someone else wrote it, or after a failed save); every
  // in-memory detail is then merged, as any may be missing.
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
  struct HeldID {
    using result_type = std::string;
    const std::string& operator()(const Held& h) const { return h.detail.ID; }
  };
  // In insertion order (oldest first) and by identifier, in one node per detail: a put
  // finds, appends and drops the oldest without a second copy of the identifier, and
  // dropping hashes nothing.
  using Items = boost::multi_index_container<
      Held, boost::multi_index::indexed_by<boost::multi_index::sequenced<>, boost::multi_index::hashed_unique<HeldID>>>;

  // Replaces or appends without trimming; the caller holds mu_ or owns the store alone.
  void putLocked(LogDetail detail, uint64_t version);
  // Whether the oldest detail leaves memory now; the caller holds mu_.
  bool oldestLeavesLocked() const;
  void trimLocked();
  std::vector<LogDetail> snapshotLocked() const;

  // The file as last written by this store: what the file system says of it, its text
  // and where each item stands in it.
  struct WrittenItem {
    std::string id;
    size_t size;  // of its text in the file, indentation included
  };
  // Rebuilds the written text from the file (no items when it cannot be read).
  void readWritten();
  // Edits of the written text: an item's text replaced, appended, or the oldest removed.
  void replaceWritten(size_t index, std::string text);
  void appendWritten(std::string id, std::string text);
  void dropOldestWritten(size_t count);

  mutable std::mutex mu_;  // guards items_ and the versions; never held during file access
  Items items_;
  uint64_t lastVersion_ = 0;       // of the latest put
  uint64_t savedVersion_ = 0;      // every put up to this one has been saved
  // Only touched by save, which runs under the details save lock.
  std::optional<common::FileStamp> writtenStamp_;  // unset: the file must be read again
  std::string writtenText_;                // the file's text
  std::deque<WrittenItem> written_;        // its items, oldest first
  const size_t cap_;
  const std::string path_;
  const int64_t keep_;
};

// details.json beside the configuration file; empty when `cfgPath` is empty.
std::string detailsFilePath(const std::string& cfgPath);

}  // namespace corvane::records
