#include "privacy/literal_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "privacy/pseudonym.h"
#include "privacy/redactor.h"

namespace corvane::privacy {
namespace {

// Feeds `text` cut at `cuts` (ascending offsets) and returns every piece released, the
// Flush result last.
std::vector<std::string> feed(Filter& f, std::string_view text, const std::vector<size_t>& cuts) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t c : cuts) {
    out.push_back(f.Write(text.substr(at, c - at)));
    at = c;
  }
  out.push_back(f.Write(text.substr(at)));
  out.push_back(f.Flush());
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

std::string restoreAt(const PairMap& pairs, std::string_view text, const std::vector<size_t>& cuts,
                      RestoreForm form = RestoreForm::text) {
  LiteralFilter f(pairs, form);
  return joined(feed(f, text, cuts));
}

bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool hexAddress(std::string_view k) {
  return k.find(':') != std::string_view::npos && std::all_of(k.begin(), k.end(), [](char c) { return hex(c) || c == ':'; });
}
// Whether the text before text[i] makes stand-in k part of a longer number or address.
bool continuedBefore(std::string_view k, std::string_view text, size_t i) {
  if (i == 0) return false;
  char c = text[i - 1];
  if (hexAddress(k)) return hex(c) || c == ':';
  return digit(k[0]) && (digit(c) || (c == '.' && i > 1 && digit(text[i - 2])));
}
bool continuedAfter(std::string_view k, std::string_view text, size_t e) {
  if (e >= text.size()) return false;
  char c = text[e];
  if (hexAddress(k)) return hex(c) || c == ':';
  return digit(k.back()) && (digit(c) || (c == '.' && e + 1 < text.size() && digit(text[e + 1])));
}

// The restoration written as plainly as possible: left to right, at each position the
// longest stand-in that is not part of a longer number or address; then the cut-off tail.
std::string reference(const PairMap& pairs, std::string_view text) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : pairs) keys.push_back(k);
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out;
  size_t lastEnd = 0;  // input offset after the last restored stand-in
  size_t i = 0;
  while (i < text.size()) {
    const std::string* hit = nullptr;
    for (const auto& k : keys)
      if (text.substr(i).starts_with(k) && !continuedBefore(k, text, i) && !continuedAfter(k, text, i + k.size())) {
        hit = &k;
        break;
      }
    if (hit) {
      out += pairs.at(*hit);
      i += hit->size();
      lastEnd = i;
    } else {
      out += text[i++];
    }
  }
  // A tail that is the beginning (8 bytes or more) of a longer stand-in ends with as much of
  // its real value.
  for (size_t n = std::min(text.size() - lastEnd, size_t(64)); n >= 8; --n) {
    size_t j = text.size() - n;
    const std::string* best = nullptr;
    for (const auto& k : keys)
      if (k.size() > n && k.starts_with(text.substr(j)) && (!best || k.size() > best->size())) best = &k;
    if (!best || continuedBefore(*best, text, j)) continue;
    std::string real = pairs.at(*best);
    size_t take = std::min(n, real.size());
    while (take > 0 && take < real.size() && (static_cast<unsigned char>(real[take]) & 0xC0) == 0x80) --take;
    out.resize(out.size() - n);
    out += real.substr(0, take);
    break;
  }
  return out;
}

const PairMap kOne = {{"203.0.113.94", "10.0.0.5"}};

TEST(LiteralFilter, RestoresAStandInCutAnywhere) {
  const std::string text = "ping 203.0.113.94, then ssh 203.0.113.94:22 (203.0.113.94)";
  const std::string want = "ping 10.0.0.5, then ssh 10.0.0.5:22 (10.0.0.5)";
  for (size_t a = 0; a <= text.size(); ++a)
    for (size_t b = a; b <= text.size(); b += 3) EXPECT_EQ(restoreAt(kOne, text, {a, b}), want) << a << "," << b;
}

TEST(LiteralFilter, HoldsOnlyWhatCouldBeginAStandIn) {
  struct Case {
    const char* label;
    const char* first;
    const char* released;  // by the first Write
    const char* second;
    const char* releasedAfter;  // by the second Write
  } cases[] = {
      {"plain text goes out at once", "hello world ", "hello world ", "again", "again"},
      {"a beginning is held", "see 203.0", "see ", ".113.94 ok", "10.0.0.5 ok"},
      {"a beginning that turns out not to be one", "see 203.0", "see ", ".7 ok", "203.0.7 ok"},
      {"letters before do not stop one", "abc203.0", "abc", ".113.94 ", "10.0.0.5 "},
      {"a digit before does", "v1203.0", "v1", ".113.94 ", "203.0.113.94 "},
      {"a whole stand-in at the end waits for the next byte", "at 203.0.113.94", "at ", " now", "10.0.0.5 now"},
      {"and stays when a digit follows", "at 203.0.113.94", "at ", "5 x", "203.0.113.945 x"},
      {"but not when a letter follows", "at 203.0.113.94", "at ", "s x", "10.0.0.5s x"},
      {"a dot after it waits for one more byte", "at 203.0.113.94.", "at ", "7", "203.0.113.94.7"},
  };
  for (const auto& c : cases) {
    LiteralFilter f(kOne, RestoreForm::text);
    EXPECT_EQ(f.Write(c.first), c.released) << c.label;
    EXPECT_EQ(f.Write(c.second), c.releasedAfter) << c.label;
    EXPECT_EQ(f.Flush(), "") << c.label;
  }
  LiteralFilter f(kOne, RestoreForm::text);
  EXPECT_EQ(f.Write("done: 203.0.113.94"), "done: ");
  EXPECT_EQ(f.Flush(), "10.0.0.5");
}

// Letters and "_" glued to a stand-in (`nightjar_v2`, plurals) do not stop it; being
// part of a longer number or address does.
TEST(LiteralFilter, NumberBoundariesAroundAStandIn) {
  const PairMap pairs = {{"203.0.113.94", "10.0.0.5"},
                         {"2001:db8::574b", "2408:8207::1"},
                         {"5f4dcc3b5aa765d61d8327deb882cf99", "nightjar"}};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"203.0.113.945", "203.0.113.945"},
      {"1203.0.113.94", "1203.0.113.94"},
      {"1.203.0.113.94", "1.203.0.113.94"},
      {"203.0.113.94.5", "203.0.113.94.5"},
      {"203.0.113.94203.0.113.94", "203.0.113.94203.0.113.94"},
      {"x203.0.113.94", "x10.0.0.5"},
      {"_203.0.113.94", "_10.0.0.5"},
      {"203.0.113.94. Done", "10.0.0.5. Done"},
      {"[203.0.113.94]-203.0.113.94.", "[10.0.0.5]-10.0.0.5."},
      {"地址203.0.113.94。", "地址10.0.0.5。"},
      {"5f4dcc3b5aa765d61d8327deb882cf99_v2 5f4dcc3b5aa765d61d8327deb882cf99s", "nightjar_v2 nightjars"},
      {"2001:db8::574b/64 x2001:db8::574b", "2408:8207::1/64 x2408:8207::1"},
      {"2001:db8::574bc a2001:db8::574b 2001:db8::574b:1", "2001:db8::574bc a2001:db8::574b 2001:db8::574b:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restoreAt(pairs, c.in, {}), c.out) << c.in;
    EXPECT_EQ(reference(pairs, c.in), c.out) << c.in;
  }
}

TEST(LiteralFilter, EmptyMapPassesEverything) {
  LiteralFilter f(PairMap{}, RestoreForm::json);
  EXPECT_EQ(f.Write("abc 203.0.113"), "abc 203.0.113");
  EXPECT_EQ(f.Write(""), "");
  EXPECT_EQ(f.Flush(), "");
  NopFilter nop;
  EXPECT_EQ(nop.Write("x"), "x");
  EXPECT_EQ(nop.Flush(), "");
}

TEST(LiteralFilter, LongerStandInBeginningWithAShorterOne) {
  const PairMap pairs = {{"abc", "ONE"}, {"abc.def", "TWO"}, {"abc.de", "THREE"}};
  for (size_t cut = 0; cut <= 9; ++cut) {
    EXPECT_EQ(restoreAt(pairs, "abc.def x", {cut}), "TWO x") << cut;
    EXPECT_EQ(restoreAt(pairs, "abc.dex x", {cut}), "THREEx x") << cut;
    EXPECT_EQ(restoreAt(pairs, "abc.de", {std::min<size_t>(cut, 6)}), "THREE") << cut;
  }
}

TEST(LiteralFilter, TruncatedTail) {
  const std::string standIn = "host-a1b2c3.ex";  // 14 bytes
  struct Case {
    const char* label;
    std::string real;
    size_t cut;  // bytes of the stand-in at the end
    std::string want;
  } cases[] = {
      {"10 bytes give 10 bytes of the real value", "db.prod.corp.internal", 10, "db.prod.co"},
      {"a shorter real value comes whole", "db1", 10, "db1"},
      {"7 bytes stay", "db.prod.corp.internal", 7, "host-a1"},
      {"8 bytes are enough", "db.prod.corp.internal", 8, "db.prod."},
      {"only whole characters of the real value", "天穹数据库", 10, "天穹数"},
  };
  for (const auto& c : cases) {
    PairMap pairs = {{standIn, c.real}};
    std::string text = "reply: " + standIn.substr(0, c.cut);
    for (size_t cut = 0; cut <= text.size(); ++cut)
      EXPECT_EQ(restoreAt(pairs, text, {cut}), "reply: " + c.want) << c.label << " cut " << cut;
    EXPECT_EQ(reference(pairs, text), "reply: " + c.want) << c.label;
  }
  // A stand-in of 8 bytes or fewer, and one that a digit before makes part of a longer
  // number, is never repaired.
  EXPECT_EQ(restoreAt({{"ab-cd-ef", "REAL-VALUE"}}, "x ab-cd-e", {}), "x ab-cd-e");
  EXPECT_EQ(restoreAt({{"203.0.113.194", "REAL-VALUE-LONG"}}, "1203.0.113.1", {}), "1203.0.113.1");
  EXPECT_EQ(restoreAt({{"203.0.113.194", "REAL-VALUE-LONG"}}, "x 203.0.113.1", {}), "x REAL-VALUE-");
}

TEST(LiteralFilter, JsonText) {
  const PairMap pairs = {{"192.0.2.1", R"(pa"ss\word)"}, {"某服务器", "10.1.2.3"}, {"203.0.113.94", "10.0.0.5"}};
  struct Case {
    const char* label;
    const char* in;
    const char* out;
  } cases[] = {
      {"the real value is escaped", R"({"t":"use 192.0.2.1"})", R"({"t":"use pa\"ss\\word"})"},
      {"after an escaped line break", R"({"t":"a\n203.0.113.94\tb"})", R"({"t":"a\n10.0.0.5\tb"})"},
      {"after an escaped quote", R"({"t":"\"203.0.113.94\""})", R"({"t":"\"10.0.0.5\""})"},
      {"after an escaped backslash and n", R"({"t":"\\n203.0.113.94"})", R"({"t":"\\n10.0.0.5"})"},
      {"after an escaped letter", R"({"t":"\u0041203.0.113.94"})", R"({"t":"\u004110.0.0.5"})"},
      {"after an escaped digit", R"({"t":"\u0031203.0.113.94"})", R"({"t":"\u0031203.0.113.94"})"},
      {"after an escaped CJK character", R"({"t":"\u4e2d203.0.113.94"})", R"({"t":"\u4e2d10.0.0.5"})"},
      {"a stand-in written with \\u escapes", R"({"t":"\u67d0\u670d\u52a1\u5668 ok"})", R"({"t":"10.1.2.3 ok"})"},
      {"inside the hex digits of an escape", R"({"t":"\u0203.0.113.94"})", R"({"t":"\u0203.0.113.94"})"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    for (size_t cut = 0; cut <= text.size(); ++cut)
      EXPECT_EQ(restoreAt(pairs, text, {cut}, RestoreForm::json), c.out) << c.label << " cut " << cut;
  }
}

TEST(RuneFilter, ReleasesWholeCharactersOnly) {
  RuneFilter f(std::make_unique<NopFilter>());
  EXPECT_EQ(f.Write("a\xE4\xB8"), "a");  // 中 = E4 B8 AD
  EXPECT_EQ(f.Write("\xAD"
                    "b"),
            "\xE4\xB8\xAD"
            "b");
  EXPECT_EQ(f.Write("\xF0\x9F"), "");
  EXPECT_EQ(f.Flush(), "\xF0\x9F");  // an incomplete sequence at the end goes out as it is
  RuneFilter g(std::make_unique<NopFilter>());
  EXPECT_EQ(g.Write("x\xE0\x80"), "x\xE0\x80");  // E0 80 can never become a character
  EXPECT_EQ(g.Write("\xC3"), "");
  EXPECT_EQ(g.Write("\xA9"), "\xC3\xA9");
}

TEST(ResponseFilter, CopiesTheRestorationMap) {
  auto red = Redactor::New(Options{{{"10.20.30.40", "192.0.2.1"}}, AutoOptions{true}});
  ASSERT_TRUE(red.ok());
  auto& r = *red.value();
  auto masked = r.Redact("a 10.20.30.40 b 10.0.0.5");
  auto filter = ResponseFilter(&r);
  r.Reset();
  std::string stand = pseudoIPv4("10.0.0.5");
  EXPECT_EQ(filter->Write("x 192.0.2.1 y " + stand + " z"), "x 10.20.30.40 y 10.0.0.5 z");
  EXPECT_EQ(dynamic_cast<FilterPairs*>(filter.get())->Pairs().size(), 2u);
  // Without a Redactor nothing is restored.
  auto nop = ResponseFilter(nullptr);
  EXPECT_EQ(nop->Write("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(dynamic_cast<FilterPairs*>(nop.get()), nullptr);
}

// Random texts of stand-ins (nested, multi-byte, overlapping beginnings), near misses and
// filler, cut at random places (inside characters and inside stand-ins): the pieces
// released add up to the plain left-to-right restoration, however the text is cut.
TEST(LiteralFilter, AnyCuttingGivesTheSameRestoration) {
  const PairMap pairs = {
      {"203.0.113.94", "10.0.0.5"},
      {"203.0.113.9", "172.16.0.9"},
      {"5f4dcc3b5aa765d61d8327deb882cf99", "hunter2"},
      {"u1b2c3@host-x.example", "zhang.wei@corp-mail.cn"},
      {"abc", "ONE"},
      {"abc.def", "TWO"},
      {"占位值甲", "真实的值"},
      {"host-a1b2c3.example", "db.prod.corp"},
      {"2001:db8::574b", "2408:8207::1"},
  };
  std::vector<std::string> keys;
  for (const auto& [k, v] : pairs) keys.push_back(k);
  const std::vector<std::string> filler = {" ", ", ", "\n", "x", "ok", "-", ".", "中文", "é", "_", "9", ":", "a b", "f", "1."};
  std::mt19937 rng(7);
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int parts = 1 + int(rng() % 12);
    for (int p = 0; p < parts; ++p) {
      switch (rng() % 6) {
        case 0: case 1: text += pick(keys); break;
        case 2: text += pick(keys) + pick(filler); break;  // glued on either side, or not
        case 3: text += pick(filler) + pick(keys); break;
        case 4: {  // a cut-off stand-in
          std::string k = pick(keys);
          text += k.substr(0, rng() % (k.size() + 1));
          break;
        }
        default: text += pick(filler);
      }
    }
    const std::string want = reference(pairs, text);
    ASSERT_EQ(restoreAt(pairs, text, {}), want) << text;
    for (int split = 0; split < 4; ++split) {
      std::vector<size_t> cuts;
      size_t n = rng() % 6;
      for (size_t k = 0; k < n; ++k) cuts.push_back(text.empty() ? 0 : rng() % (text.size() + 1));
      std::sort(cuts.begin(), cuts.end());
      ASSERT_EQ(restoreAt(pairs, text, cuts), want) << text;
    }
    // Byte by byte, and byte by byte through the rune filter.
    std::vector<size_t> every;
    for (size_t k = 1; k < text.size(); ++k) every.push_back(k);
    ASSERT_EQ(restoreAt(pairs, text, every), want) << text;
    RuneFilter rf(std::make_unique<LiteralFilter>(pairs, RestoreForm::text));
    ASSERT_EQ(joined(feed(rf, text, every)), want) << text;
    // JSON form: only the cutting must not matter.
    std::string whole = restoreAt(pairs, text, {}, RestoreForm::json);
    ASSERT_EQ(restoreAt(pairs, text, every, RestoreForm::json), whole) << text;
  }
}

// Answers that restore the same map share its table; any other map or form gets its own.
TEST(RestoreTable, SharedOnlyForTheSameMapAndForm) {
  PairMap a = {{"203.0.113.94", "10.0.0.5"}, {"u1@x.example", "li@corp.cn"}};
  PairMap b = a;
  b["203.0.113.94"] = "10.0.0.6";  // same stand-ins, another real value
  auto first = restoreTable(a, RestoreForm::json);
  EXPECT_EQ(restoreTable(PairMap(a), RestoreForm::json), first);
  EXPECT_NE(restoreTable(a, RestoreForm::text), first);
  auto other = restoreTable(b, RestoreForm::json);
  EXPECT_NE(other, first);
  EXPECT_EQ(restoreWhole(other, "at 203.0.113.94"), "at 10.0.0.6");
  EXPECT_EQ(restoreWhole(first, "at 203.0.113.94"), "at 10.0.0.5");
  // Many other maps later, the first is built again and still right.
  for (int i = 0; i < 20; ++i) restoreTable({{"s" + std::to_string(i), "r"}}, RestoreForm::json);
  EXPECT_EQ(restoreWhole(restoreTable(a, RestoreForm::json), "at 203.0.113.94"), "at 10.0.0.5");
}

}  // namespace
}  // namespace corvane::privacy
