// libFuzzer target for putting the privacy hint into request bodies. The first byte picks
// the endpoint; the rest is the body. A body is either returned unchanged or comes back as
// a JSON object that a second pass leaves as it is.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"
#include "privacy/hint.h"

namespace {

void fail(const char* why, std::string_view body) {
  std::fprintf(stderr, "%s\nbody: %.*s\n", why, int(body.size()), body.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* kinds[] = {"chat/completions", "responses", "messages"};
  const char* kind = kinds[data[0] % 3];
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string out = corvane::privacy::injectPrivacyHint(body, kind);
  if (out == body) return 0;
  auto parsed = corvane::common::parseJSON(out);
  if (!parsed || !parsed->is_object()) fail("the body with the hint is not a JSON object", out);
  if (!corvane::common::parseJSON(body)) fail("a body that is not JSON was changed", body);
  if (out.find(corvane::privacy::hintMarker) == std::string::npos) fail("the changed body lacks the hint", out);
  if (corvane::privacy::injectPrivacyHint(out, kind) != out) fail("a second pass changed the body", out);
  return 0;
}
