#include "privacy/redactor.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "common/crypto.h"
#include "common/strings.h"
#include "privacy/body_layout.h"
#include "privacy/detect.h"
#include "privacy/json_forms.h"
#include "privacy/json_walk.h"
#include "privacy/pseudonym.h"

namespace corvane::privacy {

namespace {

// Whether position p falls inside a JSON escape (after its backslash: the "n" of "\n",
// the "u" or a hex digit of "\u0041"). An occurrence that starts or ends there is not
// the value, and replacing it would cut the escape in two.
bool insideEscape(std::string_view text, size_t p) {
  for (size_t back = 1; back <= 5 && back <= p; ++back) {
    size_t q = p - back;
    if (text[q] != '\\') continue;
    size_t run = 1;  // the backslash at q starts an escape when an even run precedes it
    while (run <= q && text[q - run] == '\\') ++run;
    if (run % 2 == 0) continue;
    size_t len = q + 1 < text.size() && text[q + 1] == 'u' ? 6 : 2;
    if (q + len > p) return true;
  }
  return false;
}

// In a JSON text an occurrence must start and end between escapes; elsewhere (a header, a
// body that is not JSON) one that ends in a backslash is the value all the same.
bool cutsEscape(std::string_view text, size_t s, size_t e, bool json) {
  if (!json) return s > 0 && text[s - 1] == '\\' && insideEscape(text, s);
  return insideEscape(text, s) || insideEscape(text, e);
}

// Spans by start, the longer first at the same start; equal ones keep their order.
bool spanBefore(const Span& a, const Span& b) { return a.s < b.s || (a.s == b.s && a.len() > b.len()); }

// An address ends where no digit continues it: not before a digit, nor before a dot and a
// digit (10.1.2.3 is not in 10.1.2.30 or 110.1.2.3 or 10.1.2.3.4).
bool wholeNumberAt(std::string_view text, size_t s, size_t e) {
  if (s > 0) {
    char c = text[s - 1];
    if (isDigitByte(c) || (c == '.' && s > 1 && isDigitByte(text[s - 2]))) return false;
  }
  if (e < text.size()) {
    char c = text[e];
    if (isDigitByte(c) || (c == '.' && e + 1 < text.size() && isDigitByte(text[e + 1]))) return false;
  }
  return true;
}

// A host name or an e-mail address: matched in any letter case, as the names are.
bool caseInsensitiveName(std::string_view v) {
  std::string_view host = v;
  if (size_t at = v.find('@'); at != std::string_view::npos) {
    if (at == 0 || v.find('@', at + 1) != std::string_view::npos) return false;
    for (char c : v.substr(0, at))
      if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) return false;
    host = v.substr(at + 1);
  }
  // Labels of letters, digits and hyphens, at least two, the last one with a letter.
  size_t labels = 0;
  bool letterInLast = false;
  for (size_t start = 0;;) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    letterInLast = false;
    for (char c : label) {
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!letter && !isDigitByte(c) && c != '-') return false;
      letterInLast = letterInLast || letter;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2 && letterInLast;
}

std::string escapeTimes(std::string_view s, int n) {
  std::string out(s);
  for (int i = 0; i < n; ++i) out = jsonEscape(out);
  return out;
}

std::string unescapeTimes(std::string_view s, int n) {
  std::string out(s);
  for (int i = 0; i < n; ++i) out = jsonUnescape(out);
  return out;
}

// Whether a text is one JSON number.
bool isJsonNumber(std::string_view s) {
  struct Nothing : JsonVisitor {} v;
  return !s.empty() && (s[0] == '-' || isDigitByte(s[0])) && walkJSON(s, v);
}

std::string quoteList(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += "、";
    out += common::quote(values[i]);
  }
  return out;
}

// The replacement each registered value is masked with, and what is wrong with the
// configured ones.
struct Assignment {
  std::vector<std::pair<std::string, std::string>> pairs;  // value -> stand-in, in order
  std::vector<Collision> collisions;
  StringSet shared;  // stand-ins that several values use
  std::optional<common::Error> error;
};

Assignment assign(const std::vector<Pair>& in) {
  Assignment a;
  StringMap configured;
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& p : in) {
    std::string value = common::trimSpace(p.Value);
    if (value.empty()) continue;
    std::string rep = common::trimSpace(p.Replace);
    // A value without a replacement is masked all the same, by its MD5.
    if (rep.empty()) rep = common::md5Hex(value);
    if (auto seen = configured.find(value); seen != configured.end()) {
      if (seen->second != rep)
        a.collisions.push_back({{value},
                                rep,
                                "敏感值 " + common::quote(value) + " 登记了两个替换值 " + common::quote(seen->second) +
                                    " 与 " + common::quote(rep) + ",使用前者"});
      continue;
    }
    configured.emplace(value, rep);
    order.emplace_back(std::move(value), std::move(rep));
  }

  // A replacement must never send a real value: not its own, not another registered one.
  for (auto& [value, rep] : order) {
    std::string why;
    std::vector<std::string> named{value};
    if (common::contains(rep, value)) {
      why = "替换值冲突:" + common::quote(value) + " 的替换值 " + common::quote(rep) + " 含有真实值本身,已改用 MD5 替换";
    } else if (configured.count(rep)) {
      named.push_back(rep);
      why = "替换值冲突:" + common::quote(value) + " 的替换值 " + common::quote(rep) + " 是另一条登记的真实值,已改用 MD5 替换";
    } else {
      bool control = std::any_of(rep.begin(), rep.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
      if (control) why = "替换值冲突:" + common::quote(value) + " 的替换值含有控制字符,已改用 MD5 替换";
    }
    if (why.empty()) continue;
    a.collisions.push_back({named, rep, why});
    std::string fallback = common::md5Hex(value);
    for (int n = 1; common::contains(fallback, value) || configured.count(fallback); ++n) {
      if (n > 1000) {
        a.error = common::Error{"无法为敏感值 " + common::quote(value) + " 找到不含真实值的替换值"};
        return a;
      }
      fallback = common::md5Hex(value + "~" + std::to_string(n));
    }
    rep = std::move(fallback);
  }

  // Values that share a stand-in are all masked with it; the answer cannot say which one
  // it means.
  std::map<std::string, std::vector<std::string>> byRep;
  for (const auto& [value, rep] : order) byRep[rep].push_back(value);
  for (const auto& [value, rep] : order) {
    auto it = byRep.find(rep);
    if (it == byRep.end() || it->second.size() < 2) continue;
    a.shared.insert(rep);
    a.collisions.push_back({it->second, rep,
                            "替换值冲突:" + quoteList(it->second) + " 使用同一替换值 " + common::quote(rep) +
                                ",它们都会被替换,但回复中的这个替换值无法还原"});
    byRep.erase(it);
  }
  a.pairs = std::move(order);
  return a;
}

}  // namespace

const char* kindName(Kind k) {
  switch (k) {
    case Kind::list: return "list";
    case Kind::ipv4: return "ipv4";
    case Kind::ipv6: return "ipv6";
    case Kind::email: return "email";
    case Kind::phone: return "phone";
    case Kind::mac: return "mac";
    case Kind::key: return "key";
    case Kind::hostPort: return "host_port";
  }
  return "";
}

std::vector<Collision> findCollisions(const std::vector<Pair>& pairs) { return assign(pairs).collisions; }

// ---- Rules ----

common::Result<std::shared_ptr<const Rules>> Rules::New(const Options& opts) {
  Assignment a = assign(opts.Pairs);
  if (a.error) return *a.error;
  size_t bytes = 0;
  for (const auto& [value, rep] : a.pairs) bytes += value.size();
  if (bytes > kMaxValueBytes)
    return common::Error{common::format("登记的敏感值合计 %zu 字节,超过上限 %zu 字节,无法建立脱敏规则", bytes,
                                        kMaxValueBytes)};

  auto r = std::make_shared<Rules>();
  r->collisions_ = std::move(a.collisions);
  for (auto& [value, rep] : a.pairs) {
    r->standIns_.insert(rep);
    if (!a.shared.count(rep)) r->pairs_.emplace(rep, value);
    r->replBy_.emplace(value, std::move(rep));
    r->values_.push_back(std::move(value));
  }
  std::stable_sort(r->values_.begin(), r->values_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  r->auto_ = opts.Auto;

  // Each value is searched as it is and as JSON encoders may write it, once or (inside a
  // string that holds JSON, such as tool-call arguments) twice; a form that is also
  // another value's raw form belongs to that value.
  std::vector<std::string> texts;
  std::vector<bool> fold;
  StringSet seen;
  for (const auto& v : r->values_) seen.insert(v);
  for (const auto& v : r->values_) {
    auto it = r->replBy_.find(v);
    bool ci = caseInsensitiveName(v);
    texts.push_back(v);
    fold.push_back(ci);
    r->forms_.push_back({&it->first, &it->second, v.size(), 0, validIPv4Parts(v)});
    std::vector<std::string> forms = jsonForms(v);
    const size_t escapedOnce = forms.size();
    for (size_t i = 0; i < escapedOnce; ++i) {
      std::string twice = jsonEscape(forms[i]);
      if (twice != forms[i]) forms.push_back(std::move(twice));
    }
    for (size_t i = 0; i < forms.size(); ++i) {
      if (!seen.insert(forms[i]).second) continue;
      r->forms_.push_back({&it->first, &it->second, forms[i].size(), uint8_t(i < escapedOnce ? 1 : 2), false});
      texts.push_back(std::move(forms[i]));
      fold.push_back(false);
    }
  }
  r->matcher_ = ValueMatcher(texts, fold);
  return std::shared_ptr<const Rules>(std::move(r));
}

std::vector<Span> Rules::collectSpans(std::string_view text, bool json) const {
  std::vector<Span> spans;
  matcher_.scan(text, [&](size_t p, size_t form) {
    const Form& f = forms_[form];
    if (cutsEscape(text, p, p + f.len, json)) return;
    if (f.wholeNumber && !wholeNumberAt(text, p, p + f.len)) return;
    spans.push_back({p, p + f.len, f.value, f.rep, Kind::list, f.level});
  });
  std::reverse(spans.begin(), spans.end());
  return spans;
}

// ---- Redactor ----

Redactor::Redactor(std::shared_ptr<const Rules> rules) : rules_(std::move(rules)) {}

common::Result<std::unique_ptr<Redactor>> Redactor::New(const Options& opts) {
  auto rules = Rules::New(opts);
  if (!rules) return rules.error();
  return std::make_unique<Redactor>(std::move(rules.value()));
}

namespace {

// Keeps the spans that lie whole inside one region (both lists in order).
std::vector<Span> insideRegions(std::vector<Span> spans, const std::vector<Region>& regions) {
  std::vector<Span> out;
  out.reserve(spans.size());
  std::stable_sort(spans.begin(), spans.end(), spanBefore);
  size_t r = 0;
  for (const auto& sp : spans) {
    while (r < regions.size() && regions[r].e <= sp.s) ++r;
    if (r < regions.size() && regions[r].b <= sp.s && sp.e <= regions[r].e) out.push_back(sp);
  }
  return out;
}

}  // namespace

std::vector<Span> Redactor::plan(std::string_view text, int* newAuto, const BodyLayout* layout) {
  int added = 0;
  std::vector<Span> spans = rules_->collectSpans(text, layout && layout->json);
  if (layout && layout->json) spans = insideRegions(std::move(spans), layout->regions);
  if (rules_->autoOptions() && rules_->autoOptions()->anyOn()) {
    std::lock_guard lock(mu_);
    collectAutoSpans(text, layout, spans, added);
  }
  if (newAuto) *newAuto = added;
  if (spans.empty()) return spans;
  return resolveOverlaps(std::move(spans));
}

Redactor::Result Redactor::Redact(std::string_view body) {
  Result res;
  if (body.empty() || !Enabled()) {
    res.body = std::string(body);
    return res;
  }
  BodyLayout layout = layoutOf(body);
  res.json = layout.json;
  if (layout.json && layout.continuesState) {
    std::lock_guard lock(mu_);
    continues_ = true;
  }
  const BodyLayout* shape = layout.json ? &layout : nullptr;
  // The candidates before overlaps are settled name the values inside merged spans.
  int added = 0;
  std::vector<Span> candidates = rules_->collectSpans(body, shape != nullptr);
  if (shape) candidates = insideRegions(std::move(candidates), layout.regions);
  if (rules_->autoOptions() && rules_->autoOptions()->anyOn()) {
    std::lock_guard lock(mu_);
    collectAutoSpans(body, shape, candidates, added);
  }
  res.newAuto = added;
  if (candidates.empty()) {
    res.body = std::string(body);
    return res;
  }
  std::stable_sort(candidates.begin(), candidates.end(), spanBefore);
  std::vector<Span> kept = resolveOverlaps(candidates);

  std::lock_guard lock(mu_);
  StringSet reported;
  auto report = [&](std::string_view value, const std::string& rep, Kind kind) {
    if (!value.empty() && reported.insert(std::string(value)).second)
      res.hits.push_back({std::string(value), rep, kindName(kind)});
  };
  const std::vector<Region>* regions = shape ? &layout.regions : nullptr;
  size_t r = 0;     // the region of the current span
  size_t c = 0;     // the first candidate not yet passed
  size_t at = 0;    // body[0, at) is written
  res.body.reserve(body.size() + body.size() / 16);
  std::string numberText;  // a number region being rewritten
  const Region* numberRegion = nullptr;
  auto finishNumber = [&] {
    if (!numberRegion) return;
    numberText.append(body.substr(at, numberRegion->e - at));
    at = numberRegion->e;
    if (isJsonNumber(numberText)) {
      res.body += numberText;
    } else {
      res.body += '"';
      res.body += jsonEscape(numberText);
      res.body += '"';
    }
    numberText.clear();
    numberRegion = nullptr;
  };

  for (auto& sp : kept) {
    const Region* region = nullptr;
    if (regions) {
      while (r < regions->size() && (*regions)[r].e <= sp.s) ++r;
      if (r < regions->size()) region = &(*regions)[r];
    }
    if (numberRegion && numberRegion != region) finishNumber();
    int level = std::max<int>(sp.level, region ? region->level : 0);
    std::string_view raw = body.substr(sp.s, sp.len());
    std::string real;
    const std::string* rep = sp.rep;
    if (sp.merged) {
      real = unescapeTimes(raw, level);
      static const Generator key = pseudoKey;
      rep = &assignLocked(real, key);
      while (c < candidates.size() && candidates[c].s < sp.e) {
        const Span& part = candidates[c++];
        if (part.s < sp.s) continue;
        std::string partValue = part.value ? *part.value : unescapeTimes(body.substr(part.s, part.len()), level);
        report(partValue, *rep, part.kind);
      }
    } else {
      real = sp.value ? *sp.value : std::string(raw);
      report(real, *rep, sp.kind);
    }
    wrote(*rep, real);
    if (sp.kind == Kind::hostPort && !sp.merged) {
      // The host alone may come back too: its stand-in begins the pair's.
      std::string host = real.substr(0, real.rfind(':'));
      if (const std::string* hostRep = lookup(host); hostRep && rep->starts_with(*hostRep + ":")) wrote(*hostRep, host);
    }
    ++res.count;

    if (region && region->kind == Region::Kind::number) {
      // Inside a number the stand-ins are put in as they are; the result goes out as a
      // number when it still is one, else as a string.
      if (!numberRegion) {
        res.body.append(body.substr(at, region->b - at));
        at = region->b;
        numberRegion = region;
      }
      numberText.append(body.substr(at, sp.s - at));
      numberText.append(*rep);
      at = sp.e;
      continue;
    }
    res.body.append(body.substr(at, sp.s - at));
    res.body.append(escapeTimes(*rep, level));
    at = sp.e;
  }
  finishNumber();
  res.body.append(body.substr(at));
  return res;
}

Redactor::Result Redactor::RedactHeader(std::string_view value) {
  Result res;
  std::vector<Span> spans = rules_->collectSpans(value, false);
  if (spans.empty()) {
    res.body = std::string(value);
    return res;
  }
  std::stable_sort(spans.begin(), spans.end(), spanBefore);
  std::vector<Span> kept = resolveOverlaps(spans);
  std::lock_guard lock(mu_);
  StringSet reported;
  size_t at = 0;
  for (const auto& sp : kept) {
    std::string real = sp.merged ? std::string(value.substr(sp.s, sp.len())) : *sp.value;
    static const Generator key = pseudoKey;
    const std::string* rep = sp.merged ? &assignLocked(real, key) : sp.rep;
    if (reported.insert(real).second) res.hits.push_back({real, *rep, kindName(Kind::list)});
    wrote(*rep, real);
    res.body.append(value.substr(at, sp.s - at));
    res.body.append(escapeTimes(*rep, sp.level));
    at = sp.e;
    ++res.count;
  }
  res.body.append(value.substr(at));
  return res;
}

std::vector<Span> Redactor::resolveOverlaps(std::vector<Span> spans) {
  std::stable_sort(spans.begin(), spans.end(), spanBefore);
  std::vector<Span> out;
  out.reserve(spans.size());
  for (size_t i = 0; i < spans.size();) {
    size_t end = spans[i].e;
    uint8_t level = spans[i].level;
    size_t j = i + 1;
    for (; j < spans.size() && spans[j].s < end; ++j) {
      end = std::max(end, spans[j].e);
      level = std::max(level, spans[j].level);
    }
    // The longest span at the group's start comes first: it wins when it covers the group.
    if (spans[i].e == end) {
      out.push_back(spans[i]);
    } else {
      Span m;
      m.s = spans[i].s;
      m.e = end;
      m.kind = Kind::key;
      m.level = level;
      m.merged = true;
      out.push_back(m);
    }
    i = j;
  }
  return out;
}

const std::string* Redactor::lookup(std::string_view value) const {
  // A value is in one map at most (a registered value never gets a stand-in of its own);
  // detected values repeat, so their map is searched first.
  if (auto it = autoReplBy_.find(value); it != autoReplBy_.end()) return &it->second;
  if (auto it = rules_->replBy().find(value); it != rules_->replBy().end()) return &it->second;
  return nullptr;
}

bool Redactor::taken(std::string_view candidate) const {
  // A registered real value is never used as a stand-in either: it would go out in the clear.
  return rules_->taken(candidate) || autoPairs_.count(candidate);
}

std::string Redactor::ensureAutoReplace(const std::string& value, const Generator& gen) {
  std::lock_guard lock(mu_);
  return assignLocked(value, gen);
}

const std::string& Redactor::assignLocked(const std::string& value, const Generator& gen, Range range) {
  if (const std::string* rep = lookup(value)) return *rep;
  const uint8_t bit = uint8_t(1u << unsigned(range));
  auto record = [&](std::string candidate) -> const std::string& {
    auto [it, fresh] = autoReplBy_.emplace(value, std::move(candidate));
    autoPairs_.emplace(it->second, value);
    return it->second;
  };
  // The generator first, with a retry counter when its stand-in already means another
  // value. A small range (254 IPv4 stand-ins) can be used up within one request: after a
  // bounded number of tries the value gets an MD5-based stand-in with a counter, which
  // differs for every counter and so ends the search.
  const int tries = range != Range::none && (exhausted_ & bit) ? 1 : kMaxGeneratorTries;
  for (int n = 0; n < tries; ++n) {
    std::string candidate = gen(n == 0 ? value : value + "~" + std::to_string(n));
    if (!candidate.empty() && candidate.find(value) == std::string::npos && !taken(candidate))
      return record(std::move(candidate));
  }
  if (range != Range::none) exhausted_ |= bit;
  std::string base = md5HexStr(value) + "-";
  for (int n = 1;; ++n) {
    std::string candidate = base + std::to_string(n);
    if (candidate != value && !taken(candidate)) return record(std::move(candidate));
  }
}

void Redactor::wrote(const std::string& standIn, std::string_view real) {
  // A stand-in that several registered values share is not restored: it is ambiguous.
  if (rules_->taken(standIn) && !rules_->pairs().count(standIn)) return;
  written_.emplace(standIn, std::string(real));
}

PairMap Redactor::restorationMap() const {
  std::lock_guard lock(mu_);
  if (reset_) return {};
  PairMap out = written_;
  if (continues_) out.insert(rules_->pairs().begin(), rules_->pairs().end());
  return out;
}

void Redactor::Reset() {
  std::lock_guard lock(mu_);
  written_.clear();
  autoPairs_.clear();
  reset_ = true;
}

// ---- automatic detection ----

void Redactor::collectAutoSpans(std::string_view text, const BodyLayout* layout, std::vector<Span>& spans,
                                int& newAuto) {
  const AutoOptions& on = *rules_->autoOptions();
  const Patterns& re = patterns();
  static const Generator ipv4 = pseudoIPv4, ipv6 = pseudoIPv6, email = pseudoEmail, phone = pseudoPhone,
                         mac = pseudoMAC, key = pseudoKey;
  struct Detector {
    bool on;
    const Pattern& pattern;
    Kind kind;
    const Generator& gen;
    Range range;
  };
  // In this order: when two values collide, the one found first keeps the plain stand-in.
  const Detector detectors[] = {
      {on.IPv4, re.ipv4, Kind::ipv4, ipv4, Range::ipv4},      {on.IPv6, re.ipv6, Kind::ipv6, ipv6, Range::ipv6},
      {on.Email, re.email, Kind::email, email, Range::email},  {on.Phone, re.phone, Kind::phone, phone, Range::phone},
      {on.MAC, re.mac, Kind::mac, mac, Range::mac},            {on.Key, re.keyPrefixed, Kind::key, key, Range::none},
      {on.Key, re.keyGeneric, Kind::key, key, Range::none},
  };

  const bool json = layout && layout->json;
  std::vector<Token> tokens = tokenize(text);
  if (json) {
    // Only the tokens inside what masking may rewrite (a token never crosses a quote).
    const auto& regions = layout->regions;
    size_t r = 0;
    std::erase_if(tokens, [&](const Token& t) {
      while (r < regions.size() && regions[r].e <= t.s) ++r;
      return !(r < regions.size() && regions[r].b <= t.s && t.e <= regions[r].e);
    });
  }
  for (const auto& d : detectors)
    if (d.on)
      eachMatch(d.pattern, text, tokens,
                [&](size_t s, size_t e) { addAutoSpan(text, s, e, json, d.kind, d.gen, d.range, spans, newAuto); });
  if (!on.HostPort) return;
  auto hostPort = [&](size_t s, size_t e) {
    std::string_view m = text.substr(s, e - s);
    size_t colon = m.rfind(':');
    std::string_view host = m.substr(0, colon), port = m.substr(colon + 1);
    registerBareHost(host);
    if (cutsEscape(text, s, e, json)) return;
    const std::string* rep = lookup(m);
    if (!rep) {
      // The pair's stand-in is the host's stand-in with the port, so a reply that names
      // the host alone or with the port is restored alike. Retries keep that shape.
      const std::string* hostRep = lookup(host);
      Generator gen = [hostRep, port, m](std::string_view in) {
        if (in == m && hostRep) return *hostRep + ":" + std::string(port);
        return pseudoHostPort(in);
      };
      Range range = host.find(':') != std::string_view::npos ? Range::ipv6 : numericHost(host) ? Range::ipv4 : Range::host;
      rep = &assignLocked(std::string(m), gen, range);
      ++newAuto;
    }
    spans.push_back({s, e, nullptr, rep, Kind::hostPort});
  };
  eachMatch(re.hostPortIPv4, text, tokens, hostPort);
  eachMatch(re.hostPortName, text, tokens, hostPort);
}

void Redactor::addAutoSpan(std::string_view text, size_t s, size_t e, bool json, Kind kind, const Generator& gen, Range range,
                           std::vector<Span>& spans, int& newAuto) {
  if (cutsEscape(text, s, e, json)) return;
  std::string_view value = text.substr(s, e - s);
  const std::string* rep = lookup(value);
  if (!rep) {
    rep = &assignLocked(std::string(value), gen, range);
    ++newAuto;
  }
  spans.push_back({s, e, nullptr, rep, kind});
}

void Redactor::registerBareHost(std::string_view host) {
  static const Generator ipv4 = pseudoIPv4, ipv6 = pseudoIPv6, name = pseudoHost;
  if (lookup(host)) return;
  if (host.find(':') != std::string_view::npos)
    assignLocked(std::string(host), ipv6, Range::ipv6);
  else if (host.find('.') != std::string_view::npos)
    numericHost(host) ? assignLocked(std::string(host), ipv4, Range::ipv4) : assignLocked(std::string(host), name, Range::host);
}

}  // namespace corvane::privacy
