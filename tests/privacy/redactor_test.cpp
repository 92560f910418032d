#include "privacy/redactor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "common/crypto.h"
#include "common/strings.h"
#include "privacy/json_forms.h"
#include "privacy/pseudonym.h"

namespace corvane::privacy {
namespace {

std::unique_ptr<Redactor> make(std::vector<Pair> pairs, std::optional<AutoOptions> a = std::nullopt) {
  auto r = Redactor::New(Options{std::move(pairs), a});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r.value()) : nullptr;
}

// Replacements that collide never stop masking: every value is still masked, a stand-in
// that would send a real value is replaced by the value's MD5, and a stand-in that several
// values share is not restored. The collisions name the values.
TEST(RulesNew, CollisionsStillMaskEveryValue) {
  struct Case {
    const char* label;
    std::vector<Pair> pairs;
    const char* text;
    std::vector<std::string> named;  // values of the one collision; empty: none
    std::vector<std::string> restored;  // stand-ins the answer's filter restores
  } cases[] = {
      {"blank value ignored, blank replacement is the MD5", {{"  ", "x"}, {"vv", " "}, {" v1 ", " r1 "}}, "vv v1", {},
       {common::md5Hex("vv"), "r1"}},
      {"replacement equal to its value", {{"same", " same "}}, "same", {"same"}, {common::md5Hex("same")}},
      {"replacement holding its value", {{"pin", "pin-x"}}, "pin", {"pin"}, {common::md5Hex("pin")}},
      {"repeated with the same replacement", {{"vv", "r"}, {"vv", "r"}}, "vv", {}, {"r"}},
      {"repeated with another replacement: the first", {{"vv", "r"}, {"vv", "r2"}}, "vv", {"vv"}, {"r"}},
      {"one replacement for two values", {{"v1", "rr"}, {"v2", "rr"}}, "v1 v2", {"v1", "v2"}, {}},
      {"replacement equal to another registered value", {{"aa", "bb"}, {"bb", "cc"}}, "aa bb", {"aa", "bb"},
       {common::md5Hex("aa"), "cc"}},
  };
  for (const auto& c : cases) {
    auto rules = Rules::New(Options{c.pairs, std::nullopt});
    ASSERT_TRUE(rules.ok()) << c.label;
    std::vector<std::string> named;
    if (!rules.value()->collisions().empty()) named = rules.value()->collisions()[0].values;
    EXPECT_EQ(named, c.named) << c.label;
    EXPECT_LE(rules.value()->collisions().size(), 1u) << c.label;
    Redactor r(rules.value());
    auto res = r.Redact(c.text);
    for (const auto& p : c.pairs) {
      std::string v = common::trimSpace(p.Value);
      if (!v.empty()) EXPECT_EQ(res.body.find(v), std::string::npos) << c.label << ": " << v << " in " << res.body;
    }
    std::vector<std::string> restored;
    for (const auto& [standIn, real] : r.restorationMap()) restored.push_back(standIn);
    std::sort(restored.begin(), restored.end());
    std::vector<std::string> want = c.restored;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(restored, want) << c.label;
  }
  // Rules that truly cannot be built fail with the reason.
  auto huge = Rules::New(Options{{{std::string(Rules::kMaxValueBytes + 1, 'x'), "r"}}, std::nullopt});
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().message.find("超过上限"), std::string::npos);
}

TEST(Redact, RegisteredValues) {
  struct Case {
    const char* label;
    std::vector<Pair> pairs;
    const char* in;
    const char* out;
    int count;
  } cases[] = {
      {"an address only as a whole number", {{"10.1.2.3", "192.0.2.1"}}, "10.1.2.30 110.1.2.3 10.1.2.3.4 v10.1.2.3:22",
       "10.1.2.30 110.1.2.3 10.1.2.3.4 v192.0.2.1:22", 1},
      {"host names in any letter case", {{"db-main.corp-internal.net", "host-x1"}},
       "DB-MAIN.corp-internal.net db-main.CORP-internal.net", "host-x1 host-x1", 2},
      {"e-mail addresses in any letter case", {{"Zhang.Wei@Corp-Mail.cn", "mail-x1"}}, "zhang.wei@corp-mail.CN",
       "mail-x1", 1},
      {"passwords only as written", {{"HunTer2", "pw-x1"}}, "hunter2 HunTer2", "hunter2 pw-x1", 1},
      {"longest value wins", {{"abc", "R1"}, {"abcdef", "R2"}}, "abcdef abc", "R2 R1", 2},
      {"escaped by one backslash", {{"n", "N"}}, R"(a\nb)", R"(a\nb)", 0},
      {"after an escaped backslash", {{"n", "N"}}, R"(a\\nb)", R"(a\\Nb)", 1},
      {"three times", {{"pw", "X"}}, "pw pw pw", "X X X", 3},
      {"empty body", {{"a", "b"}}, "", "", 0},
  };
  for (const auto& c : cases) {
    auto res = make(c.pairs)->Redact(c.in);
    EXPECT_EQ(res.body, c.out) << c.label;
    EXPECT_EQ(res.count, c.count) << c.label;
  }
  auto res = make({{"pw", "X"}})->Redact("pw pw pw");
  EXPECT_EQ(res.hits, (std::vector<Hit>{{"pw", "X", "list"}}));
  auto ci = make({{"db.corp.net", "h1"}})->Redact("DB.CORP.NET");
  EXPECT_EQ(ci.hits, (std::vector<Hit>{{"db.corp.net", "h1", "list"}})) << "hits name the value as registered";
}

// Overlapping matches: no character of either may leave. Where one covers the others it
// is taken; otherwise their union goes out as one stand-in (the MD5 of the union), which
// the answer restores to the whole text.
TEST(Redact, OverlappingMatchesAreMaskedWhole) {
  struct Case {
    const char* label;
    std::vector<Pair> pairs;
    std::optional<AutoOptions> detect;
    const char* in;
    const char* union_;  // the text replaced as one; empty: no union
  } cases[] = {
      {"registered value running into a phone number", {{"Zk-pin-13", "pin-x1"}}, AutoOptions{.Phone = true},
       "code Zk-pin-13912345678 ok", "Zk-pin-13912345678"},
      {"phone number running into a registered value", {{"5678-vault", "vault-x1"}}, AutoOptions{.Phone = true},
       "code 13912345678-vault ok", "13912345678-vault"},
      {"two registered values", {{"abcd", "X1"}, {"cdef", "Y1"}}, std::nullopt, "abcdef", "abcdef"},
      {"one value overlapping itself", {{"aa", "B1"}}, std::nullopt, "aaa", "aaa"},
      {"a user name before an address with a long port", {{"pw", "secret-rep"}},
       AutoOptions{true, true, true, true, true, true, true}, "postgres://admin:pw@10.1.2.3:54321/db",
       "pw@10.1.2.3:54321"},
  };
  for (const auto& c : cases) {
    auto r = make(c.pairs, c.detect);
    auto res = r->Redact(c.in);
    std::string want = c.in;
    want.replace(want.find(c.union_), std::strlen(c.union_), pseudoKey(c.union_));
    EXPECT_EQ(res.body, want) << c.label;
    auto map = r->restorationMap();
    EXPECT_EQ(map[pseudoKey(c.union_)], c.union_) << c.label;
  }
}

TEST(Redact, NothingToDo) {
  auto none = make({});
  EXPECT_FALSE(none->Enabled());
  auto res = none->Redact("10.0.0.5 secret");
  EXPECT_EQ(res.body, "10.0.0.5 secret");
  EXPECT_EQ(res.count, 0);
  EXPECT_TRUE(res.hits.empty());
  EXPECT_FALSE(make({}, AutoOptions{})->Enabled()) << "detection on with every family off";
  EXPECT_TRUE(make({}, AutoOptions{.Phone = true})->Enabled());
  EXPECT_TRUE(make({{"a", "b"}})->Enabled());
}

// Python's json.dumps writes non-ASCII as \uXXXX; PHP also writes "/" as "\/". The value
// must not slip through in those forms.
TEST(Redact, RegisteredValueInItsJsonForms) {
  auto r = make({{"天穹项目", "proj-x1"}, {"https://10.0.0.5/admin", "site-x2"}, {R"(pa"ss)", "pw-x3"}});
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"c":"天穹项目"})", R"({"c":"proj-x1"})"},
      {R"({"c":"\u5929\u7a79\u9879\u76ee"})", R"({"c":"proj-x1"})"},
      {R"({"c":"\u5929\u7A79\u9879\u76EE"})", R"({"c":"proj-x1"})"},
      {R"({"c":"https:\/\/10.0.0.5\/admin"})", R"({"c":"site-x2"})"},
      {R"({"c":"pa\"ss"})", R"({"c":"pw-x3"})"},
      {R"({"c":"\\u5929\u7a79\u9879\u76ee"})", R"({"c":"\\u5929\u7a79\u9879\u76ee"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(r->Redact(c.in).body, c.out) << c.in;
  auto hits = r->Redact(R"(\u5929\u7a79\u9879\u76ee)").hits;
  EXPECT_EQ(hits, (std::vector<Hit>{{"天穹项目", "proj-x1", "list"}})) << "hits name the real value";
}

TEST(ResolveOverlaps, Rules) {
  auto sp = [](size_t s, size_t e) { return Span{s, e, nullptr, nullptr, Kind::list}; };
  auto ranges = [](const std::vector<Span>& v) {
    std::string out;
    for (const auto& s : v) out += (s.merged ? "u[" : "[") + std::to_string(s.s) + "," + std::to_string(s.e) + ")";
    return out;
  };
  struct Case {
    std::vector<Span> in;
    const char* out;
  } cases[] = {
      {{sp(5, 8), sp(0, 3)}, "[0,3)[5,8)"},
      {{sp(0, 3), sp(0, 6)}, "[0,6)"},
      {{sp(0, 4), sp(1, 4)}, "[0,4)"},
      {{sp(0, 4), sp(2, 6)}, "u[0,6)"},
      {{sp(0, 2), sp(0, 10), sp(9, 20)}, "u[0,20)"},
      {{sp(0, 2), sp(0, 11), sp(3, 17)}, "u[0,17)"},
      {{sp(0, 10), sp(2, 4), sp(6, 8), sp(12, 14)}, "[0,10)[12,14)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ranges(Redactor::resolveOverlaps(c.in)), c.out) << ranges(c.in);
}

TEST(EnsureAutoReplace, StableUniqueAndBounded) {
  auto r = make({{"10.9.9.9", pseudoIPv4("10.0.0.1")}});
  // A stand-in already used by a registered pair is not given to another value.
  std::string a = r->ensureAutoReplace("10.0.0.1", pseudoIPv4);
  EXPECT_NE(a, pseudoIPv4("10.0.0.1"));
  EXPECT_EQ(a, pseudoIPv4("10.0.0.1~1")) << "the retry hashes the value with a counter";
  EXPECT_EQ(r->ensureAutoReplace("10.0.0.1", pseudoIPv4), a) << "same value, same stand-in";
  EXPECT_EQ(r->ensureAutoReplace("10.9.9.9", pseudoIPv4), pseudoIPv4("10.0.0.1")) << "registered wins";

  // More addresses than the range holds: every one still gets its own stand-in.
  std::set<std::string> seen;
  for (int i = 0; i < 600; ++i) {
    std::string v = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    std::string rep = r->ensureAutoReplace(v, pseudoIPv4);
    EXPECT_EQ(rep.find(v), std::string::npos);
    EXPECT_TRUE(seen.insert(rep).second) << rep;
  }
}

// The answer restores only what this request's masking wrote: not registered values it
// never mentioned, not detected values it found in a protocol field. A request that
// continues state stored upstream restores every registered stand-in as well.
TEST(Redact, RestorationMapHoldsWhatWasWritten) {
  Options opts{{{"10.1.2.3", "192.0.2.1"}, {"172.16.0.100", "192.0.2.10"}, {"pw-main", "pw-x1"}}, AutoOptions{.IPv4 = true}};
  auto rules = Rules::New(opts).value();
  Redactor r(rules);
  r.Redact(R"({"model":"m","messages":[{"role":"user","content":"ping 10.1.2.3 and 10.9.9.9"}]})");
  auto map = r.restorationMap();
  EXPECT_EQ(map, (PairMap{{"192.0.2.1", "10.1.2.3"}, {pseudoIPv4("10.9.9.9"), "10.9.9.9"}}));
  r.Reset();
  EXPECT_TRUE(r.restorationMap().empty());

  Redactor cont(rules);
  cont.Redact(R"({"model":"m","previous_response_id":"resp_1","input":"again"})");
  EXPECT_EQ(cont.restorationMap(),
            (PairMap{{"192.0.2.1", "10.1.2.3"}, {"192.0.2.10", "172.16.0.100"}, {"pw-x1", "pw-main"}}));
}

// The one-pass search gives what searching each value on its own would.
TEST(Redact, MatchesTheSearchOfEachValue) {
  std::mt19937 rng(7);
  auto word = [&](size_t n, const char* alphabet) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % 4];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<Pair> pairs;
    std::set<std::string> values;
    for (int i = 0; i < 1 + int(rng() % 8); ++i) {
      // Values without characters that JSON escapes, which are searched in more forms.
      std::string v = word(1 + rng() % 4, "abca");
      if (values.insert(v).second) pairs.push_back({v, "<" + std::to_string(i) + ">"});
    }
    std::string text = word(rng() % 40, "ab\\c");
    // Reference: every occurrence of every value, as separate spans.
    std::vector<Span> naive;
    std::vector<std::string> reps;
    reps.reserve(pairs.size());
    for (const auto& p : pairs) reps.push_back(p.Replace);
    for (size_t k = 0; k < pairs.size(); ++k)
      for (size_t p = text.find(pairs[k].Value); p != std::string::npos; p = text.find(pairs[k].Value, p + 1)) {
        size_t run = 0;
        while (run < p && text[p - 1 - run] == '\\') ++run;
        if (run % 2 == 0) naive.push_back({p, p + pairs[k].Value.size(), nullptr, &reps[k], Kind::list});
      }
    std::string want;
    size_t at = 0;
    for (const auto& s : Redactor::resolveOverlaps(naive)) {
      want += text.substr(at, s.s - at) + (s.merged ? pseudoKey(text.substr(s.s, s.len())) : *s.rep);
      at = s.e;
    }
    want += text.substr(at);
    if (pairs.empty()) continue;
    EXPECT_EQ(make(pairs)->Redact(text).body, want) << text;
  }
}

TEST(JsonForms, Variants) {
  EXPECT_TRUE(jsonForms("plain-ascii.1").empty());
  EXPECT_EQ(jsonForms("a/b"), (std::vector<std::string>{R"(a\/b)"}));
  EXPECT_EQ(jsonForms("é"), (std::vector<std::string>{R"(\u00e9)", R"(\u00E9)"}));
  EXPECT_EQ(jsonForms("😀"), (std::vector<std::string>{R"(\ud83d\ude00)", R"(\uD83D\uDE00)"}));
  EXPECT_EQ(jsonEscape("a\"b\\c\n\x01"), R"(a\"b\\c\n\u0001)");
  EXPECT_EQ(jsonForms("x<y"), (std::vector<std::string>{R"(x\u003cy)"}));
}

}  // namespace
}  // namespace corvane::privacy
