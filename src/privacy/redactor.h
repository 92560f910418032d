// The Redactor masks one request: registered values and, when switched on, values found
// by their form are replaced by stand-ins, and the Redactor remembers which real value
// each stand-in it wrote means, so that the answer can be restored.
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
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "privacy/filter.h"
#include "privacy/hit.h"
#include "privacy/value_matcher.h"

namespace corvane::privacy {

struct BodyLayout;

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

// Registered values whose replacement cannot be used as it is configured. Masking goes on
// all the same: values that share a replacement are all masked with it (only the answer
// cannot say which one it means, so it is not restored), and a replacement that would
// send a real value (its own, or another registered one) is replaced by the value's MD5.
struct Collision {
  std::vector<std::string> values;  // the real values concerned
  std::string replacement;          // the replacement as configured
  std::string message;              // for people, naming the values
  bool operator==(const Collision&) const = default;
};

// Maps of real values and stand-ins, searchable by string_view without a copy.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringMap = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

enum class Kind : uint8_t { list, ipv4, ipv6, email, phone, mac, key, hostPort };
const char* kindName(Kind k);

// A candidate replacement: text[s, e) becomes *rep. `value` is the real value when it is
// not the text itself (a registered value written with JSON escapes, or in another letter
// case). `level` says how many times the matched text was JSON-escaped (0: as it is).
struct Span {
  size_t s = 0;
  size_t e = 0;
  const std::string* value = nullptr;
  const std::string* rep = nullptr;  // the stand-in as it is, never escaped
  Kind kind = Kind::list;
  uint8_t level = 0;
  bool merged = false;  // the union of overlapping candidates (value and rep set when written)
  size_t len() const { return e - s; }
};

// The registered pairs of one configuration, checked and compiled for matching. Immutable
// and shared by every request made under that configuration.
class Rules {
 public:
  // The most bytes of registered values a configuration may hold: the matcher's memory
  // grows with them.
  static constexpr size_t kMaxValueBytes = size_t(1) << 20;

  // Collisions never fail: see `Collision`. Fails only when the rules truly cannot be
  // built (too many bytes of values), with the reason.
  static common::Result<std::shared_ptr<const Rules>> New(const Options& opts);

  bool Enabled() const { return !values_.empty() || (auto_ && auto_->anyOn()); }
  const std::optional<AutoOptions>& autoOptions() const { return auto_; }
  // Real value -> stand-in it is masked with.
  const StringMap& replBy() const { return replBy_; }
  // Stand-in -> real value, for the stand-ins that mean exactly one registered value.
  const StringMap& pairs() const { return pairs_; }
  // Whether a text is a registered value or a registered stand-in (so never a new stand-in).
  bool taken(std::string_view s) const { return replBy_.count(s) || standIns_.count(s); }
  const std::vector<Collision>& collisions() const { return collisions_; }
  // Spans of every occurrence of the registered values in `text` (in each of its searched
  // forms) that does not start right after an escaping backslash, by start; in a JSON text
  // (`json`) also none that starts or ends inside an escape such as \u0041. An address
  // matches only as a whole number; host names and e-mail addresses in any letter case.
  std::vector<Span> collectSpans(std::string_view text, bool json) const;

 private:
  // One searched form of a registered value: as it is, or as a JSON encoder may write it
  // (once, or twice inside a string that holds JSON).
  struct Form {
    const std::string* value;
    const std::string* rep;
    size_t len;       // length of the searched text
    uint8_t level;    // times escaped
    bool wholeNumber;  // an IPv4 address: no digit may continue it
  };
  std::vector<std::string> values_;  // longest first
  StringMap replBy_;
  StringMap pairs_;
  StringSet standIns_;  // every stand-in of a registered value, shared ones included
  std::optional<AutoOptions> auto_;
  std::vector<Collision> collisions_;
  std::vector<Form> forms_;
  ValueMatcher matcher_;
};

// The collisions of a configuration's pairs, without building the matcher (the settings
// endpoints use it to refuse a new one).
std::vector<Collision> findCollisions(const std::vector<Pair>& pairs);

// Maps a value to its stand-in; must give one for any text, also "value~n".
using Generator = std::function<std::string(std::string_view)>;

class Redactor {
 public:
  struct Result {
    std::string body;
    int count = 0;    // replacements written
    int newAuto = 0;  // detected values that received a stand-in in this call
    std::vector<Hit> hits;  // one per distinct real value replaced
    bool json = false;      // the body was read as one JSON value (and so is the output)
  };

  explicit Redactor(std::shared_ptr<const Rules> rules);
  static common::Result<std::unique_ptr<Redactor>> New(const Options& opts);

  bool Enabled() const { return rules_->Enabled(); }
  const Rules& rules() const { return *rules_; }
  // Masks a request body. A JSON body is masked where its layout allows (see
  // body_layout.h), with each stand-in escaped for where it stands; any other body as
  // plain text. Bytes that are not replaced stay as they are.
  Result Redact(std::string_view body);
  // Masks the registered values in a header value (no detection, no escaping).
  Result RedactHeader(std::string_view value);
  // The kept spans of `text` in order, as Redact replaces them; `layout` null: plain text.
  std::vector<Span> plan(std::string_view text, int* newAuto, const BodyLayout* layout = nullptr);

  // The stand-in of an automatically detected value: its registered replacement, the one
  // it already got in this request, or a new one from `gen` that stands for no other value.
  std::string ensureAutoReplace(const std::string& value, const Generator& gen);
  // Stand-in -> real value for what this Redactor wrote (and, once a body continued state
  // stored upstream, every registered stand-in that means one value).
  PairMap restorationMap() const;
  // Forgets the restoration map once the answer's filter has taken its copy.
  void Reset();

  // Overlap resolution: spans that overlap form groups; a group that one span covers
  // whole is that span, any other group becomes one merged span over their union, so
  // that no character of any of them goes out.
  static std::vector<Span> resolveOverlaps(std::vector<Span> spans);

  // Tries of a generator before falling back to a stand-in that cannot collide.
  static constexpr int kMaxGeneratorTries = 64;

 private:
  // The stand-in ranges of the generators; a range that ran out within this request is
  // not tried again for every later value (254 IPv4 stand-ins go fast in a log).
  enum class Range : uint8_t { none, ipv4, ipv6, email, phone, mac, host };
  // The three below run with the lock held.
  void collectAutoSpans(std::string_view text, const BodyLayout* layout, std::vector<Span>& spans, int& newAuto);
  void addAutoSpan(std::string_view text, size_t s, size_t e, bool json, Kind kind, const Generator& gen, Range range,
                   std::vector<Span>& spans, int& newAuto);
  void registerBareHost(std::string_view host);
  // The stored replacement of a value, or nullptr.
  const std::string* lookup(std::string_view value) const;
  bool taken(std::string_view candidate) const;
  // ensureAutoReplace with the lock held; the result lives as long as the Redactor.
  const std::string& assignLocked(const std::string& value, const Generator& gen, Range range = Range::none);
  // Notes that `standIn` was written for `real` (with the lock held).
  void wrote(const std::string& standIn, std::string_view real);

  std::shared_ptr<const Rules> rules_;
  mutable std::mutex mu_;  // guards everything below
  StringMap autoReplBy_;  // detected value -> stand-in
  StringMap autoPairs_;   // stand-in -> detected value
  PairMap written_;       // stand-in -> real value, for what was written
  uint8_t exhausted_ = 0;  // bit per Range that ran out
  bool continues_ = false;  // a body continued state stored upstream
  bool reset_ = false;
};

}  // namespace corvane::privacy
