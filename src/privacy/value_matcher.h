// Finds every occurrence of a set of registered values in one pass over a text, however
// many values there are.
//
// An Aho-Corasick automaton over the reversed values, run from the end of the text to its
// start: after reading text[p..] backwards, the automaton's state names the values that
// are prefixes of text[p..], i.e. the values that start at p, longest first along the
// state's output links. Each position costs one table step plus one step per value found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::privacy {

class ValueMatcher {
 public:
  ValueMatcher() = default;
  // `patterns` must be non-empty strings; their indexes are what `scan` reports.
  explicit ValueMatcher(const std::vector<std::string>& patterns);

  bool empty() const { return term_.empty(); }

  // Calls found(start, patternIndex) for every occurrence, by start from the last to the
  // first, and at one start the longest pattern first.
  template <class F>
  void scan(std::string_view text, F&& found) const {
    if (empty()) return;
    const int32_t* delta = delta_.data();
    const uint8_t* cls = cls_;
    int32_t at = 0;  // the current state's row
    for (size_t p = text.size(); p-- > 0;) {
      int32_t next = delta[at + cls[static_cast<unsigned char>(text[p])]];
      if (next >= 0) {
        at = next;
        continue;
      }
      at = ~next;
      int32_t state = at / int32_t(width_);
      for (int32_t s = term_[size_t(state)] >= 0 ? state : dict_[size_t(state)]; s >= 0; s = dict_[size_t(s)])
        found(p, size_t(term_[size_t(s)]));
    }
  }

 private:
  uint8_t cls_[256] = {};        // byte -> class; 0 for bytes no pattern holds
  size_t width_ = 1;             // number of classes
  // (state * width + class) -> the next state's row (state * width), or its bitwise
  // complement when a pattern ends in that state, so the scan tests one sign.
  std::vector<int32_t> delta_;
  std::vector<int32_t> term_;    // state -> index of the pattern it completes, or -1
  std::vector<int32_t> dict_;    // state -> nearest shorter state on its failure chain that
                                 // completes a pattern, or -1
};

}  // namespace corvane::privacy
