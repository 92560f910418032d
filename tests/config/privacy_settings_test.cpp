/*
 * Checks that privacy and verification settings are normalized in place, validated and encoded to
 * JSON as expected. The item tests build a Privacy from item() rows, run normPrivacy or
 * ValidatePrivacy on it, and compare the replacement texts or the first error message. Normalizing
 * rewrites its argument and hands out replacements to stored items before derived ones; validating
 * leaves its argument alone and judges the stored items exactly as given. The tests share no
 * state, so their order does not matter.
 */
#include "config/privacy_settings.h"

#include <gtest/gtest.h>

#include "common/crypto.h"

namespace corvane::config {
namespace {

// Mode and replacement default to empty, so a short row shows what normalizing fills in by itself.
// The return is positional: the arguments must stay in the order of PrivacyItem's members.
PrivacyItem item(std::string name, std::string value, std::string type, std::string mode = "",
                 std::string replacement = "", bool enabled = true) {
  return {std::move(name), std::move(value), std::move(type), std::move(mode), std::move(replacement), enabled};
}

// Keeps the item order, so one comparison checks both the replacement texts and which item got
// which.
std::vector<std::string> replacements(const std::vector<PrivacyItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.Replacement);
  return out;
}

using Strings = std::vector<std::string>;

// An absent Hint reads as on and an absent Auto as off. Normalizing has to write out those same
// meanings, or settings that never mentioned them would change behaviour.
TEST(PrivacyNormalize, FillsAbsentMembersWithoutChangingTheirMeaning) {
  Privacy p;
  EXPECT_TRUE(p.HintOn());
  EXPECT_FALSE(p.AutoOn());
  normPrivacy(p);
  EXPECT_EQ(p.Hint, true);
  ASSERT_TRUE(p.Auto.has_value());
  // The leading false keeps AutoOn() false although the other seven members become true.
  EXPECT_EQ(*p.Auto, (PrivacyAuto{false, true, true, true, true, true, true, true}));
  EXPECT_TRUE(p.HintOn());
  EXPECT_FALSE(p.AutoOn());

  // Every member here is the opposite of its default, so a normalization that overwrote a present
  // value would show up.
  Privacy set;
  set.Hint = false;
  set.Auto = PrivacyAuto{true, false, false, false, false, false, false, false};
  Privacy before = set;
  normPrivacy(set);
  EXPECT_EQ(set.Hint, before.Hint);
  EXPECT_EQ(set.Auto, before.Auto);
  EXPECT_FALSE(set.HintOn());
  EXPECT_TRUE(set.AutoOn());
}

// Types are trimmed and lowercased, and an unknown one becomes "other". A mode survives for
// "other" alone, where anything but "manual" turns into "md5": " KEY " with "md5" ends as "key"
// with no mode, while "other" with "sha1" ends as "md5".
TEST(PrivacyNormalize, CleansTypesAndModes) {
  struct Case {
    const char* type;
    const char* mode;
    const char* wantType;
    const char* wantMode;
  } cases[] = {
      {"password", "", "other", "md5"},
      {" KEY ", "md5", "key", ""},
      {"Server_IP", "manual", "server_ip", ""},
      {"server_password", "x", "server_password", ""},
      {"OTHER", " Manual ", "other", "manual"},
      {"other", "sha1", "other", "md5"},
      {"", "", "other", "md5"},
  };
  for (const auto& c : cases) {
    Privacy p;
    p.Items = {item(" n ", " v-value ", c.type, c.mode, "man-rep")};
    normPrivacy(p);
    const auto& it = p.Items[0];
    EXPECT_EQ(it.Type, c.wantType) << c.type;
    EXPECT_EQ(it.ReplaceMode, c.wantMode) << c.type << "/" << c.mode;
    EXPECT_EQ(it.Name, "n");
    EXPECT_EQ(it.Value, "v-value");
  }
}

// A hash is worked out from the value on every pass, so the given "stale" is overwritten. A manual
// replacement is the user's own text and is just trimmed.
TEST(PrivacyNormalize, HashedReplacementsFollowTheValue) {
  Privacy p;
  p.Items = {item("k", "abc", "key", "", "stale"), item("pw", "hunter2", "server_password"),
             item("o", "other-v", "password"), item("m", "manual-v", "other", "manual", "  my-rep  ")};
  normPrivacy(p);
  // The first literal is the well-known MD5 of "abc". It pins the algorithm itself, which the
  // expectations that call md5Hex could not do.
  EXPECT_EQ(replacements(p.Items),
            (Strings{"900150983cd24fb0d6963f7d28e17f72", common::md5Hex("hunter2"), common::md5Hex("other-v"), "my-rep"}));
  // The item already holds a hash from the first pass; keeping it would leave a replacement that
  // no longer matches the value.
  p.Items[0].Value = "abcd";
  normPrivacy(p);
  EXPECT_EQ(p.Items[0].Replacement, common::md5Hex("abcd"));
}

// Each distinct address takes the next number, and a repeated one reuses its first: "a2" gets the
// number of "a" and uses up none. Since disabled items count, switching "b" on later does not
// shift the number of "c".
TEST(PrivacyNormalize, ServerAddressesAreNumberedInOrder) {
  Privacy p;
  p.Items = {item("a", "10.0.0.1", "server_ip"), item("b", "10.0.0.2", "server_ip", "", "", false),
             item("c", "10.0.0.3", "server_ip"), item("a2", "10.0.0.1", "server_ip"), item("e", "", "server_ip")};
  normPrivacy(p);
  // Disabled items are numbered too; an empty value gets nothing.
  EXPECT_EQ(replacements(p.Items), (Strings{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.1", ""}));
}

// "ip" stands before "m" yet gets number 2, because "m" holds number 1 by hand. Manual
// replacements therefore have to be known before numbering starts, not met along the way; "ip2"
// then gets 3.
TEST(PrivacyNormalize, ServerAddressesSkipTakenReplacements) {
  Privacy p;
  p.Items = {item("ip", "10.0.0.1", "server_ip"), item("m", "secret", "other", "manual", "192.0.2.1"),
             item("ip2", "10.0.0.2", "server_ip")};
  normPrivacy(p);
  EXPECT_EQ(replacements(p.Items), (Strings{"192.0.2.2", "192.0.2.1", "192.0.2.3"}));
}

// Equal values must look the same after replacement whatever their types, so the first item's text
// wins over the hash or address that the later types would get.
TEST(PrivacyNormalize, SharedValuesShareTheFirstReplacement) {
  Privacy p;
  p.Items = {item("manual", "shared", "other", "manual", "first-rep"), item("key", "shared", "key"),
             item("ip", "shared", "server_ip")};
  // "own" gets number 1: "ip" took over "first-rep" and so used no number.
  p.Derived = {item("derived", "shared", "server_password"), item("own", "10.9.9.9", "server_ip")};
  normPrivacy(p);
  EXPECT_EQ(replacements(p.Items), (Strings{"first-rep", "first-rep", "first-rep"}));
  // Derived items come after the stored ones: they share and continue the numbering.
  EXPECT_EQ(replacements(p.Derived), (Strings{"first-rep", "192.0.2.1"}));
  EXPECT_EQ(p.Items[1].Type, "key") << "items are never merged or dropped";
}

// Derived is filled first here to show that the order comes from the list an item is in, not from
// when it was added.
TEST(PrivacyNormalize, StoredItemsComeBeforeDerivedOnes) {
  Privacy p;
  p.Derived = {item("d", "10.0.0.9", "server_ip")};
  p.Items = {item("s", "10.0.0.8", "server_ip")};
  normPrivacy(p);
  EXPECT_EQ(p.Items[0].Replacement, "192.0.2.1");
  EXPECT_EQ(p.Derived[0].Replacement, "192.0.2.2");
}

// Validation does not clean its input first. "a" and "a " count as two names and "Other" is
// refused, although normPrivacy would trim the one and lowercase the other, so the result depends
// on whether it runs before or after normalizing. The length limits are tested at 64 and 65, and
// "abcé" is long enough, so it fails for its last letter.
TEST(PrivacyValidate, FirstFailureWins) {
  struct Case {
    const char* label;
    std::vector<PrivacyItem> items;
    const char* want;  // empty: valid
  } cases[] = {
      {"valid mix",
       {item("a", "v1", "key"), item("b", "10.0.0.1", "server_ip"), item("c", "v3", "other", "manual", "Rep_1.x-2")},
       ""},
      {"blank name", {item("a", "v1", "key"), item("  ", "v2", "key")}, "存在未填名称的条目,请检查后重试"},
      {"duplicate name", {item("a", "v1", "key"), item("a", "v2", "key")}, "条目名称重复: \"a\""},
      {"names differ by blanks", {item("a", "v1", "key"), item("a ", "v2", "key")}, ""},
      {"blank value", {item("a", " \t", "key")}, "条目 \"a\" 未填写敏感值"},
      {"duplicate value", {item("a", "v", "key"), item("b", "v", "other")}, "敏感值重复登记:条目 \"a\" 与 \"b\" 的真实值相同"},
      {"capital type", {item("a", "v", "Other")}, "条目 \"a\" 的类型不合法: Other"},
      {"unknown type", {item("a", "v", "password")}, "条目 \"a\" 的类型不合法: password"},
      {"manual without replacement", {item("a", "v", "other", "manual", "")}, "条目 \"a\" 选择了手动替换值,但未填写"},
      {"manual too short", {item("a", "v", "other", "manual", "ab")}, "条目 \"a\" 的手动替换值字符集不合法,只允许字母/数字/._-,长度 3-64"},
      {"manual too long", {item("a", "v", "other", "manual", std::string(65, 'x'))}, "条目 \"a\" 的手动替换值字符集不合法,只允许字母/数字/._-,长度 3-64"},
      {"manual longest", {item("a", "v", "other", "manual", std::string(64, 'x'))}, ""},
      {"manual with blank", {item("a", "v", "other", "manual", "ab cd")}, "条目 \"a\" 的手动替换值字符集不合法,只允许字母/数字/._-,长度 3-64"},
      {"manual non-ascii", {item("a", "v", "other", "manual", "abcé")}, "条目 \"a\" 的手动替换值字符集不合法,只允许字母/数字/._-,长度 3-64"},
      {"manual equals value", {item("a", "same-v", "other", "manual", "same-v")}, "条目 \"a\" 的替换值不能与真实值相同"},
      {"mode checked only for other", {item("a", "v", "key", "manual", "")}, ""},
      {"two manual same replacement",
       {item("a", "v1", "other", "manual", "rep-x"), item("b", "v2", "other", "manual", "rep-x")},
       "替换值冲突:\"rep-x\" 已被条目 \"a\" 使用,条目 \"b\" 请调整"},
      {"manual collides with a hash",
       {item("k", "abc", "key"), item("m", "v2", "other", "manual", "900150983cd24fb0d6963f7d28e17f72")},
       "替换值冲突:\"900150983cd24fb0d6963f7d28e17f72\" 已被条目 \"k\" 使用,条目 \"m\" 请调整"},
  };
  for (const auto& c : cases) {
    Privacy p;
    p.Enabled = true;
    p.Items = c.items;
    auto err = ValidatePrivacy(p);
    // No error compares as empty text, so valid and failing rows share one check.
    EXPECT_EQ(err ? err->message : "", c.want) << c.label;
    EXPECT_EQ(p.Items, c.items) << c.label << ": the argument must not change";
  }
}

// The derived item repeats both the value and the replacement of the stored one; either would be
// an error between two stored items.
TEST(PrivacyValidate, IgnoresDerivedItems) {
  Privacy p;
  p.Items = {item("a", "v1", "other", "manual", "rep-x")};
  p.Derived = {item("d", "v1", "other", "manual", "rep-x")};
  EXPECT_FALSE(ValidatePrivacy(p).has_value());
}

// Prompts, answers and notes are trimmed and empty answers dropped. Prompts are then compared
// without letter case and the first one wins, so the answer "5" is lost rather than merged: five
// questions leave two.
TEST(VerifyNormalize, CleansQuestions) {
  Verify v;
  v.ProbeMin = -5;
  v.Extra = {
      {"  What is 2+2? ", {" 4 ", "", "four"}, "  n  "},
      {"what IS 2+2?", {"5"}, ""},          // same prompt in other letter case
      {"Blank answers", {" ", ""}, ""},     // nothing expected
      {"   ", {"x"}, ""},                   // no prompt
      {"Capital of France?", {"Paris"}, ""},
  };
  normVerify(v);
  EXPECT_EQ(v.ProbeMin, 0);
  ASSERT_EQ(v.Extra.size(), 2u);
  EXPECT_EQ(v.Extra[0], (ProbeQuestion{"What is 2+2?", {"4", "four"}, "n"}));
  EXPECT_EQ(v.Extra[1].Prompt, "Capital of France?");

  // Idle times are bounded to a week; one of 200 million minutes would not fit a
  // duration of nanoseconds.
  struct Case {
    // 200 million minutes are 1.2e19 ns, above the int64 limit of about 9.2e18. The bound has to
    // be applied to the minutes, before any conversion.
    int64_t in, want;
  } cases[] = {{30, 30}, {kMaxProbeMin, kMaxProbeMin}, {kMaxProbeMin + 1, kMaxProbeMin}, {200'000'000, kMaxProbeMin},
               {INT64_MAX, kMaxProbeMin}, {INT64_MIN, 0}};
  for (const auto& c : cases) {
    Verify keep;
    keep.ProbeMin = c.in;
    normVerify(keep);
    EXPECT_EQ(keep.ProbeMin, c.want) << c.in;
  }
  EXPECT_EQ(kMaxProbeMin, 10080);
}

// The first question goes because it expects nothing. Its prompt must not be remembered as seen,
// or the usable second one would be dropped as a duplicate.
TEST(VerifyNormalize, DroppedQuestionDoesNotBlockALaterOne) {
  Verify v;
  v.Extra = {{"Same", {""}, ""}, {"same", {"ok"}, ""}};
  normVerify(v);
  ASSERT_EQ(v.Extra.size(), 1u);
  EXPECT_EQ(v.Extra[0].Prompt, "same");
}

TEST(VerifyEncode, ExtraQuestionsAndNotesLeftOutWhenEmpty) {
  Verify v;
  EXPECT_EQ(common::toJSON(encode(v)), R"({"passive":true,"probe_on":false,"probe_min":0})");
  // Encoding does not normalize: the question without answers is written with an empty "expected"
  // list, and just the empty note is left out.
  v.Extra = {{"p", {}, ""}, {"q", {"a"}, "why"}};
  EXPECT_EQ(common::toJSON(encode(v)),
            R"({"passive":true,"probe_on":false,"probe_min":0,"extra_questions":[{"prompt":"p","expected":[]},)"
            R"({"prompt":"q","expected":["a"],"note":"why"}]})");
}

// Derived items never reach the JSON. Absent members and empty modes or replacements are left out
// too, but "enabled" is written even when false.
TEST(PrivacyEncode, OptionalMembersLeftOutWhenAbsent) {
  Privacy p;
  p.Items = {item("n", "v", "key"), item("o", "w", "other", "manual", "rep")};
  p.Derived = {item("d", "x", "key")};
  EXPECT_EQ(common::toJSON(encode(p)),
            R"({"enabled":false,"items":[{"name":"n","value":"v","type":"key","enabled":true},)"
            R"({"name":"o","value":"w","type":"other","replace_mode":"manual","replacement":"rep","enabled":true}]})");
}

}  // namespace
}  // namespace corvane::config
