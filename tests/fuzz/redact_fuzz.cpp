// libFuzzer target for masking: random bodies through a Redactor with registered values
// and every detector on. On every input it checks that
//   - no occurrence of a registered value (in any searched form) that no odd backslash
//     run escapes is left out of the replaced spans;
//   - the replaced spans are in order, apart, inside the body, and Redact writes exactly
//     the body with them replaced;
//   - the output is valid UTF-8 whenever the input is.
// Build and run: see docs/PRIVACY.md.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "privacy/json_forms.h"
#include "privacy/redactor.h"

namespace {

using namespace corvane::privacy;

const std::vector<Pair>& registered() {
  // Values that meet the detectors: an address, a host, a password that is a prefix of
  // another, a short user name, non-ASCII text, one with a JSON escape.
  static const std::vector<Pair> p = {
      {"10.20.30.40", "192.0.2.1"}, {"db-main.corp", "host-a1"}, {"hunter2", "pw-b2"},
      {"hunter2pass", "pw-c3"},     {"pw", "user-d4"},           {"天穹", "proj-e5"},
      {"a\"b/c", "val-f6"},
  };
  return p;
}

const std::shared_ptr<const Rules>& rules() {
  static const auto r = Rules::New(Options{registered(), AutoOptions{true, true, true, true, true, true, true}}).value();
  return r;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

bool escapedAt(std::string_view t, size_t p) {
  size_t run = 0;
  while (run < p && t[p - 1 - run] == '\\') ++run;
  return run % 2 == 1;
}

[[noreturn]] void failWith(const char* what, std::string_view text) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Redactor planner(rules());
  std::vector<Span> kept = planner.plan(text, nullptr);
  size_t end = 0;
  for (const auto& s : kept) {
    if (s.s < end || s.e <= s.s || s.e > text.size()) failWith("spans out of order or outside the body", text);
    end = s.e;
  }

  // Every unescaped occurrence of a registered value is at least partly replaced.
  for (const auto& p : registered()) {
    std::vector<std::string> forms = jsonForms(p.Value);
    forms.push_back(p.Value);
    for (const auto& f : forms)
      for (size_t at = text.find(f); at != std::string_view::npos; at = text.find(f, at + 1)) {
        if (at > 0 && escapedAt(text, at)) continue;
        bool covered = false;
        for (const auto& s : kept)
          if (s.s < at + f.size() && s.e > at) {
            covered = true;
            break;
          }
        if (!covered) failWith("a registered value went out in the clear", text);
      }
  }

  Redactor writer(rules());
  auto res = writer.Redact(text);
  std::string want;
  size_t at = 0;
  for (const auto& s : kept) {
    want.append(text.substr(at, s.s - at)).append(*s.rep);
    at = s.e;
  }
  want.append(text.substr(at));
  if (res.body != want || res.count != int(kept.size())) failWith("Redact differs from its plan", text);
  if (validUtf8(text) && !validUtf8(res.body)) failWith("valid UTF-8 in, invalid out", text);
  return 0;
}
