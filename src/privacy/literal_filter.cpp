#include "privacy/literal_filter.h"

#include <algorithm>
#include <mutex>

#include "privacy/detect.h"
#include "privacy/json_forms.h"
#include "privacy/redactor.h"

namespace corvane::privacy {

namespace {

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes of the character (or, in JSON text, the escape) that begins s[i].
size_t unitAt(std::string_view s, size_t i, RestoreForm form) {
  unsigned char c = s[i];
  if (form == RestoreForm::json && c == '\\' && i + 1 < s.size()) return s[i + 1] == 'u' ? 6 : 2;
  return c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
}

// The longest beginning of `value` of at most n bytes that ends between two characters
// (and, in JSON text, outside an escape).
std::string_view wholePrefix(std::string_view value, size_t n, RestoreForm form) {
  size_t end = 0;
  while (end < value.size()) {
    size_t u = unitAt(value, end, form);
    if (end + u > n || end + u > value.size()) break;
    end += u;
  }
  return value.substr(0, end);
}

}  // namespace

// ---- RestoreTable ----

RestoreTable::RestoreTable(PairMap pairs, RestoreForm form)
    : pairs_(std::move(pairs)), form_(form), lead2_(65536 / 64) {
  for (const auto& [standIn, real] : pairs_) {
    if (standIn.empty()) continue;
    if (form == RestoreForm::text) {
      entries_.push_back({standIn, real});
      continue;
    }
    // In JSON text a stand-in stands as an encoder wrote it, and the real value must be
    // written so that the string stays valid.
    std::string value = jsonEscape(real);
    std::string escaped = jsonEscape(standIn);
    for (auto& f : jsonForms(standIn))
      if (f != escaped) entries_.push_back({std::move(f), value});
    entries_.push_back({std::move(escaped), std::move(value)});
  }
  for (auto& e : entries_) {
    // The raw stand-in decides how it ends (its escaped forms only differ in other bytes).
    std::string_view raw = e.standIn;
    auto hex = [](char c) { return isDigitByte(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    e.digitFirst = isDigitByte(raw.front());
    e.digitLast = isDigitByte(raw.back());
    e.hexAddress = raw.find(':') != std::string_view::npos &&
                   std::all_of(raw.begin(), raw.end(), [&](char c) { return hex(c) || c == ':'; });
  }
  // Two stand-ins whose escaped forms coincide: one fixed choice.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return a.standIn != b.standIn ? a.standIn < b.standIn : a.real < b.real;
  });
  entries_.erase(std::unique(entries_.begin(), entries_.end(),
                             [](const Entry& a, const Entry& b) { return a.standIn == b.standIn; }),
                 entries_.end());
  for (const auto& e : entries_) {
    maxLen_ = std::max(maxLen_, e.standIn.size());
    unsigned char a = e.standIn[0];
    lead1_[a >> 6] |= uint64_t(1) << (a & 63);
    if (e.standIn.size() == 1) {
      for (unsigned b = 0; b < 256; ++b) {
        unsigned k = unsigned(a) << 8 | b;
        lead2_[k >> 6] |= uint64_t(1) << (k & 63);
      }
    } else {
      unsigned k = unsigned(a) << 8 | static_cast<unsigned char>(e.standIn[1]);
      lead2_[k >> 6] |= uint64_t(1) << (k & 63);
    }
  }
}

const RestoreTable::Entry* RestoreTable::greatestNotAbove(std::string_view s) const {
  auto it = std::upper_bound(entries_.begin(), entries_.end(), s,
                             [](std::string_view v, const Entry& e) { return v < std::string_view(e.standIn); });
  return it == entries_.begin() ? nullptr : &*(it - 1);
}

bool RestoreTable::beginsSome(std::string_view s) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), s,
                             [](const Entry& e, std::string_view v) { return std::string_view(e.standIn) < v; });
  return it != entries_.end() && std::string_view(it->standIn).starts_with(s);
}

const RestoreTable::Entry* RestoreTable::longestExtending(std::string_view s) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), s,
                             [](const Entry& e, std::string_view v) { return std::string_view(e.standIn) < v; });
  const Entry* best = nullptr;
  for (; it != entries_.end() && std::string_view(it->standIn).starts_with(s); ++it)
    if (it->standIn.size() > s.size() && (!best || it->standIn.size() > best->standIn.size())) best = &*it;
  return best;
}

// ---- LiteralFilter ----

std::shared_ptr<const RestoreTable> restoreTable(const PairMap& pairs, RestoreForm form) {
  // A few recent tables, the latest first; the map is compared whole, so a hit is exact.
  constexpr size_t kKept = 8;
  static std::mutex mu;
  static std::vector<std::shared_ptr<const RestoreTable>> recent;
  {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < recent.size(); ++i)
      if (recent[i]->form() == form && recent[i]->pairs() == pairs) {
        auto hit = recent[i];
        std::rotate(recent.begin(), recent.begin() + ptrdiff_t(i), recent.begin() + ptrdiff_t(i) + 1);
        return hit;
      }
  }
  auto table = std::make_shared<const RestoreTable>(pairs, form);
  std::lock_guard lock(mu);
  recent.insert(recent.begin(), table);
  if (recent.size() > kKept) recent.pop_back();
  return table;
}

LiteralFilter::LiteralFilter(std::shared_ptr<const RestoreTable> table) : table_(std::move(table)) {}

LiteralFilter::LiteralFilter(const PairMap& pairs, RestoreForm form) : table_(restoreTable(pairs, form)) {}

std::string LiteralFilter::Write(std::string_view chunk) {
  if (table_->empty() && pending_.empty()) return std::string(chunk);
  append(chunk);
  return drain(true);
}

std::string LiteralFilter::Flush() {
  std::string out = drain(false);
  fixTruncatedTail(out);
  consume(pending_.size());
  return out;
}

void LiteralFilter::append(std::string_view chunk) {
  pending_.append(chunk);
  if (table_->form() != RestoreForm::json) return;
  chars_.reserve(pending_.size());
  constexpr uint8_t kOpen = 0xFF;  // inside an unfinished escape
  for (unsigned char b : chunk) {
    uint8_t ch = b;
    switch (escape_) {
      case 0:
        if (b == '\\') {
          escape_ = 1;
          ch = kOpen;
        }
        break;
      case 1:
        escape_ = 0;
        switch (b) {
          case 'u': escape_ = 2, escapeCode_ = 0, ch = kOpen; break;
          case 'b': ch = '\b'; break;
          case 'f': ch = '\f'; break;
          case 'n': ch = '\n'; break;
          case 'r': ch = '\r'; break;
          case 't': ch = '\t'; break;
          default: break;  // a quote, a backslash, a slash: themselves
        }
        break;
      default: {
        int h = hexValue(b);
        if (h < 0) {
          escape_ = 0;
          break;
        }
        escapeCode_ = escapeCode_ * 16 + uint32_t(h);
        if (escape_ == 5) {
          escape_ = 0;
          ch = escapeCode_ < 0x80 ? uint8_t(escapeCode_) : 0x80;
        } else {
          ++escape_;
          ch = kOpen;
        }
      }
    }
    if (ch >= 0x80 && ch != kOpen) ch = 0x80;
    chars_.push_back(ch);
  }
}

void LiteralFilter::consume(size_t n) {
  if (n == 0) return;
  unsigned char last = charBefore(n), before = charBefore2(n);
  prev_[0] = last;
  prev_[1] = before;
  pending_.erase(0, n);
  if (!chars_.empty()) chars_.erase(chars_.begin(), chars_.begin() + ptrdiff_t(n));
}

unsigned char LiteralFilter::charBefore(size_t j) const {
  if (j == 0) return prev_[0];
  if (table_->form() == RestoreForm::json) return chars_[j - 1];
  unsigned char c = pending_[j - 1];
  return c < 0x80 ? c : 0x80;
}

unsigned char LiteralFilter::charBefore2(size_t j) const {
  if (j == 0) return prev_[1];
  if (j == 1) return prev_[0];
  return charBefore(j - 1);
}

namespace {

bool hexDigit(unsigned char c) { return isDigitByte(char(c)) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool LiteralFilter::continuedBefore(const RestoreTable::Entry& e, size_t j) const {
  unsigned char c = charBefore(j);
  if (c == 0xFF) return true;
  if (e.hexAddress) return hexDigit(c) || c == ':';
  if (e.digitFirst) return isDigitByte(char(c)) || (c == '.' && isDigitByte(char(charBefore2(j))));
  return false;
}

LiteralFilter::Found LiteralFilter::findNext(size_t from, bool final) const {
  const size_t len = pending_.size();
  const std::string_view data(pending_);
  // Whether the bytes after a stand-in ending at `end` are still to come: it then stays
  // uncertain until the data goes on or ends.
  auto open = [&](const RestoreTable::Entry& en, size_t end) {
    return !final && (end == len || (en.digitLast && data[end] == '.' && end + 1 == len));
  };
  auto continuedAfter = [&](const RestoreTable::Entry& en, size_t end) {
    if (end >= len) return false;
    char c = data[end];
    if (en.hexAddress) return hexDigit(static_cast<unsigned char>(c)) || c == ':';
    if (en.digitLast) return isDigitByte(c) || (c == '.' && end + 1 < len && isDigitByte(data[end + 1]));
    return false;
  };
  for (size_t j = from; j < len; ++j) {
    unsigned char b = data[j];
    if (!table_->canLead(b)) continue;
    if (j + 1 < len && !table_->canLead(b, static_cast<unsigned char>(data[j + 1]))) continue;
    // The longest stand-in here that is not part of a longer number or address.
    const RestoreTable::Entry* e = table_->longestAt(data.substr(j), [&](const RestoreTable::Entry& en) {
      size_t end = j + en.standIn.size();
      return !continuedBefore(en, j) && (open(en, end) || !continuedAfter(en, end));
    });
    if (e) return {j, e, open(*e, j + e->standIn.size())};
  }
  return {};
}

size_t LiteralFilter::holdStart(size_t from) const {
  const size_t len = pending_.size();
  const size_t keep = table_->maxLen() - 1;  // a proper beginning is shorter than its stand-in
  size_t j = std::max(from, len > keep ? len - keep : 0);
  for (; j < len; ++j) {
    unsigned char b = pending_[j];
    if (!table_->canLead(b)) continue;
    if (j + 1 < len && !table_->canLead(b, static_cast<unsigned char>(pending_[j + 1]))) continue;
    if (table_->beginsSome(std::string_view(pending_).substr(j))) return j;
  }
  return len;
}

std::string LiteralFilter::drain(bool more) {
  std::string out;
  size_t c = 0;  // pending_[0, c) is dealt with
  for (;;) {
    Found f = findNext(c, !more);
    if (more) {
      // A stand-in is restored only once nothing that starts at or before it can still
      // grow into a longer one; the bytes from the first such start are held.
      size_t hold = holdStart(c);
      if (!f.entry || f.uncertain || hold <= f.at) {
        size_t stop = f.entry ? std::min(f.at, hold) : hold;
        out.append(pending_, c, stop - c);
        consume(stop);
        return out;
      }
    } else if (!f.entry) {
      tailOut_ = out.size();
      tailIn_ = c;
      out.append(pending_, c, std::string::npos);
      return out;
    }
    out.append(pending_, c, f.at - c);
    out.append(f.entry->real);
    c = f.at + f.entry->standIn.size();
  }
}

void LiteralFilter::fixTruncatedTail(std::string& out) const {
  if (out.size() < 8 || table_->empty()) return;
  // Only the input after the last restored value, as it came in, can end in a cut stand-in.
  const size_t run = pending_.size() - tailIn_;
  const size_t longest = std::min(run, table_->maxLen() - 1);
  for (size_t i = longest; i >= 8; --i) {
    size_t j = pending_.size() - i;
    const RestoreTable::Entry* e = table_->longestExtending(std::string_view(pending_).substr(j));
    if (!e || continuedBefore(*e, j)) continue;
    out.resize(out.size() - i);
    out.append(wholePrefix(e->real, i, table_->form()));
    return;
  }
}

// ---- RuneFilter ----

std::string RuneFilter::Write(std::string_view chunk) {
  partial_ += inner_->Write(chunk);
  return pop();
}

std::string RuneFilter::Flush() {
  partial_ += inner_->Flush();
  std::string out = std::move(partial_);
  partial_.clear();
  return out;
}

std::string RuneFilter::pop() {
  const size_t n = partial_.size();
  size_t cut = n;
  // Only the last three bytes can hold the beginning of a character still to come.
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = partial_[n - back];
    if ((c & 0xC0) == 0x80) continue;
    size_t need = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (need > back) {
      bool valid = true;
      if (back >= 2) {
        unsigned char d = partial_[n - back + 1];
        unsigned lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
        unsigned hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
        valid = d >= lo && d <= hi;
      }
      if (valid) cut = n - back;
    }
    break;
  }
  std::string out = partial_.substr(0, cut);
  partial_.erase(0, cut);
  return out;
}

// ---- the filter of one answer ----

std::unique_ptr<Filter> ResponseFilter(const Redactor* redactor) {
  if (!redactor) return std::make_unique<NopFilter>();
  return std::make_unique<LiteralFilter>(redactor->restorationMap(), RestoreForm::json);
}

std::string restoreWhole(const std::shared_ptr<const RestoreTable>& table, std::string_view text) {
  if (table->empty()) return std::string(text);
  LiteralFilter f(table);
  std::string out = f.Write(text);
  out += f.Flush();
  return out;
}

}  // namespace corvane::privacy
