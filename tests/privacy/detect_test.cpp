// Automatic detection, seen through Redact: which texts are masked, as what, and which
// stay as they are.
#include "privacy/detect.h"

#include <gtest/gtest.h>

#include <random>

#include "privacy/pseudonym.h"
#include "privacy/redactor.h"

namespace corvane::privacy {
namespace {

AutoOptions allOn() { return AutoOptions{true, true, true, true, true, true, true}; }

std::unique_ptr<Redactor> make(std::vector<Pair> pairs = {}, std::optional<AutoOptions> a = allOn()) {
  auto r = Redactor::New(Options{std::move(pairs), a});
  EXPECT_TRUE(r.ok());
  return std::move(r.value());
}

std::string kinds(const std::vector<Hit>& hits) {
  std::string out;
  for (const auto& h : hits) out += (out.empty() ? "" : ",") + h.Value + "=" + h.Kind;
  return out;
}

struct Case {
  const char* text;
  const char* hits;  // value=kind of every replaced value, in order; "" when nothing changes
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto res = make()->Redact(c.text);
    EXPECT_EQ(kinds(res.hits), c.hits) << c.text;
    if (!*c.hits) {
      EXPECT_EQ(res.body, c.text);
      EXPECT_EQ(res.count, 0);
    }
  }
}

TEST(Detect, IPv4) {
  runCases({
      {"host 10.0.0.5 up", "10.0.0.5=ipv4"},
      {"127.0.0.1 0.0.0.0 169.254.1.1 224.0.0.1 192.0.2.7 198.51.100.7 203.0.113.7 200.1.2.3", ""},
      {"010.0.0.1 and 256.1.1.1", ""},
      {"v1.2.3.4", ""},
      {"version 1.2.3.4", "1.2.3.4=ipv4"},
      {"10.0.0.1234", "10.0.0.123=ipv4"},
      {"10.0.0.5123", ""},
      {"172.16.0.9 and 192.168.1.20", "172.16.0.9=ipv4,192.168.1.20=ipv4"},
  });
  EXPECT_EQ(make()->Redact("10.0.0.1234").body, pseudoIPv4("10.0.0.123") + "4");
}

TEST(Detect, IPv6) {
  runCases({
      {"addr 2408:8207:18a4:3c1:5de2:7a1b:9c4:e01f", "2408:8207:18a4:3c1:5de2:7a1b:9c4:e01f=ipv6"},
      {"at 12:30:45 today", ""},
      // Written with a double colon after the first groups: the address is not recognised
      // (only a tail of three groups or more is).
      {"2408:8207::1", ""},
      {"2001:db8:85a3::8a2e:370:7334", "8a2e:370:7334=ipv6"},
      {"fe80:0:0:0:0:0:0:1 ::1 2001:db8:1:2:3:4:5:6", ""},
      {"dead:beef:cafe", "dead:beef:cafe=ipv6"},
      {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff=mac"},
  });
}

TEST(Detect, EmailAndPhone) {
  runCases({
      {"mail zhang.wei@corp-mail.cn now", "zhang.wei@corp-mail.cn=email"},
      {"a@example.com b@mail.example.org c@x.test d@printer.local e@bad.invalid", ""},
      {"ops@myexample.com", ""},
      {"call 13812345678.", "13812345678=phone"},
      {"id 913812345678 or 138123456789", ""},
      {"12812345678", ""},
  });
}

TEST(Detect, MacAndKeys) {
  const std::string hex32 = "5d41402abc4b2a76b9719d911017c592";
  const std::string mixed40 = "A1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6q7r8s9t0";
  runCases({
      {"02:00:00:12:34:56", ""},
      {"02-00-00-12-34-56", "02-00-00-12-34-56=mac"},
      {"md5 5d41402abc4b2a76b9719d911017c592", ""},
      {"KEY=A1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6q7r8s9t0;", "A1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6q7r8s9t0=key"},
      {"A1b2c3d4e5f6g7h8i9j0-k1l2m3n4o5p6q7r8s9t0", ""},
      {"token sk-proj-abcdefghijklmnop1234", "sk-proj-abcdefghijklmnop1234=key"},
      {"AKIAIOSFODNN7EXAMPLE", "AKIAIOSFODNN7EXAMPLE=key"},
      {"ghp_aBcDeFgHiJkLmNoPqRsT12345", "ghp_aBcDeFgHiJkLmNoPqRsT12345=key"},
      {"xoxb-1234567890-abcdef", "xoxb-1234567890-abcdef=key"},
      {"Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6.eyJzdWIiOiIxMjM0NTY3ODkw",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6.eyJzdWIiOiIxMjM0NTY3ODkw=key"},
  });
  EXPECT_EQ(make()->Redact(mixed40).body, pseudoKey(mixed40));
  EXPECT_EQ(make()->Redact(hex32).body, hex32);
}

TEST(Detect, HostPort) {
  runCases({
      {"connect 10.0.0.5:8080 now", "10.0.0.5:8080=host_port"},
      {"127.0.0.1:8080 and localhost:3000", ""},
      {"db.prod.corp:5432", "db.prod.corp:5432=host_port"},
      {"api.example.com:443 svc.local:80 x.test:8080", ""},
      {"_db.internal:5432", ""},
      {"db.internal:10.20.31.7", "10.20.31.7=ipv4"},
      {"10.0.0.5:10.0.0.6", "10.0.0.5=ipv4,10.0.0.6=ipv4"},
  });
  // The pair is one span; the bare address gets the host part of its stand-in.
  auto r = make();
  auto res = r->Redact("connect 10.0.0.5:8080 now");
  EXPECT_EQ(res.count, 1);
  EXPECT_EQ(res.body, "connect " + pseudoIPv4("10.0.0.5") + ":8080 now");
  auto map = r->restorationMap();
  EXPECT_EQ(map[pseudoIPv4("10.0.0.5")], "10.0.0.5");
  EXPECT_EQ(map[pseudoIPv4("10.0.0.5") + ":8080"], "10.0.0.5:8080");

  auto named = make();
  EXPECT_EQ(named->Redact("db.prod.corp:5432").body, pseudoHost("db.prod.corp") + ":5432");
  EXPECT_EQ(named->restorationMap()[pseudoHost("db.prod.corp")], "db.prod.corp");
}

TEST(Detect, EscapedAndRegistered) {
  runCases({
      {R"(path C:\\10.0.0.5)", "10.0.0.5=ipv4"},
      {R"(a\\\10.0.0.5)", ""},
      // After a JSON escape character the value begins: "\n" is a line break, not a letter.
      {R"({"c":"ssh root@\n10.0.0.5\tsk-proj1234567890abcdefXYZ"})", "10.0.0.5=ipv4,sk-proj1234567890abcdefXYZ=key"},
      {R"(\u000a13812345678 \nops.corp:8080)", "13812345678=phone,ops.corp:8080=host_port"},
  });
  auto r = make({{"10.0.0.5", "192.0.2.1"}});
  auto res = r->Redact("ip 10.0.0.5 and 10.0.0.6");
  EXPECT_EQ(kinds(res.hits), "10.0.0.5=list,10.0.0.6=ipv4");
  EXPECT_EQ(res.body, "ip 192.0.2.1 and " + pseudoIPv4("10.0.0.6"));
  EXPECT_EQ(res.newAuto, 1);
}

TEST(Detect, SwitchesSelectFamilies) {
  const char* text = "10.0.0.5 a@corp.cn 13812345678 aa-bb-cc-dd-ee-ff db.corp:22";
  struct Case {
    AutoOptions on;
    const char* hits;
  } cases[] = {
      {{true, false, false, false, false, false, false}, "10.0.0.5=ipv4"},
      {{false, false, true, false, false, false, false}, "a@corp.cn=email"},
      {{false, false, false, true, false, false, false}, "13812345678=phone"},
      {{false, false, false, false, true, false, false}, "aa-bb-cc-dd-ee-ff=mac"},
      {{false, false, false, false, false, false, true}, "db.corp:22=host_port"},
      {{false, false, false, false, false, false, false}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kinds(make({}, c.on)->Redact(text).hits), c.hits) << c.hits;
}

TEST(Detect, ExemptionTables) {
  struct Case {
    const char* text;
    bool valid, exempt;
  } v4[] = {
      {"10.0.0.1", true, false},    {"0.1.2.3", true, true},      {"127.9.9.9", true, true},
      {"169.254.0.1", true, true},  {"169.253.0.1", true, false}, {"224.1.1.1", true, true},
      {"255.255.255.255", true, true}, {"192.0.2.99", true, true}, {"192.0.3.1", true, false},
      {"198.51.100.1", true, true}, {"203.0.113.200", true, true}, {"200.1.99.1", true, true},
      {"200.2.0.1", true, false},   {"1.2.3", false, true},       {"01.2.3.4", false, false},
      {"1.2.3.256", false, false},
  };
  for (const auto& c : v4) {
    EXPECT_EQ(validIPv4Parts(c.text), c.valid) << c.text;
    EXPECT_EQ(exemptIPv4(c.text), c.exempt) << c.text;
  }
  for (const char* t : {"::1", "::FFFF:1.2.3.4", "2001:DB8:1::", "fe80::1", "fe8a:1:2"}) EXPECT_TRUE(isExemptIPv6(t)) << t;
  for (const char* t : {"2408:8207::1", "fd00::1"}) EXPECT_FALSE(isExemptIPv6(t)) << t;
  for (const char* t : {" Mail.Example.COM ", "example.net", "x.invalid", "a.localhost", "localhost", "example.cn", "h.local"})
    EXPECT_TRUE(exemptDomain(t)) << t;
  for (const char* t : {"corp.cn", "example.co", "local", "testing.io"}) EXPECT_FALSE(exemptDomain(t)) << t;
}

// Searching only the tokens that can hold an accepted match finds exactly the accepted
// matches of a search over the whole text in which the character of each JSON escape
// counts as a boundary.
TEST(Detect, TokenSearchEqualsWholeTextSearch) {
  const Patterns& p = patterns();
  const Pattern* all[] = {&p.ipv4,        &p.ipv6,       &p.email,        &p.phone,       &p.mac,
                          &p.keyPrefixed, &p.keyGeneric, &p.hostPortIPv4, &p.hostPortName};
  // Single bytes, and pieces of the shapes each detector looks for.
  const std::vector<std::string> pieces = {
      "0", "1", "3", "9", ".", ".", ":", ":", "-", "@", "_", "a", "f", "x", "A", "Z", " ", "/", "é", "\\", "\\n",
      "10.", "172.16.", "5.9", "10.4.5.6:80", ":80", "8080", "13812345678", "3c:22:fb:", "3c:22:fb:12:9a:0e", "dead:", "fe80:", "sk-", "AKIA", "ghp_", "xoxb-", "eyJ",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "example.com", "corp", "203.0.113.", "02:00:00:"};
  std::mt19937 rng(3);
  auto find = [](const Pattern& pattern, std::string_view text, const std::vector<Token>& tokens) {
    std::vector<std::pair<size_t, size_t>> out;
    eachMatch(pattern, text, tokens, [&](size_t s, size_t e) { out.emplace_back(s, e); });
    return out;
  };
  std::vector<size_t> found(std::size(all));
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (size_t n = rng() % 40; n > 0; --n) text += pieces[rng() % pieces.size()];
    // The whole text as one token that every test lets through, with each escape's
    // character made a blank.
    std::string blanked = text;
    for (size_t i = 1; i < blanked.size(); ++i)
      if (oddBackslashesBefore(text, i)) blanked[i] = ' ';
    Token whole{0, text.size(), 99, 99, 99, 99, 99};
    for (size_t k = 0; k < std::size(all); ++k) {
      Pattern any{all[k]->re, [](const Token&, std::string_view) { return true; }, all[k]->accepts};
      auto want = find(any, blanked, {whole});
      EXPECT_EQ(find(*all[k], text, tokenize(text)), want) << text;
      found[k] += want.size();
    }
  }
  // The texts hold accepted matches of every pattern.
  for (size_t k = 0; k < std::size(all); ++k) EXPECT_GT(found[k], 50u) << k;
}

}  // namespace
}  // namespace corvane::privacy
