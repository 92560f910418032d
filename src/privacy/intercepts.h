// The intercept log: which real values the shield has replaced since start-up, and how
// often, for the console. In memory only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/timefmt.h"
#include "privacy/hit.h"

namespace corvane::privacy {

// One intercepted real value.
struct InterceptStat {
  std::string Value;  // "value"
  std::string Kind;   // "kind": of its first recorded hit, never updated
  int64_t Count = 0;  // "count": requests in which it was replaced
  common::Clock::time_point FirstT;  // "first_at"
  common::Clock::time_point LastT;   // "last_at"
};

common::json::object encode(const InterceptStat& s);

class InterceptStore {
 public:
  static constexpr size_t kMaxEntries = 500;

  // Counts each hit's value once for this request; past kMaxEntries values the ones seen
  // least recently are dropped.
  void record(const std::vector<Hit>& hits);
  // Copies of every entry, the most recently seen first.
  std::vector<InterceptStat> view() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, InterceptStat> items_;
};

}  // namespace corvane::privacy
