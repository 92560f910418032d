// Finds every occurrence of a set of registered values in one pass over a text, however
// many values there are.
//
// An Aho-Corasick automaton over the reversed values, run from the end of the text to its
// start: after reading text[p..] backwards, the automaton's state names the values that
// are prefixes of text[p..], i.e. the values that start at p, longest first along the
// state's output links.
//
// A full transition table for 500 values is megabytes and misses the caches on every
// step. Only the shallow states, where a scan spends nearly all its steps, keep a full
// table row; a deeper state keeps its own edges and falls back along its failure link
// to the first state that has the byte (or a full row). That is the same automaton, and
// the scan stays linear: each fallback lowers the depth, which grows by at most one per
// byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::privacy {

class ValueMatcher {
 public:
  // Room for the full table rows of the shallow states (measured: 64 KB scans faster
  // than 256 KB or 1 MB on the masking benchmark).
  static constexpr size_t kDenseBytes = 64 << 10;

  ValueMatcher() = default;
  // `patterns` must be non-empty strings; their indexes are what `scan` reports.
  // `denseBytes` bounds the full table (the root always has its row).
  explicit ValueMatcher(const std::vector<std::string>& patterns, size_t denseBytes = kDenseBytes);
  // The same, with the patterns whose `foldCase` entry is true matched in any ASCII letter
  // case (host names, e-mail addresses). The automaton then folds letters for every
  // pattern, and an occurrence of one that is not folded is checked byte for byte.
  ValueMatcher(const std::vector<std::string>& patterns, const std::vector<bool>& foldCase,
               size_t denseBytes = kDenseBytes);

  bool empty() const { return term_.empty(); }

  // Calls found(start, patternIndex) for every occurrence, by start from the last to the
  // first, and at one start the longest pattern first.
  template <class F>
  void scan(std::string_view text, F&& found) const {
    if (empty()) return;
    const int32_t* dense = dense_.data();
    const uint8_t* cls = cls_;
    const int32_t denseEnd = int32_t(dense_.size());
    int32_t at = 0;  // the current state's place (see below)
    for (size_t p = text.size(); p-- > 0;) {
      if (at == 0) {
        // At the root, bytes that end no pattern leave it there: they are passed over
        // without the chain of dependent table loads.
        while (stays_[static_cast<unsigned char>(text[p])]) {
          if (p == 0) return;
          --p;
        }
      }
      uint32_t c = cls[static_cast<unsigned char>(text[p])];
      int32_t next = at < denseEnd ? dense[at + int32_t(c)] : deepStep(stateAt(at), c);
      if (next >= 0) {
        at = next;
        continue;
      }
      at = ~next;
      int32_t state = stateAt(at);
      for (int32_t s = term_[size_t(state)] >= 0 ? state : dict_[size_t(state)]; s >= 0; s = dict_[size_t(s)]) {
        if (!folded_) {
          found(p, size_t(term_[size_t(s)]));
          continue;
        }
        // Patterns that fold to the same text share the state; the others must match as written.
        for (int32_t k = term_[size_t(s)]; k >= 0; k = sameFold_[size_t(k)])
          if (foldCase_[size_t(k)] || text.substr(p, patterns_[size_t(k)].size()) == patterns_[size_t(k)])
            found(p, size_t(k));
      }
    }
  }

 private:
  // The step from a state without a full row.
  int32_t deepStep(int32_t state, uint32_t c) const;
  // A state's place: the start of its row for a state with a full row, past the table
  // for the others, so that the scan's common step is one load.
  int32_t placeOf(int32_t state) const {
    return state < denseStates_ ? state * int32_t(width_) : int32_t(dense_.size()) + (state - denseStates_);
  }
  int32_t stateAt(int32_t place) const {
    int32_t denseEnd = int32_t(dense_.size());
    return place < denseEnd ? place / int32_t(width_) : denseStates_ + (place - denseEnd);
  }

  // With folded letters: the patterns, which of them match in any case, and for each the
  // next pattern of the same folded text (-1 at the end; equal patterns appear once).
  bool folded_ = false;
  std::vector<std::string> patterns_;
  std::vector<bool> foldCase_;
  std::vector<int32_t> sameFold_;

  uint8_t cls_[256] = {};  // byte -> class; 0 for bytes no pattern holds
  bool stays_[256] = {};   // byte -> whether the root's step on it is to the root
  size_t width_ = 1;       // number of classes
  // States are numbered breadth-first; the first `denseStates_` have a full row.
  // A next state is stored as its place, or its bitwise complement when a pattern ends
  // there, so the scan tests one sign.
  int32_t denseStates_ = 0;
  std::vector<int32_t> dense_;  // (state * width + class) -> next state
  struct Edge {
    uint32_t cls;
    int32_t next;
  };
  std::vector<uint32_t> edgeStart_;  // deeper state - denseStates_ -> its first edge; one past the end last
  std::vector<Edge> edges_;          // the trie edges of the deeper states
  std::vector<int32_t> fail_;        // state -> its failure state
  std::vector<int32_t> term_;        // state -> index of the pattern it completes, or -1
  std::vector<int32_t> dict_;        // state -> nearest shorter state on its failure chain that
                                     // completes a pattern, or -1
};

}  // namespace corvane::privacy
