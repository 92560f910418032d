// The Redactor masks one request: registered values and, when switched on, values found
// by their form are replaced by stand-ins, and the Redactor remembers which real value
// each stand-in means so that the answer can be restored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "privacy/hit.h"
#include "privacy/value_matcher.h"

namespace corvane::privacy {

// A registered real value and the replacement sent upstream instead.
struct Pair {
  std::string Value;
  std::string Replace;
  bool operator==(const Pair&) const = default;
};

// Which detector families run.
struct AutoOptions {
  bool IPv4 = false;
  bool IPv6 = false;
  bool Email = false;
  bool Phone = false;
  bool MAC = false;
  bool Key = false;
  bool HostPort = false;
  bool anyOn() const { return IPv4 || IPv6 || Email || Phone || MAC || Key || HostPort; }
  bool operator==(const AutoOptions&) const = default;
};

struct Options {
  std::vector<Pair> Pairs;
  std::optional<AutoOptions> Auto;  // absent: no automatic detection
  bool operator==(const Options&) const = default;
};

// Maps of real values and stand-ins, searchable by string_view without a copy.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringMap = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

enum class Kind : uint8_t { list, ipv4, ipv6, email, phone, mac, key, hostPort };
const char* kindName(Kind k);

// A candidate replacement: text[s, e) becomes *rep. `value` is the real value when it is
// not the text itself (a registered value written with JSON escapes).
struct Span {
  size_t s = 0;
  size_t e = 0;
  const std::string* value = nullptr;
  const std::string* rep = nullptr;
  Kind kind = Kind::list;
  size_t len() const { return e - s; }
};

// The registered pairs of one configuration, checked and compiled for matching. Immutable
// and shared by every request made under that configuration.
class Rules {
 public:
  // Fails with the first invalid pair (replacement equal to its value, one value with two
  // replacements, one replacement for two values).
  static common::Result<std::shared_ptr<const Rules>> New(const Options& opts);

  bool Enabled() const { return !values_.empty() || (auto_ && auto_->anyOn()); }
  const std::optional<AutoOptions>& autoOptions() const { return auto_; }
  // Real value -> replacement, and the inverse.
  const StringMap& replBy() const { return replBy_; }
  const StringMap& pairs() const { return pairs_; }
  // Spans of every occurrence of the registered values in `text` (in each of its searched
  // forms) that no odd run of backslashes escapes, by start.
  std::vector<Span> collectSpans(std::string_view text) const;

 private:
  // One searched form of a registered value: as is, or as a JSON encoder may write it.
  struct Form {
    const std::string* value;
    const std::string* rep;
    size_t len;  // length of the searched text
  };
  std::vector<std::string> values_;  // longest first
  StringMap replBy_;
  StringMap pairs_;
  std::optional<AutoOptions> auto_;
  std::vector<std::string> escapedReps_;  // replacements of escaped forms (stable storage)
  std::vector<Form> forms_;
  ValueMatcher matcher_;
};

// Maps a value to its stand-in; must give one for any text, also "value~n".
using Generator = std::function<std::string(std::string_view)>;

class Redactor {
 public:
  struct Result {
    std::string body;
    int count = 0;    // spans replaced
    int newAuto = 0;  // detected values that received a stand-in in this call
    std::vector<Hit> hits;  // one per distinct real value replaced
  };

  explicit Redactor(std::shared_ptr<const Rules> rules);
  static common::Result<std::unique_ptr<Redactor>> New(const Options& opts);

  bool Enabled() const { return rules_->Enabled(); }
  Result Redact(std::string_view body);
  // The kept spans of `text` in order, as Redact replaces them.
  std::vector<Span> plan(std::string_view text, int* newAuto);

  // The stand-in of an automatically detected value: its registered replacement, the one
  // it already got in this request, or a new one from `gen` that stands for no other value.
  std::string ensureAutoReplace(const std::string& value, const Generator& gen);
  // Replacement -> real value for everything replaced so far (registered pairs included).
  std::unordered_map<std::string, std::string> restorationMap() const;
  // Forgets the restoration map once the answer's filter has taken its copy.
  void Reset();

  // Overlap resolution: among overlapping candidates the longest wins, at equal length the
  // earlier. A candidate that lost only to a span which was itself displaced later is
  // brought back, so that no value is left in the clear by a displaced neighbour.
  static std::vector<Span> resolveOverlaps(std::vector<Span> spans);

  // Tries of a generator before falling back to a stand-in that cannot collide.
  static constexpr int kMaxGeneratorTries = 64;

 private:
  // The three below run with the lock held.
  void collectAutoSpans(std::string_view text, std::vector<Span>& spans, int& newAuto);
  void addAutoSpan(std::string_view text, size_t s, size_t e, Kind kind, const Generator& gen,
                   std::vector<Span>& spans, int& newAuto);
  void registerBareHost(std::string_view host);
  // The stored replacement of a value, or nullptr.
  const std::string* lookup(std::string_view value) const;
  bool taken(std::string_view candidate) const;
  // ensureAutoReplace with the lock held; the result lives as long as the Redactor.
  const std::string& assignLocked(const std::string& value, const Generator& gen);

  std::shared_ptr<const Rules> rules_;
  mutable std::mutex mu_;  // guards the two maps below and `reset_`
  StringMap autoReplBy_;  // detected value -> stand-in
  StringMap autoPairs_;   // stand-in -> detected value
  bool reset_ = false;
};

}  // namespace corvane::privacy
