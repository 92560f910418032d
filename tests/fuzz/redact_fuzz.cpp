// libFuzzer target for masking: random bodies through a Redactor with registered values
// and every detector on. On every input it checks that
//   - every occurrence of a registered value (in any searched form, once or twice
//     escaped) that no odd backslash run escapes, that in a JSON body neither starts nor
//     ends inside an escape, that no digit continues (the address),
//     and that lies inside what the body's layout lets masking rewrite (all of a body
//     that is not JSON), is at least partly replaced;
//   - a JSON body stays JSON with the same layout, whatever its stand-ins need escaping
//     (one replacement holds quotes and a backslash);
//   - a body that is not JSON comes out as exactly the planned replacements;
//   - the output is valid UTF-8 whenever the input is.
// Build and run: see docs/PRIVACY.md.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "privacy/body_layout.h"
#include "privacy/json_forms.h"
#include "privacy/json_walk.h"
#include "privacy/redactor.h"

namespace {

using namespace corvane::privacy;

const std::vector<Pair>& registered() {
  // Values that meet the detectors: an address, a host, a password that is a prefix of
  // another, a short user name, non-ASCII text, one with a JSON escape.
  static const std::vector<Pair> p = {
      {"10.20.30.40", "192.0.2.1"}, {"db-main.corp", "host-a1"}, {"hunter2", "pw-b2"},
      {"hunter2pass", "pw-c3"},     {"pw", "user-d4"},           {"天穹", "proj-e5"},
      {"a\"b/c", "val-f6"},         {"quoted-val", "r \"q\" \\ x"},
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

// For each position: whether it lies inside an escape, after its backslash (the "n" of
// "\n", the "u" and hex digits of "\u0041"). Read left to right, as a JSON reader does.
std::vector<bool> insideEscapes(std::string_view t) {
  std::vector<bool> inside(t.size() + 1, false);
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\\') continue;
    size_t len = i + 1 < t.size() && t[i + 1] == 'u' ? 6 : 2;
    for (size_t k = i + 1; k < i + len && k <= t.size(); ++k) inside[k] = true;
    i += len - 1;
  }
  return inside;
}

[[noreturn]] void failWith(const char* what, std::string_view text, std::string_view out = {}) {
  std::fprintf(stderr, "property violated: %s\nbody: %.*s\nout: %.*s\n", what, int(text.size()), text.data(),
               int(out.size()), out.data());
  std::abort();
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// An address is masked only where no digit continues it.
bool wholeNumber(std::string_view t, size_t s, size_t e) {
  if (s > 0 && (digit(t[s - 1]) || (t[s - 1] == '.' && s > 1 && digit(t[s - 2])))) return false;
  if (e < t.size() && (digit(t[e]) || (t[e] == '.' && e + 1 < t.size() && digit(t[e + 1])))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const BodyLayout layout = layoutOf(text);

  Redactor planner(rules());
  std::vector<Span> kept = planner.plan(text, nullptr, &layout);
  size_t end = 0;
  for (const auto& s : kept) {
    if (s.s < end || s.e <= s.s || s.e > text.size()) failWith("spans out of order or outside the body", text);
    end = s.e;
  }
  auto maskable = [&](size_t b, size_t e) {
    if (!layout.json) return true;
    for (const auto& r : layout.regions)
      if (r.b <= b && e <= r.e) return true;
    return false;
  };

  // Every unescaped occurrence of a registered value where masking may write is at least
  // partly replaced.
  const std::vector<bool> inside = insideEscapes(text);
  for (const auto& p : registered()) {
    std::vector<std::string> forms = jsonForms(p.Value);
    for (size_t i = 0, n = forms.size(); i < n; ++i) forms.push_back(jsonEscape(forms[i]));
    forms.push_back(p.Value);
    for (const auto& f : forms)
      for (size_t at = text.find(f); at != std::string_view::npos; at = text.find(f, at + 1)) {
        if (at > 0 && escapedAt(text, at)) continue;
        // In JSON an occurrence that begins or ends inside an escape is not the value.
        if (layout.json && (inside[at] || inside[at + f.size()])) continue;
        if (f == "10.20.30.40" && !wholeNumber(text, at, at + f.size())) continue;
        if (!maskable(at, at + f.size())) continue;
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
  if (layout.json) {
    BodyLayout after = layoutOf(res.body);
    if (!after.json) failWith("a JSON body came out as something else", text, res.body);
    if (after.regions.size() != layout.regions.size()) failWith("masking changed the body's layout", text, res.body);
  } else {
    // A body that is not JSON: the planned spans replaced, each by its stand-in written as
    // the matched form was (a merged span by the stand-in its union received).
    std::unordered_map<std::string, std::string> standInOf;
    for (const auto& [standIn, real] : writer.restorationMap()) standInOf[real] = standIn;
    std::string want;
    size_t at = 0;
    for (const auto& s : kept) {
      want.append(text.substr(at, s.s - at));
      std::string rep;
      if (s.merged) {
        std::string real(text.substr(s.s, s.len()));
        for (int i = 0; i < s.level; ++i) real = jsonUnescape(real);
        auto it = standInOf.find(real);
        if (it == standInOf.end()) failWith("a merged span without its stand-in", text);
        rep = it->second;
      } else {
        rep = *s.rep;
      }
      for (int i = 0; i < s.level; ++i) rep = jsonEscape(rep);
      want.append(rep);
      at = s.e;
    }
    want.append(text.substr(at));
    if (res.body != want || res.count != int(kept.size())) failWith("Redact differs from its plan", text, res.body);
  }
  if (validUtf8(text) && !validUtf8(res.body)) failWith("valid UTF-8 in, invalid out", text, res.body);
  return 0;
}
