/*
 * Follows a resource through its field schema, normalizing, validating, expansion into privacy
 * items, migration from older items, and JSON encoding. The schema ties these together: a filled
 * field with a type there becomes an item named after the resource and the field's label, in
 * schema order, while a field without a type stays plain. ExpandResources returns new items,
 * whereas MigrateLegacyItems changes the Config it is given. Tests build input with resource() and
 * compare expansions as Expanded rows.
 */
#include "config/resource.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace corvane::config {
namespace {

// ID, note and times keep their defaults; tests that need them set them afterwards.
Resource resource(std::string kind, std::string name, std::map<std::string, std::string> fields, bool enabled = true) {
  Resource r;
  r.Kind = std::move(kind);
  r.Name = std::move(name);
  r.Fields = std::move(fields);
  r.Enabled = enabled;
  return r;
}

// Holds the item members the tests compare. Enabled is missing because expand() checks it for
// every item.
struct Expanded {
  std::string name, value, type, mode, replacement;
  bool operator==(const Expanded&) const = default;
};

// Lets the test library print readable rows when a comparison fails. It has to live in the
// namespace of Expanded to be found.
std::ostream& operator<<(std::ostream& os, const Expanded& e) {
  return os << "{" << e.name << ", " << e.value << ", " << e.type << ", " << e.mode << ", " << e.replacement << "}";
}

std::vector<Expanded> expand(const std::vector<Resource>& rs) {
  std::vector<Expanded> out;
  for (const auto& it : ExpandResources(rs)) {
    // This must be EXPECT: the ASSERT macros return without a value, which a function returning a
    // vector cannot do.
    EXPECT_TRUE(it.Enabled);
    out.push_back({it.Name, it.Value, it.Type, it.ReplaceMode, it.Replacement});
  }
  return out;
}

TEST(ResourceSchema, KindsAndMaskedFields) {
  // Writes each field as "key:type", with "!" when required, so "port:" is an optional field that
  // is never masked.
  auto keys = [](std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& f : ResourceSchema(kind)) out.push_back(f.Key + ":" + f.Type + (f.Required ? "!" : ""));
    return out;
  };
  using S = std::vector<std::string>;
  EXPECT_EQ(keys("server"), (S{"host:server_ip!", "port:", "user:other", "password:server_password"}));
  EXPECT_EQ(keys("apikey"), (S{"provider:", "key:key!", "base_url:"}));
  EXPECT_EQ(keys("database"), (S{"host:server_ip!", "port:", "name:other", "user:other", "password:server_password"}));
  EXPECT_EQ(keys("custom"), (S{"key:", "value:other!", "replacement:"}));
  // The lookup is exact. Lowercasing "Server" is left to Normalize, and an unknown kind gives an
  // empty schema rather than an error.
  EXPECT_TRUE(ResourceSchema("Server").empty());
  EXPECT_TRUE(ResourceSchema("").empty());
  EXPECT_EQ(ResourceSchema("custom")[2].Label, "自定义替换值(留空 = MD5)");
}

// Of the four fields only "host" is left: "port" is empty, "user" is blank once trimmed, and
// "bogus" is not in the server schema.
TEST(ResourceNormalize, KindNameAndFields) {
  Resource r = resource("  Server ", " 生产 ", {{"host", " 10.0.0.1 "}, {"port", ""}, {"user", "  "}, {"bogus", "x"}});
  r.Note = "  n  ";
  r.ID = "id";
  r.CreatedAt = "c";
  Resource n = r.Normalize();
  EXPECT_EQ(n.Kind, "server");
  EXPECT_EQ(n.Name, "生产");
  EXPECT_EQ(n.Note, "n");
  EXPECT_EQ(n.Fields, (std::map<std::string, std::string>{{"host", "10.0.0.1"}}));
  EXPECT_EQ(n.ID, "id");
  EXPECT_EQ(n.CreatedAt, "c");
  EXPECT_TRUE(n.Enabled);

  // The unknown kind turns into "custom" before the fields are filtered, so they are held against
  // the custom schema: "value" stays and "host" goes. Filtering first would find no schema and
  // lose them all.
  Resource odd = resource("vault", "x", {{"key", "k"}, {"value", "v"}, {"replacement", "r"}, {"host", "h"}}).Normalize();
  EXPECT_EQ(odd.Kind, "custom");
  EXPECT_EQ(odd.Fields, (std::map<std::string, std::string>{{"key", "k"}, {"replacement", "r"}, {"value", "v"}}));
}

// An unknown kind is an error here, while Normalize would quietly make it "custom", so validating
// after normalizing can no longer report it. A blank required field counts as missing, and the
// name is trimmed before it is quoted.
TEST(ResourceValidate, Messages) {
  struct Case {
    Resource r;
    const char* want;
  } cases[] = {
      {resource("server", "s", {{"host", "h"}}), ""},
      {resource("server", "  ", {{"host", "h"}}), "资产名称不能为空"},
      {resource("vault", "s", {{"value", "v"}}), "资产类型不合法: vault"},
      {resource("server", " 生产 ", {{"password", "p"}}), "资产 \"生产\" 的「IP / 域名」为必填"},
      {resource("server", "s", {{"host", "  "}}), "资产 \"s\" 的「IP / 域名」为必填"},
      {resource("apikey", "k", {{"provider", "openai"}}), "资产 \"k\" 的「API Key」为必填"},
      {resource("database", "d", {}), "资产 \"d\" 的「主机」为必填"},
      {resource("custom", "c", {{"key", "n"}}), "资产 \"c\" 的「值」为必填"},
  };
  for (const auto& c : cases) {
    auto err = ValidateResource(c.r);
    EXPECT_EQ(err ? err->message : "", c.want) << c.r.Kind << "/" << c.r.Name;
  }
}

// Fields without a type, such as "port" or "base_url", yield no item. Just the "other" type
// carries a mode, and the replacement stays empty because the hash or address is not worked out at
// this step.
TEST(ResourceExpand, MaskedFieldsBecomeItems) {
  EXPECT_EQ(expand({resource("server", "生产", {{"host", "10.0.0.1"}, {"port", "22"}, {"password", "pw"}})}),
            (std::vector<Expanded>{{"生产 · IP / 域名", "10.0.0.1", "server_ip", "", ""},
                                   {"生产 · 密码", "pw", "server_password", "", ""}}));
  EXPECT_EQ(expand({resource("database", "db",
                             {{"host", "h"}, {"port", "5432"}, {"name", "n"}, {"user", "u"}, {"password", "p"}})}),
            (std::vector<Expanded>{{"db · 主机", "h", "server_ip", "", ""},
                                   {"db · 库名", "n", "other", "md5", ""},
                                   {"db · 账号", "u", "other", "md5", ""},
                                   {"db · 密码", "p", "server_password", "", ""}}));
  EXPECT_EQ(expand({resource("apikey", "oa", {{"provider", "openai"}, {"key", "sk"}, {"base_url", "https://x"}})}),
            (std::vector<Expanded>{{"oa · API Key", "sk", "key", "", ""}}));
}

// A replacement equal to the value would hide nothing, so "val" for "val" falls back to "md5" as
// if none were given. The item is named after the resource and the value's label, not after the
// "key" field.
TEST(ResourceExpand, CustomReplacement) {
  struct Case {
    const char* replacement;
    Expanded want;
  } cases[] = {
      {"", {"c · 值", "val", "other", "md5", ""}},
      {"val", {"c · 值", "val", "other", "md5", ""}},
      {"stand-in", {"c · 值", "val", "other", "manual", "stand-in"}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> fields{{"key", "label"}, {"value", "val"}};
    // The empty case leaves the field out altogether instead of storing an empty text.
    if (*c.replacement) fields["replacement"] = c.replacement;
    EXPECT_EQ(expand({resource("custom", "c", fields)}), std::vector<Expanded>{c.want}) << c.replacement;
  }
}

// The disabled resource comes first and shares its host with "b", which must still yield it: a
// skipped resource may not mark its values as taken. Of the password both others share, only the
// one from "a" is kept.
TEST(ResourceExpand, ValuesAreTakenOnceAndOnlyByEnabledResources) {
  auto items = expand({
      resource("server", "off", {{"host", "10.0.0.9"}}, false),
      resource("server", "a", {{"host", "10.0.0.1"}, {"password", "same"}}),
      resource("server", "b", {{"host", "10.0.0.9"}, {"password", "same"}}),
  });
  EXPECT_EQ(items, (std::vector<Expanded>{{"a · IP / 域名", "10.0.0.1", "server_ip", "", ""},
                                          {"a · 密码", "same", "server_password", "", ""},
                                          {"b · IP / 域名", "10.0.0.9", "server_ip", "", ""}}));
}

TEST(ResourceMigrate, LegacyItemsBecomeResources) {
  Config cfg;
  // Disabled on purpose: its value still counts as registered, so the item "dup" creates nothing.
  cfg.Resources = {resource("apikey", "existing", {{"key", "held"}}, false)};
  cfg.Privacy.Items = {
      {" k ", " sk-1 ", "key", "", "", true},
      {"ip", "10.0.0.1", "server_ip", "", "", false},
      {"pw", "pass", "server_password", "", "", true},
      {"", "manual-v", "other", "manual", " rep-1 ", true},
      {"md5", "md5-v", "other", "md5", "ignored", true},
      {"dup", "held", "key", "", "", true},
      {"blank", "  ", "key", "", "", true},
      {"again", "sk-1", "other", "", "", true},
  };
  // Eight items give five resources: "dup" is already held, "blank" has no value, and "again"
  // repeats "sk-1" once that is trimmed. The dropped ones leave the old list as well.
  EXPECT_EQ(MigrateLegacyItems(&cfg), 5);
  EXPECT_TRUE(cfg.Privacy.Items.empty());
  using F = std::map<std::string, std::string>;
  // Keys become "apikey", addresses "server" and all else "custom", a server password included, as
  // it has no host. An item without a name takes its value as name, and a replacement is carried
  // over for manual mode only.
  struct Want {
    std::string kind, name;
    F fields;
    bool enabled;
  } want[] = {
      {"apikey", "existing", {{"key", "held"}}, false},
      {"apikey", "k", {{"key", "sk-1"}}, true},
      {"server", "ip", {{"host", "10.0.0.1"}}, false},
      {"custom", "pw", {{"value", "pass"}}, true},
      {"custom", "manual-v", {{"value", "manual-v"}, {"replacement", "rep-1"}}, true},
      {"custom", "md5", {{"value", "md5-v"}}, true},
  };
  // Fatal, because the loop below indexes Resources by the expected count.
  ASSERT_EQ(cfg.Resources.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& r = cfg.Resources[i];
    EXPECT_EQ(r.Kind, want[i].kind) << i;
    EXPECT_EQ(r.Name, want[i].name) << i;
    EXPECT_EQ(r.Fields, want[i].fields) << i;
    EXPECT_EQ(r.Enabled, want[i].enabled) << i;
    // The first entry existed before. For the others migration assigns no ID or times.
    if (i > 0) {
      EXPECT_TRUE(r.ID.empty() && r.CreatedAt.empty() && r.UpdatedAt.empty()) << i;
    }
  }
  // The first run emptied the list, so repeating the migration adds nothing.
  EXPECT_EQ(MigrateLegacyItems(&cfg), 0);
  EXPECT_EQ(MigrateLegacyItems(nullptr), 0);
}

TEST(ResourceMigrate, DisabledResourcesStillHoldTheirValues) {
  Config cfg;
  cfg.Resources = {resource("database", "db", {{"host", "h"}, {"port", "5432"}}, false)};
  cfg.Privacy.Items = {{"port", "5432", "other", "md5", "", true}, {"host", "h", "server_ip", "", "", true}};
  // Every schema field counts as registered, masked or not.
  EXPECT_EQ(MigrateLegacyItems(&cfg), 0);
  // The list is emptied although the result is 0, so a result of 0 does not mean that the config
  // is unchanged.
  EXPECT_TRUE(cfg.Privacy.Items.empty());
  EXPECT_EQ(cfg.Resources.size(), 1u);
}

// Fields are held in a sorted map, so "host" is written before "port" whatever the order they were
// given in.
TEST(ResourceEncode, MemberOrderAndOmittedNote) {
  Resource r = resource("server", "s", {{"port", "22"}, {"host", "h"}});
  r.ID = "i";
  r.CreatedAt = "c";
  r.UpdatedAt = "u";
  EXPECT_EQ(common::toJSON(encode(r)),
            R"({"id":"i","kind":"server","name":"s","fields":{"host":"h","port":"22"},"enabled":true,)"
            R"("created_at":"c","updated_at":"u"})");
  // The searched text spans the neighbours of "note", so it checks the position as well as the
  // presence.
  r.Note = "n";
  EXPECT_NE(common::toJSON(encode(r)).find(R"("fields":{"host":"h","port":"22"},"note":"n","enabled")"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::config
