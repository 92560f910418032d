#include "privacy/pseudonym.h"

#include <gtest/gtest.h>

#include "privacy/detect.h"

namespace corvane::privacy {
namespace {

TEST(Pseudonym, WorkedExampleOfAbc) {
  EXPECT_EQ(fnv64(""), 14695981039346656037ULL);
  EXPECT_EQ(fnv64("abc"), 0xe71fa2190541574bULL);
  // The pinned results trace back to the hash: its remainder modulo 254 is 93, which fits 94 here,
  // and its low 16 bits, 574b, end the IPv6 address.
  EXPECT_EQ(pseudoIPv4("abc"), "203.0.113.94");
  EXPECT_EQ(pseudoIPv6("abc"), "2001:db8::574b");
  EXPECT_EQ(pseudoMAC("abc"), "02:00:00:a2:05:4b");
  EXPECT_EQ(pseudoPhone("abc"), "12285433931");
  EXPECT_EQ(pseudoKey("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(pseudoEmail("abc"), "u1tl4e3o@d18fsw.example");
  EXPECT_EQ(pseudoHost("abc"), "h8wqr3.example");
}

// Inputs found by search whose hashes have the properties named.
std::string findInput(bool (*want)(uint64_t)) {
  // There is no upper bound, so a predicate that no hash satisfies would hang the test.
  for (int i = 0;; ++i) {
    std::string v = "v" + std::to_string(i);
    if (want(fnv64(v))) return v;
  }
}

TEST(Pseudonym, FixedWidthsAndZeroes) {
  std::string zeroLow16 = findInput([](uint64_t h) { return h % 65536 == 0; });
  EXPECT_EQ(pseudoIPv6(zeroLow16), "2001:db8::0");
  // A remainder below 1000000 needs at least two leading zeros to fill eight digits; unpadded, the
  // number would be shorter than 11.
  std::string smallLow = findInput([](uint64_t h) { return h % 100000000 < 1000000; });
  std::string phone = pseudoPhone(smallLow);
  EXPECT_EQ(phone.size(), 11u) << phone;
  EXPECT_EQ(phone.substr(3, 2), "00") << phone;
}

TEST(Pseudonym, SameInputSameStandIn) {
  // The braced list deduces one function pointer type, so a generator with a different signature
  // would not compile here.
  for (auto gen : {pseudoIPv4, pseudoIPv6, pseudoMAC, pseudoEmail, pseudoPhone, pseudoKey, pseudoHost, pseudoHostPort})
    EXPECT_EQ(gen("10.0.0.5:22"), gen("10.0.0.5:22"));
}

TEST(Pseudonym, HostPort) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"no-colon", "no-colon"},
      {":8080", ":8080"},
      {"host:", "host:"},
      {"host:80a", "host:80a"},
      {"10.0.0.5:8080", pseudoIPv4("10.0.0.5") + ":8080"},
      {"db.internal:5432", pseudoHost("db.internal") + ":5432"},
      {"fd00::1:443", pseudoIPv6("fd00::1") + ":443"},
      {"plainhost:22", pseudoIPv4("plainhost") + ":22"},
  };
  for (const auto& c : cases) EXPECT_EQ(pseudoHostPort(c.in), c.want) << c.in;
}

TEST(Pseudonym, HostPortRetryKeepsShapeAndHidesTheValue) {
  for (std::string v : {"10.0.0.5:8080", "db.internal:5432"}) {
    std::string first = pseudoHostPort(v);
    for (int n = 1; n <= 5; ++n) {
      std::string retry = pseudoHostPort(v + "~" + std::to_string(n));
      EXPECT_EQ(retry.find(v), std::string::npos) << retry;
      EXPECT_EQ(retry.find('~'), std::string::npos) << retry;
      EXPECT_EQ(retry.substr(retry.rfind(':')), v.substr(v.rfind(':'))) << retry;
      // The same kind of host: an address stays an address, a name a name.
      EXPECT_EQ(retry.rfind("203.0.113.", 0) == 0, first.rfind("203.0.113.", 0) == 0) << retry;
      EXPECT_EQ(retry.find(".example:") != std::string::npos, first.find(".example:") != std::string::npos) << retry;
      EXPECT_NE(retry, first);
    }
  }
}

// Every stand-in falls outside the detector of its own kind.
TEST(Pseudonym, StandInsAreExemptFromTheirDetectors) {
  for (int i = 0; i < 2000; ++i) {
    std::string v = "value-" + std::to_string(i);
    std::string ip = pseudoIPv4(v);
    EXPECT_TRUE(validIPv4Parts(ip) && exemptIPv4(ip)) << ip;
    EXPECT_TRUE(isExemptIPv6(pseudoIPv6(v)));
    EXPECT_TRUE(exemptDomain(pseudoEmail(v)));
    EXPECT_TRUE(exemptDomain(pseudoHost(v)));
    std::string phone = pseudoPhone(v);
    EXPECT_EQ(phone.size(), 11u);
    EXPECT_EQ(phone.substr(0, 2), "12");
    EXPECT_EQ(pseudoMAC(v).substr(0, 9), "02:00:00:");
    std::string key = pseudoKey(v);
    EXPECT_EQ(key.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::privacy
