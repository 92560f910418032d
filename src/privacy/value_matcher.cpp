#include "privacy/value_matcher.h"

#include <deque>

namespace corvane::privacy {

ValueMatcher::ValueMatcher(const std::vector<std::string>& patterns) {
  if (patterns.empty()) return;
  // Byte classes keep the table narrow: only bytes that occur in a pattern get a column.
  for (const auto& p : patterns)
    for (unsigned char c : p)
      if (cls_[c] == 0) cls_[c] = uint8_t(width_++);
  // 256 distinct bytes would need class 256: then every byte gets its own class.
  if (width_ > 255) {
    for (int c = 0; c < 256; ++c) cls_[c] = uint8_t(c);
    width_ = 256;
  }

  // The trie of reversed patterns; -1 marks a missing edge until the automaton is closed.
  std::vector<int32_t> depth{0};
  std::vector<int32_t> patLen;
  delta_.assign(width_, -1);
  term_.assign(1, -1);
  for (size_t i = 0; i < patterns.size(); ++i) {
    const auto& p = patterns[i];
    int32_t s = 0;
    for (size_t k = p.size(); k-- > 0;) {
      size_t c = cls_[static_cast<unsigned char>(p[k])];
      int32_t& next = delta_[size_t(s) * width_ + c];
      if (next < 0) {
        next = int32_t(depth.size());
        depth.push_back(depth[size_t(s)] + 1);
        term_.push_back(-1);
        delta_.resize(delta_.size() + width_, -1);
      }
      s = delta_[size_t(s) * width_ + c];
    }
    if (term_[size_t(s)] < 0) term_[size_t(s)] = int32_t(i);  // the first of equal patterns wins
  }

  // Breadth-first: failure links, missing edges borrowed from the failure state, and the
  // output links (a failure state is shallower, so it is done before the states using it).
  std::vector<int32_t> fail(depth.size(), 0);
  dict_.assign(depth.size(), -1);
  std::deque<int32_t> queue;
  std::vector<int32_t> order{0};  // states breadth-first
  for (size_t c = 0; c < width_; ++c) {
    int32_t& next = delta_[c];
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
      int32_t& next = delta_[size_t(u) * width_ + c];
      int32_t viaFail = delta_[size_t(fail[size_t(u)]) * width_ + c];
      if (next < 0) {
        next = viaFail;
      } else {
        fail[size_t(next)] = viaFail;
        queue.push_back(next);
      }
    }
  }

  // States renumbered breadth-first: the shallow states, where a scan spends most of its
  // steps, share a few cache lines.
  std::vector<int32_t> id(order.size());
  for (size_t i = 0; i < order.size(); ++i) id[size_t(order[i])] = int32_t(i);
  std::vector<int32_t> delta(delta_.size()), term(term_.size()), dict(dict_.size());
  for (size_t i = 0; i < order.size(); ++i) {
    size_t old = size_t(order[i]);
    for (size_t c = 0; c < width_; ++c) delta[i * width_ + c] = id[size_t(delta_[old * width_ + c])];
    term[i] = term_[old];
    dict[i] = dict_[old] < 0 ? -1 : id[size_t(dict_[old])];
  }
  delta_ = std::move(delta);
  term_ = std::move(term);
  dict_ = std::move(dict);

  // Rows instead of state numbers, complemented where the scan must report.
  for (auto& next : delta_) {
    bool reports = term_[size_t(next)] >= 0 || dict_[size_t(next)] >= 0;
    next *= int32_t(width_);
    if (reports) next = ~next;
  }
}

}  // namespace corvane::privacy
