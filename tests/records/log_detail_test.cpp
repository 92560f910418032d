/*
 * Checks the conversion of LogDetail to JSON and back: which keys encode writes and in what order,
 * whether a detail survives a trip through text, and how decodeLogDetail treats members of the
 * wrong type. The tests share full(), a detail with every optional member set, and compare it with
 * a default one to show which keys may be left out. Both directions work on JSON objects, so text
 * appears only where a test prints or parses it.
 */
#include "records/log_detail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvane::records {
namespace {

using namespace std::chrono_literals;

// Keeps the object's own iteration order, so a comparison checks the order of the keys as well as
// their presence.
std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

LogDetail full() {
  LogDetail d;
  d.ID = "0a1b2c3d4e5f";
  // The quarter second makes the round trip fail if the timestamp loses its fraction.
  d.Ts = common::Clock::time_point(1714527000s + 250ms);
  d.Method = "POST";
  d.Path = "/v1/messages";
  d.Model = "claude";
  d.Channel = "main";
  d.Status = 200;
  d.DurMS = 900;
  d.Bytes = 4096;
  d.TokensIn = 12;
  d.TokensOut = 34;
  d.Masked = 1;
  d.Err = "timeout";
  d.RequestText = R"({"ip":"10.0.0.1"})";
  d.ReqToChannel = R"({"ip":"10.9.9.9"})";
  d.RespFromChannel = "10.9.9.9";
  d.ResponseText = "10.0.0.1";
  // The sizes are far larger than the short texts here, so a decoder that derived them from the
  // text would be caught.
  d.ReqSize = 200000;
  d.RespSize = 300000;
  d.ReqTruncated = true;
  d.RespTrunc = true;
  json::object verify;
  verify["verdict"] = "ok";
  d.Verify = std::make_shared<const json::object>(std::move(verify));
  d.Replacements.push_back({"10.0.0.1", "203.0.113.9", "ipv4"});
  return d;
}

TEST(LogDetail, JsonKeepsDeclaredOrderAndOmitsOnlyOptionalEmptyKeys) {
  EXPECT_EQ(keys(encode(LogDetail{})),
            (std::vector<std::string>{"id", "ts", "method", "path", "model", "channel", "status", "dur_ms", "bytes",
                                      "request_text", "response_text", "req_size", "resp_size", "req_truncated",
                                      "resp_truncated"}));
  EXPECT_EQ(keys(encode(full())),
            (std::vector<std::string>{"id", "ts", "method", "path", "model", "channel", "status", "dur_ms", "bytes",
                                      "tokens_in", "tokens_out", "masked", "err", "request_text", "req_to_channel",
                                      "resp_from_channel", "response_text", "req_size", "resp_size",
                                      "req_truncated", "resp_truncated", "verify", "replacements"}));
  json::object o = encode(full());
  EXPECT_EQ(o.at("ts").as_string(), common::rfc3339Nano(full().Ts));
  EXPECT_EQ(o.at("resp_truncated"), true);
  EXPECT_EQ(common::toJSON(o.at("replacements")), R"([{"value":"10.0.0.1","replace":"203.0.113.9","kind":"ipv4"}])");
}

TEST(LogDetail, DecodeReadsBackWhatEncodeWrote) {
  LogDetail want = full();
  // Through text, as the detail file would carry it.
  auto parsed = common::parseJSON(common::toJSON(encode(want), {.indent = true}));
  ASSERT_TRUE(parsed.ok());
  LogDetail got = decodeLogDetail(parsed->as_object());
  // Comparing encoded forms compares Verify by content; the two shared pointers hold different
  // addresses.
  EXPECT_EQ(encode(got), encode(want));
  EXPECT_EQ(got.Ts, want.Ts);
  EXPECT_EQ(got.ReqSize, 200000);
  EXPECT_EQ(got.Replacements, want.Replacements);
}

TEST(LogDetail, DecodeIsLenientPerMember) {
  // Member names match whatever their case. A value of the wrong type leaves that member at its
  // default ("big" gives 0, the number 1 gives false) without spoiling the others.
  auto parsed = common::parseJSON(R"({"ID": "x", "Request_Text": "body", "req_size": "big", "resp_size": 7,
    "req_truncated": 1, "resp_truncated": true, "replacements": [{"kind": "email"}, "stray", null],
    "verify": null, "unknown": {}})");
  ASSERT_TRUE(parsed.ok());
  LogDetail d = decodeLogDetail(parsed->as_object());
  EXPECT_EQ(d.ID, "x");
  EXPECT_EQ(d.RequestText, "body");
  EXPECT_EQ(d.ReqSize, 0);
  EXPECT_EQ(d.RespSize, 7);
  EXPECT_FALSE(d.ReqTruncated);
  EXPECT_TRUE(d.RespTrunc);
  EXPECT_EQ(d.Replacements, (std::vector<privacy::Hit>{{"", "", "email"}}));
  EXPECT_FALSE(d.Verify);
}

}  // namespace
}  // namespace corvane::records
