// libFuzzer target for the chat event rewriter under random chunking. The first byte
// seeds the cuts; the rest is the upstream's stream. On every input it checks that the
// rewritten stream of the input cut into random pieces equals the rewritten stream of the
// input written whole, and, for a stream the rewriter reads as events, that it keeps
// every data line that holds a JSON object a JSON object (and adds only such lines) and
// passes every other data line as one.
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

// Counts of the complete data lines of a stream: those holding a JSON object, and the others.
struct DataLines {
  size_t objects = 0, others = 0;
};

DataLines dataLines(std::string_view s) {
  DataLines n;
  for (size_t at = 0;;) {
    size_t nl = s.find('\n', at);
    if (nl == std::string_view::npos) break;
    std::string_view line = s.substr(at, nl - at);
    at = nl + 1;
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos || line.substr(b, 5) != "data:") continue;
    std::string_view payload = line.substr(b + 5);
    while (!payload.empty() && (payload.front() == ' ' || payload.front() == '\t')) payload.remove_prefix(1);
    while (!payload.empty() && (payload.back() == ' ' || payload.back() == '\t' || payload.back() == '\r'))
      payload.remove_suffix(1);
    auto v = corvane::common::parseJSON(payload);
    if (v && v->is_object()) ++n.objects;
    else ++n.others;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string whole = run(text, 0, false);
  for (uint32_t seed = data[0]; seed < uint32_t(data[0]) + 3; ++seed)
    if (run(text, seed, true) != whole) fail("the rewritten stream depends on how the input is cut");
  if (sniffStream(text) != StreamKind::events) return 0;
  // Lines longer than the bound pass unread; the inputs here are far below it.
  DataLines in = dataLines(text), out = dataLines(whole);
  if (out.objects < in.objects) fail("a chunk that was a JSON object is no longer one");
  if (out.others != in.others) fail("data lines that are not JSON objects were added or dropped");
  return 0;
}
