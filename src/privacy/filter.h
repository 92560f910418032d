// A restoration filter: turns the masked values in an answer back into the real ones,
// also when a value is split across chunks of a stream.
#pragma once

#include <string>
#include <string_view>

namespace corvane::privacy {

class Filter {
 public:
  virtual ~Filter() = default;
  // Takes the next chunk and returns what can be passed on now (shorter, longer or empty).
  virtual std::string Write(std::string_view chunk) = 0;
  // Returns whatever is still held back, at the end of the answer.
  virtual std::string Flush() = 0;
};

}  // namespace corvane::privacy
