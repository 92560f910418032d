#include "privacy/redactor.h"

#include <re2/re2.h>

#include <algorithm>
#include <unordered_set>

#include "common/strings.h"
#include "privacy/detect.h"
#include "privacy/json_forms.h"
#include "privacy/pseudonym.h"

namespace corvane::privacy {

namespace {

// An occurrence right after an odd run of backslashes follows a JSON escape character
// (the "n" of "\n", the "u" of "\u0041"): it is not the value.
bool escapedAt(std::string_view text, size_t p) {
  size_t run = 0;
  while (run < p && text[p - 1 - run] == '\\') ++run;
  return run % 2 == 1;
}

// Spans by start, the longer first at the same start; equal ones keep their order.
bool spanBefore(const Span& a, const Span& b) { return a.s < b.s || (a.s == b.s && a.len() > b.len()); }

// The overlap rule applied once over sorted spans: returns the indexes kept.
std::vector<size_t> greedy(const std::vector<Span>& sorted, const std::vector<size_t>& order) {
  std::vector<size_t> kept;
  for (size_t i : order) {
    const Span& cur = sorted[i];
    if (kept.empty()) {
      kept.push_back(i);
      continue;
    }
    const Span& last = sorted[kept.back()];
    if (cur.s < last.e) {
      if (cur.len() > last.len() && cur.e > last.e) kept.back() = i;
    } else {
      kept.push_back(i);
    }
  }
  return kept;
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

// ---- Rules ----

common::Result<std::shared_ptr<const Rules>> Rules::New(const Options& opts) {
  auto r = std::make_shared<Rules>();
  for (const auto& p : opts.Pairs) {
    std::string value = common::trimSpace(p.Value);
    std::string rep = common::trimSpace(p.Replace);
    if (value.empty() || rep.empty()) continue;
    if (value == rep) return common::Error{"替换值不能与真实值相同"};
    if (auto seen = r->replBy_.find(value); seen != r->replBy_.end()) {
      if (seen->second != rep) return common::Error{"真实值重复登记且替换值不同"};
      continue;
    }
    if (r->pairs_.count(rep)) return common::Error{"替换值冲突:" + rep + " 已用于其他真实值"};
    r->replBy_.emplace(value, rep);
    r->pairs_.emplace(rep, value);
    r->values_.push_back(value);
  }
  std::stable_sort(r->values_.begin(), r->values_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  r->auto_ = opts.Auto;

  // Each value is searched as it is and as JSON encoders may write it; a form that is
  // also another value's raw form belongs to that value.
  std::vector<std::string> texts;
  std::unordered_set<std::string> seenForms;
  for (const auto& v : r->values_) {
    auto it = r->replBy_.find(v);
    seenForms.insert(v);
    texts.push_back(v);
    r->forms_.push_back({&it->first, &it->second, v.size()});
  }
  std::vector<std::pair<size_t, std::string>> escaped;  // (index of the value's raw form, form)
  for (size_t i = 0; i < r->values_.size(); ++i)
    for (auto& f : jsonForms(r->values_[i]))
      if (seenForms.insert(f).second) escaped.emplace_back(i, std::move(f));
  r->escapedReps_.reserve(escaped.size());
  for (auto& [i, f] : escaped) {
    const Form raw = r->forms_[i];
    r->escapedReps_.push_back(jsonEscape(*raw.rep));
    texts.push_back(std::move(f));
  }
  for (size_t k = 0; k < escaped.size(); ++k) {
    const Form raw = r->forms_[escaped[k].first];
    const std::string* rep = r->escapedReps_[k] == *raw.rep ? raw.rep : &r->escapedReps_[k];
    r->forms_.push_back({raw.value, rep, texts[r->values_.size() + k].size()});
  }
  r->matcher_ = ValueMatcher(texts);
  return std::shared_ptr<const Rules>(std::move(r));
}

std::vector<Span> Rules::collectSpans(std::string_view text) const {
  std::vector<Span> spans;
  matcher_.scan(text, [&](size_t p, size_t form) {
    if (p > 0 && escapedAt(text, p)) return;
    const Form& f = forms_[form];
    spans.push_back({p, p + f.len, f.value, f.rep, Kind::list});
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

Redactor::Result Redactor::Redact(std::string_view body) {
  Result res;
  if (body.empty() || !Enabled()) {
    res.body = std::string(body);
    return res;
  }
  auto kept = plan(body, &res.newAuto);
  if (kept.empty()) {
    res.body = std::string(body);
    return res;
  }
  std::unordered_set<std::string_view> reported;
  size_t outSize = body.size();
  for (const auto& sp : kept) {
    std::string_view value = sp.value ? std::string_view(*sp.value) : body.substr(sp.s, sp.len());
    if (!value.empty() && reported.insert(value).second)
      res.hits.push_back({std::string(value), *sp.rep, kindName(sp.kind)});
    outSize = outSize - sp.len() + sp.rep->size();
  }
  res.body.reserve(outSize);
  size_t at = 0;
  for (const auto& sp : kept) {
    res.body.append(body.substr(at, sp.s - at));
    res.body.append(*sp.rep);
    at = sp.e;
  }
  res.body.append(body.substr(at));
  res.count = int(kept.size());
  return res;
}

std::vector<Span> Redactor::plan(std::string_view text, int* newAuto) {
  int added = 0;
  std::vector<Span> spans = rules_->collectSpans(text);
  if (rules_->autoOptions() && rules_->autoOptions()->anyOn()) collectAutoSpans(text, spans, added);
  if (newAuto) *newAuto = added;
  if (spans.empty()) return spans;
  return resolveOverlaps(std::move(spans));
}

std::vector<Span> Redactor::resolveOverlaps(std::vector<Span> spans) {
  std::stable_sort(spans.begin(), spans.end(), spanBefore);
  std::vector<size_t> all(spans.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::vector<size_t> kept = greedy(spans, all);

  // A span can lose to one that a longer span displaces later, and then overlaps nothing
  // that is replaced: it would go out as it is. Such spans settle among themselves and
  // join, until none is left over.
  for (;;) {
    std::vector<size_t> rest;
    size_t k = 0;
    for (size_t i : all) {
      const Span& cur = spans[i];
      while (k < kept.size() && spans[kept[k]].e <= cur.s) ++k;
      bool overlaps = false;
      for (size_t j = k; j < kept.size() && spans[kept[j]].s < cur.e; ++j)
        if (spans[kept[j]].e > cur.s) {
          overlaps = true;
          break;
        }
      if (!overlaps) rest.push_back(i);
    }
    if (rest.empty()) break;
    std::vector<size_t> extra = greedy(spans, rest);
    std::vector<size_t> merged;
    merged.reserve(kept.size() + extra.size());
    std::merge(kept.begin(), kept.end(), extra.begin(), extra.end(), std::back_inserter(merged),
               [&](size_t a, size_t b) { return spans[a].s < spans[b].s; });
    kept = std::move(merged);
    all = std::move(rest);
  }

  std::vector<Span> out;
  out.reserve(kept.size());
  for (size_t i : kept) out.push_back(spans[i]);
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
  return rules_->pairs().count(candidate) || autoPairs_.count(candidate) || rules_->replBy().count(candidate);
}

std::string Redactor::ensureAutoReplace(const std::string& value, const Generator& gen) {
  std::lock_guard lock(mu_);
  return assignLocked(value, gen);
}

const std::string& Redactor::assignLocked(const std::string& value, const Generator& gen) {
  if (const std::string* rep = lookup(value)) return *rep;
  auto record = [&](std::string candidate) -> const std::string& {
    auto [it, fresh] = autoReplBy_.emplace(value, std::move(candidate));
    autoPairs_.emplace(it->second, value);
    return it->second;
  };
  // The generator first, with a retry counter when its stand-in already means another
  // value. A small range (254 IPv4 stand-ins) can be used up within one request: after a
  // bounded number of tries the value gets an MD5-based stand-in with a counter, which
  // differs for every counter and so ends the search.
  for (int n = 0; n < kMaxGeneratorTries; ++n) {
    std::string candidate = gen(n == 0 ? value : value + "~" + std::to_string(n));
    if (!candidate.empty() && candidate.find(value) == std::string::npos && !taken(candidate))
      return record(std::move(candidate));
  }
  std::string base = md5HexStr(value) + "-";
  for (int n = 1;; ++n) {
    std::string candidate = base + std::to_string(n);
    if (candidate != value && !taken(candidate)) return record(std::move(candidate));
  }
}

std::unordered_map<std::string, std::string> Redactor::restorationMap() const {
  std::lock_guard lock(mu_);
  if (reset_) return {};
  std::unordered_map<std::string, std::string> out(rules_->pairs().begin(), rules_->pairs().end());
  out.insert(autoPairs_.begin(), autoPairs_.end());
  return out;
}

void Redactor::Reset() {
  std::lock_guard lock(mu_);
  autoPairs_.clear();
  reset_ = true;
}

// ---- automatic detection ----

void Redactor::collectAutoSpans(std::string_view text, std::vector<Span>& spans, int& newAuto) {
  const AutoOptions& on = *rules_->autoOptions();
  const Patterns& re = patterns();
  static const Generator ipv4 = pseudoIPv4, ipv6 = pseudoIPv6, email = pseudoEmail, phone = pseudoPhone,
                         mac = pseudoMAC, key = pseudoKey;
  struct Detector {
    bool on;
    const Pattern& pattern;
    Kind kind;
    const Generator& gen;
  };
  // In this order: when two values collide, the one found first keeps the plain stand-in.
  const Detector detectors[] = {
      {on.IPv4, re.ipv4, Kind::ipv4, ipv4},      {on.IPv6, re.ipv6, Kind::ipv6, ipv6},
      {on.Email, re.email, Kind::email, email},  {on.Phone, re.phone, Kind::phone, phone},
      {on.MAC, re.mac, Kind::mac, mac},          {on.Key, re.keyPrefixed, Kind::key, key},
      {on.Key, re.keyGeneric, Kind::key, key},
  };

  const std::vector<Token> tokens = tokenize(text);
  std::lock_guard lock(mu_);
  for (const auto& d : detectors)
    if (d.on)
      eachMatch(d.pattern, text, tokens, [&](size_t s, size_t e) { addAutoSpan(text, s, e, d.kind, d.gen, spans, newAuto); });
  if (!on.HostPort) return;
  auto hostPort = [&](size_t s, size_t e) {
    std::string_view m = text.substr(s, e - s);
    size_t colon = m.rfind(':');
    std::string_view host = m.substr(0, colon), port = m.substr(colon + 1);
    registerBareHost(host);
    if (s > 0 && escapedAt(text, s)) return;
    const std::string* rep = lookup(m);
    if (!rep) {
      // The pair's stand-in is the host's stand-in with the port, so a reply that names
      // the host alone or with the port is restored alike. Retries keep that shape.
      const std::string* hostRep = lookup(host);
      Generator gen = [hostRep, port, m](std::string_view in) {
        if (in == m && hostRep) return *hostRep + ":" + std::string(port);
        return pseudoHostPort(in);
      };
      rep = &assignLocked(std::string(m), gen);
      ++newAuto;
    }
    spans.push_back({s, e, nullptr, rep, Kind::hostPort});
  };
  eachMatch(re.hostPortIPv4, text, tokens, hostPort);
  eachMatch(re.hostPortName, text, tokens, hostPort);
}

void Redactor::addAutoSpan(std::string_view text, size_t s, size_t e, Kind kind, const Generator& gen,
                           std::vector<Span>& spans, int& newAuto) {
  if (s > 0 && escapedAt(text, s)) return;
  std::string_view value = text.substr(s, e - s);
  const std::string* rep = lookup(value);
  if (!rep) {
    rep = &assignLocked(std::string(value), gen);
    ++newAuto;
  }
  spans.push_back({s, e, nullptr, rep, kind});
}

void Redactor::registerBareHost(std::string_view host) {
  static const Generator ipv4 = pseudoIPv4, ipv6 = pseudoIPv6, name = pseudoHost;
  if (lookup(host)) return;
  if (host.find(':') != std::string_view::npos)
    assignLocked(std::string(host), ipv6);
  else if (host.find('.') != std::string_view::npos)
    assignLocked(std::string(host), numericHost(host) ? ipv4 : name);
}

}  // namespace corvane::privacy
