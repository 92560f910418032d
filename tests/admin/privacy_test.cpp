// The privacy and resource endpoints over HTTP.
#include "admin_fixture.h"
#include "privacy/redactor.h"

namespace corvane::admintest {
namespace {

// These tests drive the privacy and resource endpoints over HTTP and follow a value from its
// resource, through the list of masked values derived from it, to the text that the preview masks.
// A test usually puts resources in a config, starts the gateway, changes something through an
// endpoint, and then checks the answer against the live document or the stored file. The master
// switch matters to the order of calls: a replacement collision is refused while privacy is on but
// can be created while it is off. The two resource builders give tests predictable values to look
// for.
config::Resource server(const std::string& name, const std::string& host, const std::string& password) {
  config::Resource r;
  r.Kind = "server";
  r.Name = name;
  r.Fields = {{"host", host}, {"password", password}};
  r.Enabled = true;
  return r;
}

class PrivacyEndpoints : public AdminFixture {
 protected:
  // The masked values the live document derives from its resources.
  std::vector<std::string> derivedValues() {
    std::vector<std::string> out;
    for (const auto& it : app().Config()->Privacy.Derived) out.push_back(it.Value);
    return out;
  }
};

TEST_F(PrivacyEndpoints, BadBodiesAnswer400AndSaveNothing) {
  config::Config cfg;
  cfg.Resources = {server("web", "10.1.1.1", "pw-one")};
  start(cfg);
  // Taken after start() and before the first request, so it is the baseline for the check after
  // the loop.
  std::string before = storedText();
  // Well-formed JSON slightly longer than 1 MiB: 1048576 letters plus the wrapping. It is refused
  // for its size, yet answers with the same message as broken JSON.
  std::string big = R"({"text":")" + std::string(1 << 20, 'a') + R"("})";
  // The message must match in full. The rows also fix what counts as missing: a host or a name
  // made only of spaces is treated like an empty one.
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    long status;
    std::string message;
  } cases[] = {
      {"PUT", "/api/privacy", "{", 400, "请求体解析失败"},
      {"PUT", "/api/privacy", R"({"enabled":"yes"})", 400, "请求体解析失败"},
      {"PUT", "/api/privacy", big, 400, "请求体解析失败"},
      {"PUT", "/api/privacy",
       R"({"enabled":true,"items":[{"name":"a","value":"v1","type":"key"},{"name":"a","value":"v2","type":"key"}]})",
       400, "条目名称重复: \"a\""},
      {"POST", "/api/privacy/preview", "[", 400, "请求体解析失败"},
      {"POST", "/api/privacy/preview", big, 400, "请求体解析失败"},
      {"POST", "/api/resources", R"({"kind":"server","name":"x","fields":{"host":1}})", 400, "请求体解析失败"},
      {"POST", "/api/resources", R"({"kind":"server","name":"x","fields":{"host":"  "}})", 400,
       "资产 \"x\" 的「IP / 域名」为必填"},
      {"POST", "/api/resources", R"({"kind":"server","name":" ","fields":{"host":"h"}})", 400, "资产名称不能为空"},
      {"PUT", "/api/resources/nope", "{", 400, "请求体解析失败"},  // malformed wins over unknown id
      {"PUT", "/api/resources/nope", R"({"kind":"custom","name":"n","fields":{"value":"v"}})", 404, "资产不存在"},
      {"DELETE", "/api/resources/nope", "", 404, "资产不存在"},
  };
  for (const auto& c : cases) {
    // The body is cut to 80 characters so that the oversized rows do not flood the failure output.
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 80));
    auto a = call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.errorMessage(), c.message);
    EXPECT_EQ(a.body.at("error").at("type"), "invalid_request_error");
  }
  // One comparison after the loop covers every row, because none of them is supposed to touch the
  // file.
  EXPECT_EQ(storedText(), before);
}

TEST_F(PrivacyEndpoints, PutStoresTheRecordAndTurnsItemsIntoResources) {
  config::Config cfg;
  // An item in the older form, held in the privacy record instead of the resource list, so the
  // first PUT has something to convert.
  cfg.Privacy.Items = {{"old", "legacy-secret-1", "key", "", "", true}};
  start(cfg);
  // An empty list does not lose the stored item: it becomes a resource.
  auto a = call("PUT", "/api/privacy", R"({"enabled":true,"items":[],"hint":false,"auto":{"enabled":true,"ipv4":true}})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("ok"), true);
  ASSERT_EQ(a.body.at("resources").as_array().size(), 1u);
  EXPECT_EQ(derivedValues(), std::vector<std::string>{"legacy-secret-1"});

  // The new item is added to the resource converted earlier instead of replacing it, so the count
  // goes from one to two and the derived values keep their order.
  a = call("PUT", "/api/privacy", R"({"enabled":true,"items":[{"name":"db","value":"pw-two","type":"key","enabled":true}]})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("resources").as_array().size(), 2u);
  EXPECT_EQ(derivedValues(), (std::vector<std::string>{"legacy-secret-1", "pw-two"}));

  auto got = call("GET", "/api/privacy");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body.at("enabled"), true);
  // The items now live in the resource list, so the record reads back with none, although the last
  // PUT sent one.
  EXPECT_TRUE(got.body.at("items").as_array().empty());
  EXPECT_EQ(got.body.at("hint"), true);  // the second body had none: the hint is on again
  // Beside the record as stored: how the shield stands with it.
  auto record = got.body.as_object();
  // Indexing a missing member would insert null, which equals neither an empty list nor an empty
  // string, so these two checks also prove that the members were sent.
  EXPECT_EQ(record["collisions"], json::array());
  EXPECT_EQ(record["rules_error"], "");
  // Both members are worked out for the answer and are not part of the stored record, so they must
  // go before it is compared with the file.
  record.erase("collisions");
  record.erase("rules_error");
  EXPECT_EQ(storedFile().at("privacy"), json::value(record));
}

TEST_F(PrivacyEndpoints, PreviewMasksOnlyWhenProtectionIsOn) {
  config::Config cfg;
  cfg.Resources = {server("web", "10.1.1.1", "pw-one")};
  start(cfg);
  const std::string text = R"({"text":"ssh 10.1.1.1 pw-one"})";
  auto a = call("POST", "/api/privacy/preview", text);
  ASSERT_EQ(a.status, 200);
  // With protection off the text comes back unchanged and the count is 0, even though the
  // resource's values occur in it. The whole body is compared, so auto_count must be absent too.
  EXPECT_EQ(a.body, parseOrNull(R"({"count":0,"enabled":false,"masked":"ssh 10.1.1.1 pw-one"})"));

  ASSERT_EQ(call("PUT", "/api/privacy", R"({"enabled":true,"auto":{"enabled":true,"email":true}})").status, 200);
  a = call("POST", "/api/privacy/preview", R"({"text":"ssh 10.1.1.1 pw-one mail a.b@corp.cn"})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body.at("enabled"), true);
  // The three hits are the host, the password and the e-mail address. Only the address was found
  // by automatic detection, hence an auto_count of 1.
  EXPECT_EQ(a.body.at("count"), 3);
  EXPECT_EQ(a.body.at("auto_count"), 1);
  std::string masked(a.body.at("masked").as_string());
  // The replacement for the host is fixed, an address from a range reserved for documentation. The
  // other two are only checked for the absence of the real values.
  EXPECT_TRUE(masked.starts_with("ssh 192.0.2.1 ")) << masked;
  for (const char* real : {"10.1.1.1", "pw-one", "a.b@corp.cn"}) EXPECT_EQ(masked.find(real), std::string::npos);
  // A preview is a trial run, so it must not add to the record of real intercepts.
  EXPECT_TRUE(app().intercepts().view().empty()) << "the preview recorded intercepts";

}

// Unlike server(), this lets the caller choose the replacement, which is how two values can be
// forced onto the same one.
config::Resource custom(const std::string& name, const std::string& value, const std::string& replacement) {
  config::Resource r;
  r.Kind = "custom";
  r.Name = name;
  r.Fields = {{"value", value}, {"replacement", replacement}};
  r.Enabled = true;
  return r;
}

// Two values with one replacement: both are still masked, the console is told which, and
// the endpoints refuse a new collision but never a save that removes one or turns
// privacy off.
TEST_F(PrivacyEndpoints, CollisionsAreNamedRefusedWhenNewAndNeverUnmask) {
  config::Config cfg;
  cfg.Privacy.Enabled = true;
  cfg.Resources = {custom("a", "alpha-value", "same-rep")};
  start(cfg);
  auto b = R"({"kind":"custom","name":"b","fields":{"value":"beta-value","replacement":"same-rep"},"enabled":true})";
  auto refused = call("POST", "/api/resources", b);
  EXPECT_EQ(refused.status, 400);
  // The refusal must name both values and the shared replacement, so the user can tell which
  // resources clash.
  for (const char* v : {"alpha-value", "beta-value", "same-rep"})
    EXPECT_NE(refused.errorMessage().find(v), std::string::npos) << refused.errorMessage();
  // The same clash arrives as a privacy item. Items turn into resources, so this route has to
  // apply the same check.
  auto viaPrivacy = call("PUT", "/api/privacy",
                         R"({"enabled":true,"items":[{"name":"b","value":"beta-value","type":"other","replace_mode":"manual",
                             "replacement":"same-rep","enabled":true}]})");
  EXPECT_EQ(viaPrivacy.status, 400);
  EXPECT_NE(viaPrivacy.errorMessage().find("alpha-value"), std::string::npos) << viaPrivacy.errorMessage();
  // Neither refused request may leave its resource behind in the live document.
  EXPECT_EQ(app().Config()->Resources.size(), 1u);

  // With privacy off the collision can be made; turning privacy on keeps it, named.
  ASSERT_EQ(call("PUT", "/api/privacy", R"({"enabled":false})").status, 200);
  // The body refused above is accepted now, only because privacy is off.
  ASSERT_EQ(call("POST", "/api/resources", b).status, 200);
  ASSERT_EQ(call("PUT", "/api/privacy", R"({"enabled":true})").status, 200);
  auto got = call("GET", "/api/privacy");
  ASSERT_EQ(got.body.at("collisions").as_array().size(), 1u);
  EXPECT_EQ(got.body.at_pointer("/collisions/0/values"), (json::array{"alpha-value", "beta-value"}));
  EXPECT_EQ(got.body.at_pointer("/collisions/0/replacement"), "same-rep");
  EXPECT_FALSE(got.body.at_pointer("/collisions/0/message").as_string().empty());
  EXPECT_EQ(got.body.at("rules_error"), "");
  auto preview = call("POST", "/api/privacy/preview", R"({"text":"alpha-value beta-value"})");
  // Both values are still hidden. The collision costs the distinction between them, not the
  // masking.
  EXPECT_EQ(preview.body.at("masked"), "same-rep same-rep");

  // Another change that keeps the collision passes; removing it passes.
  ASSERT_EQ(call("POST", "/api/resources", R"({"kind":"custom","name":"c","fields":{"value":"gamma-value"},"enabled":true})")
                .status,
            200);
  // The request carried no ID for b, so the one it was given is looked up by name.
  std::string idB;
  for (const auto& r : app().Config()->Resources)
    if (r.Name == "b") idB = r.ID;
  ASSERT_EQ(call("DELETE", "/api/resources/" + idB).status, 200);
  // With b gone, only one value uses the replacement and no collision is left.
  EXPECT_TRUE(call("GET", "/api/privacy").body.at("collisions").as_array().empty());
}

// Rules that cannot be built at all (here: more bytes of values than the matcher takes,
// as a hand-edited file could hold) are reported by the privacy and status endpoints.
TEST_F(PrivacyEndpoints, RulesThatCannotBeBuiltAreReported) {
  config::Config cfg;
  cfg.Privacy.Enabled = true;
  // One byte over the limit, placed directly in the starting config so that no endpoint has a
  // chance to refuse it.
  cfg.Resources = {custom("huge", std::string(privacy::Rules::kMaxValueBytes + 1, 'z'), "")};
  start(cfg);
  // The text is copied into a string because the answer it belongs to is gone at the end of the
  // statement.
  std::string why(call("GET", "/api/privacy").body.at("rules_error").as_string());
  EXPECT_NE(why.find("超过上限"), std::string::npos) << why;
  EXPECT_EQ(call("GET", "/api/status").body.at("privacy_rules_error"), json::value(why));
  auto a = call("POST", "/api/privacy/preview", R"({"text":"x"})");
  // When the rules cannot be built the preview fails outright; it does not hand the text back
  // unmasked.
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.errorMessage().starts_with("规则编译失败: ")) << a.errorMessage();
  // Turning privacy off is always possible; the status then has nothing to report.
  ASSERT_EQ(call("PUT", "/api/privacy", R"({"enabled":false})").status, 200);
  EXPECT_EQ(call("GET", "/api/status").body.at("privacy_rules_error"), "");
}

TEST_F(PrivacyEndpoints, InterceptsAreListedAndCleared) {
  start();
  // The first batch holds two different values and the second repeats one of them, so total is 3
  // hits and count is 2 distinct values.
  app().intercepts().record({{"10.1.1.1", "192.0.2.1", "list"}, {"a@b.cn", "x@y.cn", "email"}});
  app().intercepts().record({{"10.1.1.1", "192.0.2.1", "list"}});
  auto a = call("GET", "/api/privacy/intercepts");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body.at("total"), 3);
  EXPECT_EQ(a.body.at("count"), 2);
  EXPECT_EQ(a.body.at_pointer("/items/0/value"), "10.1.1.1");
  EXPECT_EQ(a.body.at_pointer("/items/0/count"), 2);
  EXPECT_EQ(call("DELETE", "/api/privacy/intercepts").body, parseOrNull(R"({"ok":true})"));
  // Clearing resets the totals as well as the list.
  EXPECT_EQ(call("GET", "/api/privacy/intercepts").body, parseOrNull(R"({"count":0,"items":[],"total":0})"));
}

TEST_F(PrivacyEndpoints, ResourcesAreListedCreatedChangedAndDeleted) {
  start();
  auto list = call("GET", "/api/resources");
  ASSERT_EQ(list.status, 200);
  EXPECT_TRUE(list.body.at("resources").as_array().empty());
  EXPECT_EQ(list.body.at("labels"),
            parseOrNull(R"({"apikey":"密钥管理","custom":"其他","database":"数据库","server":"服务器信息"})"));
  EXPECT_EQ(list.body.at_pointer("/schemas/server/0"),
            parseOrNull(R"({"key":"host","label":"IP / 域名","required":true,"secret":false})"));
  EXPECT_EQ(list.body.at("schemas").at("database").as_array().size(), 5u);

  // A kind without a schema is stored as "custom" with only the custom fields.
  auto a = call("POST", "/api/resources",
                R"({"id":"mine","kind":"printer","name":" p ","fields":{"value":"v-123","host":"h"},"enabled":true,
                    "created_at":"2024-01-02T03:04:05Z"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto& made = a.body.at_pointer("/resources/0").as_object();
  // Copied because the reference above points into the answer, which the next request overwrites,
  // while the ID is needed for the deletion at the end.
  std::string id(made.at("id").as_string());
  EXPECT_EQ(id.size(), 12u);
  // The ID sent by the client is ignored and a new one of 12 characters is assigned.
  EXPECT_NE(id, "mine");
  EXPECT_EQ(made.at("kind"), "custom");
  EXPECT_EQ(made.at("name"), "p");
  EXPECT_EQ(made.at("fields"), parseOrNull(R"({"value":"v-123"})"));
  // A creation keeps the time given in the body, whereas the later update ignores it.
  EXPECT_EQ(made.at("created_at"), "2024-01-02T03:04:05Z");

  a = call("POST", "/api/resources",
           R"({"kind":"server","name":"web","fields":{"host":"10.1.1.1","password":"pw-one"},"enabled":true})");
  ASSERT_EQ(a.status, 200);
  // New resources are appended, so this one has index 1, after the printer entry.
  std::string web(a.body.at_pointer("/resources/1/id").as_string());
  // The values follow the order of the resources and, within the server, host before password.
  EXPECT_EQ(derivedValues(), (std::vector<std::string>{"v-123", "10.1.1.1", "pw-one"}));

  // The body replaces the resource: the password goes, and with it its masked value.
  a = call("PUT", "/api/resources/" + web,
           R"({"kind":"server","name":"web","fields":{"host":"10.1.1.1"},"enabled":true,"created_at":"1999"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at_pointer("/resources/1/fields"), parseOrNull(R"({"host":"10.1.1.1"})"));
  EXPECT_NE(a.body.at_pointer("/resources/1/created_at"), "1999");
  EXPECT_EQ(derivedValues(), (std::vector<std::string>{"v-123", "10.1.1.1"}));
  // Without `enabled` it stays listed but masks nothing.
  a = call("PUT", "/api/resources/" + web, R"({"kind":"server","name":"web","fields":{"host":"10.1.1.1"}})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body.at_pointer("/resources/1/enabled"), false);
  EXPECT_EQ(derivedValues(), std::vector<std::string>{"v-123"});

  a = call("DELETE", "/api/resources/" + id);
  ASSERT_EQ(a.status, 200);
  // The server entry remains but is disabled, so one resource is listed while no value is derived.
  EXPECT_EQ(a.body.at("resources").as_array().size(), 1u);
  EXPECT_TRUE(derivedValues().empty());
  EXPECT_EQ(storedFile().at("resources"), a.body.at("resources"));
}

}  // namespace
}  // namespace corvane::admintest
