#include "privacy/value_matcher.h"

#include <algorithm>
#include <deque>

namespace corvane::privacy {

ValueMatcher::ValueMatcher(const std::vector<std::string>& patterns, size_t denseBytes)
    : ValueMatcher(patterns, std::vector<bool>(), denseBytes) {}

ValueMatcher::ValueMatcher(const std::vector<std::string>& patterns, const std::vector<bool>& foldCase,
                           size_t denseBytes) {
  if (patterns.empty()) return;
  folded_ = std::find(foldCase.begin(), foldCase.end(), true) != foldCase.end();
  auto lower = [&](unsigned char c) -> unsigned char { return folded_ && c >= 'A' && c <= 'Z' ? c + 32 : c; };
  // Byte classes keep the table narrow: only bytes that occur in a pattern get a column.
  for (const auto& p : patterns)
    for (unsigned char c : p)
      if (cls_[lower(c)] == 0) cls_[lower(c)] = uint8_t(width_++);
  if (folded_) {
    for (int c = 'A'; c <= 'Z'; ++c) cls_[c] = cls_[c + 32];
    patterns_ = patterns;
    foldCase_ = foldCase;
    foldCase_.resize(patterns.size(), false);
    sameFold_.assign(patterns.size(), -1);
  }
  // 256 distinct bytes would need class 256: then every byte gets its own class (letters
  // folded to one class when asked).
  if (width_ > 255) {
    for (int c = 0; c < 256; ++c) cls_[c] = uint8_t(lower(static_cast<unsigned char>(c)));
    width_ = 256;
  }

  // The trie of reversed patterns, built into a full table that is cut down at the end;
  // -1 marks a missing edge until the automaton is closed.
  std::vector<int32_t> delta(width_, -1);
  std::vector<int32_t> depth{0};
  term_.assign(1, -1);
  for (size_t i = 0; i < patterns.size(); ++i) {
    const auto& p = patterns[i];
    int32_t s = 0;
    for (size_t k = p.size(); k-- > 0;) {
      size_t c = cls_[static_cast<unsigned char>(p[k])];
      if (delta[size_t(s) * width_ + c] < 0) {
        delta[size_t(s) * width_ + c] = int32_t(depth.size());
        depth.push_back(depth[size_t(s)] + 1);
        term_.push_back(-1);
        delta.resize(delta.size() + width_, -1);
      }
      s = delta[size_t(s) * width_ + c];
    }
    if (term_[size_t(s)] < 0) {
      term_[size_t(s)] = int32_t(i);  // the first of equal patterns wins
    } else if (folded_) {
      // Another pattern of the same folded text: chained once, unless it is written the same.
      int32_t k = term_[size_t(s)];
      bool same = false;
      for (;; k = sameFold_[size_t(k)]) {
        same = same || patterns[size_t(k)] == p;
        if (sameFold_[size_t(k)] < 0) break;
      }
      if (!same) sameFold_[size_t(k)] = int32_t(i);
    }
  }

  // Breadth-first: failure links, missing edges borrowed from the failure state, and the
  // output links (a failure state is shallower, so it is done before the states using it).
  std::vector<int32_t> fail(depth.size(), 0);
  dict_.assign(depth.size(), -1);
  std::deque<int32_t> queue;
  std::vector<int32_t> order{0};  // states breadth-first
  for (size_t c = 0; c < width_; ++c) {
    int32_t& next = delta[c];
    if (next < 0)
      next = 0;
    else
      queue.push_back(next);
  }
  while (!queue.empty()) {
    int32_t u = queue.front();
    queue.pop_front();
    order.push_back(u);
    int32_t f = fail[size_t(u)];
    dict_[size_t(u)] = f == 0 ? -1 : term_[size_t(f)] >= 0 ? f : dict_[size_t(f)];
    for (size_t c = 0; c < width_; ++c) {
      int32_t& next = delta[size_t(u) * width_ + c];
      int32_t viaFail = delta[size_t(f) * width_ + c];
      if (next < 0) {
        next = viaFail;
      } else {
        fail[size_t(next)] = viaFail;
        queue.push_back(next);
      }
    }
  }

  // States renumbered breadth-first, so that the shallow ones come first.
  const size_t n = order.size();
  std::vector<int32_t> id(n);
  for (size_t i = 0; i < n; ++i) id[size_t(order[i])] = int32_t(i);
  std::vector<int32_t> term(n), dict(n), newDepth(n);
  fail_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    size_t old = size_t(order[i]);
    term[i] = term_[old];
    dict[i] = dict_[old] < 0 ? -1 : id[size_t(dict_[old])];
    fail_[i] = id[size_t(fail[old])];
    newDepth[i] = depth[old];
  }
  term_ = std::move(term);
  dict_ = std::move(dict);
  // A next state as the scan reads it: complemented where a pattern ends.
  denseStates_ = int32_t(std::clamp<size_t>(denseBytes / (width_ * sizeof(int32_t)), 1, n));
  dense_.resize(size_t(denseStates_) * width_);
  auto stored = [&](int32_t oldNext) {
    int32_t next = id[size_t(oldNext)];
    return term_[size_t(next)] >= 0 || dict_[size_t(next)] >= 0 ? ~placeOf(next) : placeOf(next);
  };
  for (size_t i = 0; i < size_t(denseStates_); ++i)
    for (size_t c = 0; c < width_; ++c) dense_[i * width_ + c] = stored(delta[size_t(order[i]) * width_ + c]);
  for (int b = 0; b < 256; ++b) stays_[b] = dense_[cls_[b]] == 0;
  // A deeper state keeps only its trie edges: those that lead one level down (a borrowed
  // edge leads no deeper than the state itself).
  edgeStart_.reserve(n - size_t(denseStates_) + 1);
  for (size_t i = size_t(denseStates_); i < n; ++i) {
    edgeStart_.push_back(uint32_t(edges_.size()));
    for (size_t c = 0; c < width_; ++c) {
      int32_t next = delta[size_t(order[i]) * width_ + c];
      if (newDepth[size_t(id[size_t(next)])] == newDepth[i] + 1) edges_.push_back({uint32_t(c), stored(next)});
    }
  }
  edgeStart_.push_back(uint32_t(edges_.size()));
}

int32_t ValueMatcher::deepStep(int32_t state, uint32_t c) const {
  while (state >= denseStates_) {
    const size_t k = size_t(state - denseStates_);
    for (uint32_t e = edgeStart_[k]; e < edgeStart_[k + 1]; ++e)
      if (edges_[e].cls == c) return edges_[e].next;
    state = fail_[size_t(state)];
  }
  return dense_[size_t(state) * width_ + c];
}

}  // namespace corvane::privacy
