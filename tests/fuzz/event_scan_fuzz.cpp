// libFuzzer target for reading streamed answers: the stream reading (quick pass, shapes of
// the events read before, the parser where they leave off) against the reference, the
// parser with the readers of before (tests/support/event_reference.*). The first byte picks
// traits on or off and the size of the reads; the rest is the stream, fed once as it is and
// once with each line's JSON repeated, so that events meet events of their own shape.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/event_scan.h"
#include "support/event_reference.h"

namespace {

using corvane::gateway::SseScanner;
namespace reference = corvane::reference;

void compare(std::string_view stream, bool traits, size_t piece) {
  SseScanner got(traits);
  reference::SseScanner want(traits);
  for (size_t at = 0; at < stream.size(); at += piece) {
    got.feed(stream.substr(at, piece));
    want.feed(stream.substr(at, piece));
    if (!(got.usage() == want.usage()) || !(got.meta() == want.meta()) || got.textEvents() != want.textEvents()) {
      std::fprintf(stderr, "the stream reading differs from the reference after %zu bytes\nstream: %.*s\n", at + piece,
                   int(stream.size()), stream.data());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool traits = data[0] & 1;
  static const size_t pieces[] = {1, 3, 16, 64, 1 << 20};
  size_t piece = pieces[(data[0] >> 1) % 5];
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  compare(stream, traits, piece);
  // Each line twice: the second is read against the shape of the first, and a line that
  // differs from the one before only in its values against that one's.
  std::string twice;
  size_t start = 0;
  while (start < stream.size()) {
    size_t nl = stream.find('\n', start);
    std::string_view line = stream.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    twice.append(line).append("\n").append(line).append("\n");
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  compare(twice, traits, piece);
  return 0;
}
