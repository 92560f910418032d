#include "privacy/redactor.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "privacy/json_forms.h"
#include "privacy/pseudonym.h"

namespace corvane::privacy {
namespace {

std::unique_ptr<Redactor> make(std::vector<Pair> pairs, std::optional<AutoOptions> a = std::nullopt) {
  auto r = Redactor::New(Options{std::move(pairs), a});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r.value()) : nullptr;
}

TEST(RedactorNew, ChecksPairs) {
  struct Case {
    const char* label;
    std::vector<Pair> pairs;
    const char* err;  // empty: accepted
  } cases[] = {
      {"blank value or replacement ignored", {{"  ", "x"}, {"v", " "}, {" v ", " r "}}, ""},
      {"replacement equals value", {{"same", " same "}}, "替换值不能与真实值相同"},
      {"repeated with the same replacement", {{"v", "r"}, {"v", "r"}}, ""},
      {"repeated with another replacement", {{"v", "r"}, {"v", "r2"}}, "真实值重复登记且替换值不同"},
      {"one replacement for two values", {{"v1", "r"}, {"v2", "r"}}, "替换值冲突:r 已用于其他真实值"},
      {"first error ends construction", {{"a", "a"}, {"v1", "r"}, {"v2", "r"}}, "替换值不能与真实值相同"},
  };
  for (const auto& c : cases) {
    auto r = Redactor::New(Options{c.pairs, std::nullopt});
    EXPECT_EQ(r.ok() ? "" : r.error().message, c.err) << c.label;
  }
  auto r = make({{"  ", "x"}, {" v ", " r "}});
  EXPECT_EQ(r->Redact("a v b").body, "a r b");
}

TEST(Redact, RegisteredValues) {
  struct Case {
    const char* label;
    std::vector<Pair> pairs;
    const char* in;
    const char* out;
    int count;
  } cases[] = {
      {"plain substring", {{"10.1.2.3", "192.0.2.1"}}, "10.1.2.30", "192.0.2.10", 1},
      {"longest value wins", {{"abc", "R1"}, {"abcdef", "R2"}}, "abcdef abc", "R2 R1", 2},
      {"escaped by one backslash", {{"n", "N"}}, R"(a\nb)", R"(a\nb)", 0},
      {"after an escaped backslash", {{"n", "N"}}, R"(a\\nb)", R"(a\\Nb)", 1},
      {"three times", {{"pw", "X"}}, "pw pw pw", "X X X", 3},
      {"overlapping occurrences of one value", {{"aa", "B"}}, "aaa", "Ba", 1},
      {"equal length: the earlier wins", {{"abc", "X"}, {"bcd", "Y"}}, "abcd", "Xd", 1},
      {"longer and later replaces", {{"abc", "X"}, {"bcdef", "Y"}}, "abcdef", "aY", 1},
      {"empty body", {{"a", "b"}}, "", "", 0},
  };
  for (const auto& c : cases) {
    auto res = make(c.pairs)->Redact(c.in);
    EXPECT_EQ(res.body, c.out) << c.label;
    EXPECT_EQ(res.count, c.count) << c.label;
  }
  auto res = make({{"pw", "X"}})->Redact("pw pw pw");
  EXPECT_EQ(res.hits, (std::vector<Hit>{{"pw", "X", "list"}}));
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
    for (const auto& s : v) out += "[" + std::to_string(s.s) + "," + std::to_string(s.e) + ")";
    return out;
  };
  struct Case {
    std::vector<Span> in;
    const char* out;
  } cases[] = {
      {{sp(5, 8), sp(0, 3)}, "[0,3)[5,8)"},
      {{sp(0, 3), sp(0, 6)}, "[0,6)"},
      {{sp(0, 4), sp(2, 6)}, "[0,4)"},
      {{sp(0, 4), sp(2, 7)}, "[2,7)"},
      {{sp(0, 4), sp(1, 4)}, "[0,4)"},
      // [0,2) loses to [0,10), which [9,20) displaces: [0,2) must not go out in the clear.
      {{sp(0, 2), sp(0, 10), sp(9, 20)}, "[0,2)[9,20)"},
      // A user name before an address with a long port: "pw@10.1.2.3:54321".
      {{sp(0, 2), sp(0, 11), sp(3, 17)}, "[0,2)[3,17)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ranges(Redactor::resolveOverlaps(c.in)), c.out) << ranges(c.in);
}

TEST(Redact, RegisteredValueNextToADisplacedDetection) {
  auto r = make({{"pw", "secret-rep"}}, AutoOptions{true, true, true, true, true, true, true});
  auto res = r->Redact("postgres://admin:pw@10.1.2.3:54321/db");
  EXPECT_EQ(res.body.find(":pw@"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("secret-rep@" + pseudoIPv4("10.1.2.3") + ":54321"), std::string::npos) << res.body;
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
  auto map = r->restorationMap();
  EXPECT_EQ(map.size(), 602u);
  r->Reset();
  EXPECT_TRUE(r->restorationMap().empty());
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
      want += text.substr(at, s.s - at) + *s.rep;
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
