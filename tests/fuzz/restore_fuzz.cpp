// libFuzzer target for the literal restoration filter under random chunking. The first
// byte picks the form (decoded text or JSON text) and seeds the cuts; the rest is the
// answer. On every input it checks that the output of the answer cut into random pieces
// equals the output of the answer written whole.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "privacy/literal_filter.h"

namespace {

using namespace corvane::privacy;

// Stand-in -> real value: one a prefix of another, a non-ASCII real value, one whose real
// value needs JSON escapes.
const PairMap& pairs() {
  static const PairMap p = {{"192.0.2.1", "10.20.30.40"}, {"192.0.2.10", "10.9.9.9"}, {"pw-b2", "hunter2"},
                            {"proj-e5", "天穹"},           {"val-f6", "a\"b/c\n"},      {"host-a1", "db-main.corp"}};
  return p;
}

std::string run(std::string_view text, RestoreForm form, uint32_t seed, bool cut) {
  LiteralFilter f(pairs(), form);
  std::string out;
  if (!cut) {
    out = f.Write(text);
  } else {
    std::mt19937 rng(seed);
    for (size_t at = 0; at < text.size();) {
      size_t n = std::min(text.size() - at, size_t(rng() % 12));
      out += f.Write(text.substr(at, n));
      at += n;
    }
  }
  return out + f.Flush();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  RestoreForm form = data[0] & 1 ? RestoreForm::json : RestoreForm::text;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string whole = run(text, form, 0, false);
  for (uint32_t seed = data[0]; seed < uint32_t(data[0]) + 4; ++seed)
    if (run(text, form, seed, true) != whole) {
      std::fprintf(stderr, "property violated: the output depends on how the answer is cut (seed %u)\n", seed);
      std::abort();
    }
  return 0;
}
