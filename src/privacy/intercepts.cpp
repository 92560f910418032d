/*
 * Keeps a tally per real value in a map guarded by one mutex. Recording merges a batch of hits and
 * then trims the map to its limit under the same lock, while viewing works on copies.
 */
#include "privacy/intercepts.h"

#include <algorithm>

namespace corvane::privacy {

common::json::object encode(const InterceptStat& s) {
  return {{"value", s.Value},
          {"kind", s.Kind},
          {"count", s.Count},
          {"first_at", common::rfc3339Nano(s.FirstT)},
          {"last_at", common::rfc3339Nano(s.LastT)}};
}

void InterceptStore::record(const std::vector<Hit>& hits) {
  if (hits.empty()) return;
  auto now = common::Clock::now();
  std::lock_guard lock(mu_);
  for (const auto& h : hits) {
    if (h.Value.empty()) continue;
    auto [it, fresh] = items_.try_emplace(h.Value);
    InterceptStat& s = it->second;
    if (fresh) {
      s.Value = h.Value;
      s.Kind = h.Kind;
      s.FirstT = now;
    }
    ++s.Count;
    s.LastT = now;
  }
  if (items_.size() <= kMaxEntries) return;
  std::vector<std::pair<common::Clock::time_point, const std::string*>> byAge;
  byAge.reserve(items_.size());
  for (const auto& [value, s] : items_) byAge.emplace_back(s.LastT, &value);
  size_t drop = items_.size() - kMaxEntries;
  // Partitions without a full sort: with 503 entries `drop` is 3, and the three oldest land in
  // positions 0 to 2. The return above guarantees `drop` is at least 1, so `drop - 1` cannot wrap.
  std::nth_element(byAge.begin(), byAge.begin() + ptrdiff_t(drop - 1), byAge.end());
  // The keys are copied because `byAge` points into the map, where erasing an entry destroys its
  // key.
  std::vector<std::string> oldest;
  for (size_t i = 0; i < drop; ++i) oldest.push_back(*byAge[i].second);
  for (const auto& v : oldest) items_.erase(v);
}

std::vector<InterceptStat> InterceptStore::view() const {
  std::vector<InterceptStat> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(items_.size());
    for (const auto& [value, s] : items_) out.push_back(s);
  }
  // Sorted after the lock is released, so `record` need not wait; entries with equal `LastT` come
  // in no fixed order.
  std::sort(out.begin(), out.end(), [](const InterceptStat& a, const InterceptStat& b) { return a.LastT > b.LastT; });
  return out;
}

void InterceptStore::clear() {
  std::lock_guard lock(mu_);
  items_.clear();
}

}  // namespace corvane::privacy
