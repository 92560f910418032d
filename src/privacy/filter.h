// A restoration filter: turns the masked values in an answer back into the real ones,
// also when a value is split across chunks of a stream.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::privacy {

// Stand-in -> real value.
using PairMap = std::unordered_map<std::string, std::string>;

class Filter {
 public:
  virtual ~Filter() = default;
  // Takes the next chunk and returns what can be passed on now (shorter, longer or empty).
  virtual std::string Write(std::string_view chunk) = 0;
  // Returns whatever is still held back, at the end of the answer.
  virtual std::string Flush() = 0;
};

// A filter that restores from a map it can hand out, so that the answer's other forms
// (streamed events) can build filters of their own from the same map.
class FilterPairs {
 public:
  virtual ~FilterPairs() = default;
  virtual const PairMap& Pairs() const = 0;
};

// Passes everything through unchanged.
class NopFilter : public Filter {
 public:
  std::string Write(std::string_view chunk) override { return std::string(chunk); }
  std::string Flush() override { return {}; }
};

}  // namespace corvane::privacy
