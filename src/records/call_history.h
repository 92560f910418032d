// The call history: metadata of the latest relayed calls and probe runs, kept across
// restarts in call_history.json ({"calls": [...]}, oldest first).
#pragma once

#include <boost/circular_buffer.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "records/log_entry.h"

namespace corvane::records {

inline constexpr size_t kCallHistoryMax = 1000;
inline constexpr unsigned kCallHistoryFileMode = 0644;

class callHistory {
 public:
  callHistory() = default;
  callHistory(const callHistory&) = delete;
  callHistory& operator=(const callHistory&) = delete;

  // Appends a copy; beyond the maximum the oldest records are dropped. Once full, the copy
  // goes into the oldest record's place and reuses its strings' memory: moving the
  // caller's record in instead measured slower, as every push then freed the oldest's.
  void push(const LogEntry& entry);
  // Copies of the newest n records, newest first; n below 1 or above count() means all.
  std::vector<LogEntry> list(int n) const;
  size_t count() const;
  // Writes every record, oldest first, to `path` atomically (".tmp", then rename; 0644).
  // An empty path writes nothing and succeeds. The previous file survives a failed write.
  common::Status save(const std::string& path);

 private:
  friend std::unique_ptr<callHistory> loadCalls(const std::string& path);

  mutable std::mutex mu_;  // guards calls_
  std::mutex saveMu_;      // one save of the file at a time; never held by push or list
  // Arrival order, oldest first; once full, a new record takes the oldest one's place
  // (a vector moved every record down on each call).
  boost::circular_buffer<LogEntry> calls_{kCallHistoryMax};
};

// The history stored at `path`. An empty path, an unreadable file or one that is not an
// object with a "calls" list gives an empty history, silently; a longer list keeps its
// last kCallHistoryMax records.
std::unique_ptr<callHistory> loadCalls(const std::string& path);

// call_history.json beside the configuration file; empty when `cfgPath` is empty.
std::string callsFilePath(const std::string& cfgPath);

}  // namespace corvane::records
