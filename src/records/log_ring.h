// The request log ring: the newest records in memory, for the console's live request list
// and the status counter. Never written to disk; rebuilt from the call history at start-up.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "records/log_entry.h"

namespace corvane::records {

inline constexpr size_t kLogRingSize = 500;

class LogRing {
 public:
  // All slots are allocated here, once; a ring of size 0 keeps nothing.
  explicit LogRing(size_t size = kLogRingSize);

  // Copies the record into the next slot, overwriting the oldest once the ring is full.
  void Push(const LogEntry& entry);
  // Copies of the newest min(n, Count()) records, newest first; n below 1 means all.
  std::vector<LogEntry> List(int n) const;
  // Number of records stored: the ring's size once it has wrapped, else the pushes so far.
  size_t Count() const;

 private:
  size_t countLocked() const { return full_ ? slots_.size() : next_; }

  mutable std::mutex mu_;
  std::vector<LogEntry> slots_;
  size_t next_ = 0;    // slot the next record fills
  bool full_ = false;  // set once the write position has wrapped; never cleared
};

}  // namespace corvane::records
