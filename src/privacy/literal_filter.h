// Restoration of stand-ins in text that arrives in pieces: the literal filter, which holds
// back only the bytes that could still begin a stand-in, and the filter that releases
// whole UTF-8 characters only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "privacy/filter.h"

namespace corvane::privacy {

class Redactor;

// How the restored text is written.
enum class RestoreForm : uint8_t {
  // Decoded text (a content string of an event): stand-ins and real values as they are.
  text,
  // JSON text (a whole answer, an event line, tool-call arguments): a stand-in is also
  // found in the escaped forms a JSON encoder may write it in, a real value is written
  // escaped for a JSON string, and an escape counts as the character it stands for when
  // the characters around a stand-in are judged ("\n" before one is a line break, not "n").
  json,
};

// The stand-ins of one answer in a form searchable by prefix, with what each becomes.
// Immutable; the filters of one answer share it.
class RestoreTable {
 public:
  RestoreTable(PairMap pairs, RestoreForm form);

  RestoreForm form() const { return form_; }
  const PairMap& pairs() const { return pairs_; }
  bool empty() const { return entries_.empty(); }
  // Length of the longest stand-in as searched; 1 when there are none.
  size_t maxLen() const { return maxLen_; }
  // Whether a stand-in can begin with byte `a`, and with `a` followed by `b`.
  bool canLead(unsigned char a) const { return (lead1_[a >> 6] >> (a & 63)) & 1; }
  bool canLead(unsigned char a, unsigned char b) const {
    unsigned k = unsigned(a) << 8 | b;
    return (lead2_[k >> 6] >> (k & 63)) & 1;
  }

  struct Entry {
    std::string standIn;  // as searched (raw, or one JSON-escaped form)
    std::string real;     // as written
    // How the stand-in ends, for the characters that would make it part of a longer
    // number or address: it begins or ends with a digit, or it is written in hexadecimal
    // digits and colons (an IPv6 or MAC address).
    bool digitFirst = false, digitLast = false, hexAddress = false;
  };
  // The longest stand-in that `s` begins with and for which `accept(entry)` holds, or
  // nullptr.
  template <class Accept>
  const Entry* longestAt(std::string_view s, Accept&& accept) const;
  // Whether `s` is the beginning (or the whole) of some stand-in.
  bool beginsSome(std::string_view s) const;
  // The longest stand-in that begins with `s` and is longer than it, or nullptr.
  const Entry* longestExtending(std::string_view s) const;

 private:
  const Entry* greatestNotAbove(std::string_view s) const;

  PairMap pairs_;
  RestoreForm form_;
  std::vector<Entry> entries_;  // by stand-in, in byte order
  size_t maxLen_ = 1;
  std::array<uint64_t, 4> lead1_{};
  std::vector<uint64_t> lead2_;  // 65,536 bits: first two bytes
};

// The table of `pairs` in `form`, shared with the answers before that restored the same
// map: most answers restore just the registered values, and a table of 50 values and
// their escaped forms is costly to build for every answer.
std::shared_ptr<const RestoreTable> restoreTable(const PairMap& pairs, RestoreForm form);

// Restores every stand-in of its table, also where letters or "_" touch it
// (`nightjar_v2`, plurals), but not where it is part of a longer number or address: a
// stand-in that begins or ends with a digit is not restored next to another digit (or a
// dot and a digit), one written in hexadecimal and colons not next to another hexadecimal
// digit or colon. After each Write only the bytes that could still begin a stand-in are
// held back (or a stand-in that ends the data so far, until the next bytes show what
// follows it); everything else goes out at once. The output over the whole answer does
// not depend on how the answer is cut into pieces.
class LiteralFilter : public Filter, public FilterPairs {
 public:
  explicit LiteralFilter(std::shared_ptr<const RestoreTable> table);
  LiteralFilter(const PairMap& pairs, RestoreForm form);

  std::string Write(std::string_view chunk) override;
  // The rest; an answer that stops inside a stand-in, at least 8 bytes into it, ends with
  // as much of the real value instead (whole characters only).
  std::string Flush() override;
  const PairMap& Pairs() const override { return table_->pairs(); }

 private:
  struct Found {
    size_t at = 0;
    const RestoreTable::Entry* entry = nullptr;  // nullptr: nothing found
    bool uncertain = false;  // ends the data, which may go on with a word character
  };
  Found findNext(size_t from, bool final) const;
  // The first position at or after `from` from which the rest of the data could still
  // become a stand-in; the data's length when there is none.
  size_t holdStart(size_t from) const;
  std::string drain(bool more);
  void fixTruncatedTail(std::string& out) const;
  // The character that ends just before pending_[j] (a JSON escape as the character it
  // stands for; 0x80 for one that is not ASCII, 0xFF inside an unfinished escape; 0 at
  // the start of the answer).
  unsigned char charBefore(size_t j) const;
  // The character before that one.
  unsigned char charBefore2(size_t j) const;
  // Whether what stands before pending_[j] makes `e` part of a longer number or address.
  bool continuedBefore(const RestoreTable::Entry& e, size_t j) const;
  void append(std::string_view chunk);
  // Drops pending_[0, n) once it is released or replaced.
  void consume(size_t n);

  std::shared_ptr<const RestoreTable> table_;
  std::string pending_;
  // JSON form: per pending byte, the character ending there (see charBefore), and the
  // escape being read.
  std::vector<uint8_t> chars_;
  uint8_t escape_ = 0;  // 0 none, 1 after a backslash, 2..5 that many minus 2 hex digits read
  uint32_t escapeCode_ = 0;
  unsigned char prev_[2] = {0, 0};  // the two characters before pending_, the nearest first
  // Set by the final drain: where its last run of unrestored input begins, in the output
  // and in pending_.
  size_t tailOut_ = 0, tailIn_ = 0;
};

// Releases only whole UTF-8 characters of what `inner` releases, so that every released
// piece can stand as a JSON string of its own. It never changes bytes, only delays them;
// at the end an incomplete sequence is released as it is.
class RuneFilter : public Filter {
 public:
  explicit RuneFilter(std::unique_ptr<Filter> inner) : inner_(std::move(inner)) {}
  std::string Write(std::string_view chunk) override;
  std::string Flush() override;

 private:
  std::string pop();
  std::unique_ptr<Filter> inner_;
  std::string partial_;
};

// The restoration filter of one answer: a LiteralFilter (JSON form) on a copy of the
// Redactor's restoration map, also when the map is empty; a NopFilter without a Redactor.
// Taken once per request, before the Redactor's Reset.
std::unique_ptr<Filter> ResponseFilter(const Redactor* redactor);

// Restores `text` whole (a complete answer or event).
std::string restoreWhole(const std::shared_ptr<const RestoreTable>& table, std::string_view text);

template <class Accept>
const RestoreTable::Entry* RestoreTable::longestAt(std::string_view s, Accept&& accept) const {
  if (s.size() > maxLen_) s = s.substr(0, maxLen_);
  // The stand-ins that s begins with form a chain (each begins the next); the longest of
  // them is the greatest stand-in not above s when that one begins s, and otherwise lies
  // within the part that the two share.
  while (!s.empty()) {
    const Entry* e = greatestNotAbove(s);
    if (!e) return nullptr;
    std::string_view k = e->standIn;
    size_t m = 0;
    while (m < k.size() && m < s.size() && k[m] == s[m]) ++m;
    if (m == k.size()) {
      if (accept(*e)) return e;
      s = s.substr(0, k.size() - 1);
    } else {
      s = s.substr(0, m);
    }
  }
  return nullptr;
}

}  // namespace corvane::privacy
