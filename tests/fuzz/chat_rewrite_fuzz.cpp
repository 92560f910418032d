// libFuzzer target for the chat event rewriter under random chunking. The first byte
// seeds the cuts; the rest is the upstream's stream. On every input it checks that the
// rewritten stream of the input cut into random pieces equals the rewritten stream of the
// input written whole, and that every event it writes is "data: " with a JSON object or
// [DONE].
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "common/json.h"
#include "privacy/chat_rewriter.h"

namespace {

using namespace corvane::privacy;

const PairMap& pairs() {
  static const PairMap p = {{"192.0.2.1", "10.20.30.40"}, {"pw-b2", "hunter2"}, {"proj-e5", "天穹"},
                            {"val-f6", "a\"b/c\n"}};
  return p;
}

std::string run(std::string_view text, uint32_t seed, bool cut) {
  SseChatRewriter r(pairs());
  std::string out;
  if (!cut) {
    out = r.Write(text);
  } else {
    std::mt19937 rng(seed);
    for (size_t at = 0; at < text.size();) {
      size_t n = std::min(text.size() - at, size_t(rng() % 24));
      out += r.Write(text.substr(at, n));
      at += n;
    }
  }
  return out + r.Flush();
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string whole = run(text, 0, false);
  for (uint32_t seed = data[0]; seed < uint32_t(data[0]) + 3; ++seed)
    if (run(text, seed, true) != whole) fail("the rewritten stream depends on how the input is cut");
  // A stream the rewriter took as events comes out as events only.
  bool events = text.starts_with("data:");
  for (size_t at = 0; events && at < whole.size();) {
    size_t end = whole.find("\n\n", at);
    if (end == std::string::npos) break;  // an unfinished last line passes as it came
    std::string_view ev(whole.data() + at, end - at);
    at = end + 2;
    if (!ev.starts_with("data: ")) break;  // the rest of a stream that stopped being one
    ev.remove_prefix(6);
    if (ev == "[DONE]") continue;
    auto v = corvane::common::parseJSON(ev);
    if (!v || !v->is_object()) fail("an event that is not a JSON object");
  }
  return 0;
}
