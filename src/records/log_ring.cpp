/*
 * Keeps the newest records in a fixed circle of slots: Push writes at next_ and List walks
 * backwards from it, both under one mutex.
 */
#include "records/log_ring.h"

#include <algorithm>

namespace corvane::records {

LogRing::LogRing(size_t size) : slots_(size) {}

void LogRing::Push(const LogEntry& entry) {
  std::lock_guard lock(mu_);
  if (slots_.empty()) return;
  slots_[next_] = entry;
  next_ = (next_ + 1) % slots_.size();
  if (next_ == 0) full_ = true;
}

std::vector<LogEntry> LogRing::List(int n) const {
  std::lock_guard lock(mu_);
  size_t len = slots_.size();
  size_t want = n < 1 ? len : size_t(n);
  size_t count = std::min(want, countLocked());
  std::vector<LogEntry> out;
  out.reserve(count);
  // Adding len avoids going below zero: with len 5 and next_ 2, slots 1, 0, 4 follow.
  for (size_t k = 0; k < count; ++k) out.push_back(slots_[(next_ + len - k - 1) % len]);
  return out;
}

size_t LogRing::Count() const {
  std::lock_guard lock(mu_);
  return countLocked();
}

}  // namespace corvane::records
