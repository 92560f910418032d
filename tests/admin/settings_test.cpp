// GET and PUT /api/settings over HTTP.
#include <cstdio>

#include "admin_fixture.h"

namespace corvane::admintest {
namespace {

// These tests read and change the gateway's settings over HTTP, starting from one fixed document
// that has an access key set. A test starts the gateway, sends a PUT, and then checks the result
// through a GET, the live document or the stored file. The key needs care: calls must carry the
// one currently in force, and a PUT that leaves the key out clears it. For that reason bodies that
// are meant to change something else repeat the key.
class AdminSettings : public AdminFixture {
 protected:
  static config::Config initial() {
    config::Config cfg;
    cfg.Port = 9000;
    cfg.AccessKey = "old-key";
    // 8 MiB in bytes, 8388608. The PUT body gives this limit in whole MiB, while the document and
    // the GET answer hold bytes.
    cfg.MaxBody = 8 << 20;
    cfg.AutoFetchModels = true;
    cfg.AutoFetchMinutes = 30;
    cfg.LogDetailPersist = true;
    cfg.LogDetailKeep = 100;
    return cfg;
  }
  // The default matches the key in initial(). After a PUT that changes the key, the new one has to
  // be passed in.
  std::vector<std::string> keyHeader(const std::string& key = "old-key") { return {"x-api-key: " + key}; }
};

TEST_F(AdminSettings, GetShowsTheCurrentValues) {
  start(initial());
  auto a = call("GET", "/api/settings", "", keyHeader());
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(a.body, parseOrNull(R"({"access_key":"old-key","allowed_origins":[],"auto_fetch_minutes":30,
      "auto_fetch_models":true,"log_detail_keep":100,"log_detail_persist":true,"max_body":8388608,"port":9000})"));
}

// Each body is applied to the same starting document; `changes` lists the members of
// GET /api/settings expected to differ from it afterwards.
TEST_F(AdminSettings, PutAppliesEachMemberByItsRule) {
  // Out-of-range ports and body limits are ignored, not refused: the answer is still 200. Other
  // values are pulled into range, so a keep of 900 becomes 500 and an interval of -3 becomes 0. A
  // body limit of 64 is stored as 64 × 1048576 = 67108864. portChanged is true only when a valid
  // port differs from the current 9000.
  struct Case {
    const char* name;
    const char* body;
    const char* changes;
    bool portChanged;
  } cases[] = {
      {"port out of range", R"({"port":70000,"access_key":"old-key"})", "{}", false},
      {"port zero", R"({"port":0,"access_key":"old-key"})", "{}", false},
      {"new port, key trimmed", R"({"port":9100,"access_key":"  new-key \t"})",
       R"({"port":9100,"access_key":"new-key"})", true},
      {"same port again", R"({"port":9000,"access_key":"old-key"})", "{}", false},
      {"body limit zero", R"({"max_body_mb":0,"access_key":"old-key"})", "{}", false},
      {"body limit too large", R"({"max_body_mb":5000,"access_key":"old-key"})", "{}", false},
      {"body limit", R"({"max_body_mb":64,"access_key":"old-key"})", R"({"max_body":67108864})", false},
      {"keep zero ignored", R"({"log_detail_keep":0,"access_key":"old-key"})", "{}", false},
      {"keep capped", R"({"log_detail_keep":900,"access_key":"old-key"})", R"({"log_detail_keep":500})", false},
      {"negative interval", R"({"auto_fetch_minutes":-3,"access_key":"old-key"})", R"({"auto_fetch_minutes":0})",
       false},
      {"switches", R"({"auto_fetch_models":false,"log_detail_persist":false,"access_key":"old-key"})",
       R"({"auto_fetch_models":false,"log_detail_persist":false})", false},
      {"members matched without case", R"({"PORT":9200,"Access_Key":"old-key"})", R"({"port":9200})", true},
      {"unknown members ignored", R"({"channels":[],"access_key":"old-key","bogus":1})", "{}", false},
      {"allowed origins kept in one form, each once",
       R"({"allowed_origins":[" https://Chat.Example.com/ ","null","https://chat.example.com",""],"access_key":"old-key"})",
       R"({"allowed_origins":["https://chat.example.com","null"]})", false},
      // The key is always applied: a body without it switches the access check off.
      {"key absent clears it", R"({"max_body_mb":1})", R"({"max_body":1048576,"access_key":""})", false},
      {"key null clears it", R"({"access_key":null})", R"({"access_key":""})", false},
      {"port out of range without key", R"({"port":70000})", R"({"access_key":""})", false},
      {"explicit empty key switches the check off", R"({"access_key":""})", R"({"access_key":""})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file saved by the previous row. Otherwise the check of the stored document could
    // pass on old contents.
    std::remove(cfgPath().c_str());
    start(initial());
    auto before = call("GET", "/api/settings", "", keyHeader()).body.as_object();

    auto put = call("PUT", "/api/settings", c.body, keyHeader());
    ASSERT_EQ(put.status, 200) << put.raw;
    EXPECT_EQ(put.body, (json::object{{"ok", true}, {"port_changed", c.portChanged}}));

    json::object expected = before;
    auto changes = parseOrNull(c.changes);
    // Lays the row's changes over the settings read before the PUT, so a member that changes
    // without being listed fails the comparison.
    for (const auto& kv : changes.as_object()) expected[kv.key()] = kv.value();
    // The following GET has to use the key that the PUT left in force. If it is empty, the access
    // check is off and the header does not matter.
    std::string newKey(expected["access_key"].as_string());
    auto after = call("GET", "/api/settings", "", keyHeader(newKey));
    ASSERT_EQ(after.status, 200);
    EXPECT_EQ(after.body, json::value(expected));

    // The document on disk carries the same values.
    auto file = storedFile();
    ASSERT_TRUE(file.is_object());
    // Only the members shown by the endpoint are compared, as the file may hold others too.
    for (const auto& kv : expected) EXPECT_EQ(file.at(kv.key()), kv.value()) << kv.key();
    // Ends this row's gateway before the next row deletes the config file and starts another.
    gw_.reset();
  }
}

TEST_F(AdminSettings, NewPortIsReportedButTheListenerStays) {
  start(initial());
  // The spaces around the key are trimmed, so the calls below use "k2".
  ASSERT_EQ(call("PUT", "/api/settings", R"({"port":9300,"access_key":" k2 "})", keyHeader()).status, 200);
  // The new key applies to the very next request; the old one no longer opens the API.
  EXPECT_EQ(call("GET", "/api/status", "", keyHeader()).status, 401);
  auto status = call("GET", "/api/status", "", keyHeader("k2"));
  ASSERT_EQ(status.status, 200);  // served on the port the gateway started on
  EXPECT_EQ(status.body.at("port"), 9300);
  // The reported address follows the configured port, not the one that is serving this request.
  EXPECT_EQ(status.body.at("base_url"), "http://127.0.0.1:9300");
}

TEST_F(AdminSettings, BadBodiesAreRefusedAndChangeNothing) {
  start(initial());
  // Valid JSON, with the port placed after more than 1 MiB of padding, so it is the size that gets
  // it refused.
  std::string big = R"({"note":")" + std::string(1 << 20, 'x') + R"(","port":9400})";
  const std::string bodies[] = {
      "not json", R"({"port":"9400"})", R"({"access_key":5})", R"({"auto_fetch_models":"yes"})",
      R"({"port":9400.5})", "[1,2]", R"({"port":9400)", big,
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    auto a = call("PUT", "/api/settings", body, keyHeader());
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, parseOrNull(R"({"error":{"message":"请求体解析失败","type":"invalid_request_error"}})"));
  }
  EXPECT_EQ(app().Config()->Port, 9000);
  // None of these bodies carries a valid key, so applying even part of one would have cleared or
  // changed it.
  EXPECT_EQ(app().Config()->AccessKey, "old-key");
  EXPECT_TRUE(storedFile().is_null()) << "nothing may have been written";
}

TEST_F(AdminSettings, SaveFailureAnswers500ButTheChangeIsLive) {
  // config.json's directory is a regular file: every write fails.
  ASSERT_FALSE(common::writeFileAtomic(dir_.file("blocker"), "x", 0644));
  config::Config cfg = initial();
  config::normalize(cfg);
  // Built directly, not through start(), so that the config path can run through the blocking
  // file.
  gw_ = std::make_unique<testing::RunningGateway>(cfg, dir_.file("blocker") + "/config.json");
  auto a = call("PUT", "/api/settings", R"({"max_body_mb":2,"access_key":"old-key"})", keyHeader());
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(a.errorMessage().rfind("保存失败: ", 0) == 0) << a.raw;
  EXPECT_GT(a.errorMessage().size(), std::string("保存失败: ").size());
  EXPECT_EQ(a.body.at("error").at("type"), "invalid_request_error");
  // The limit of 2 MiB, 2097152 bytes, is in force although it could not be saved.
  EXPECT_EQ(call("GET", "/api/settings", "", keyHeader()).body.at("max_body"), 2097152);
}

}  // namespace
}  // namespace corvane::admintest

namespace corvane::admintest {
namespace {

TEST_F(AdminSettings, DetailStorageFollowsTheSettingsAtOnce) {
  start(initial());
  ASSERT_EQ(call("PUT", "/api/settings", R"({"log_detail_persist":false,"access_key":"old-key"})", keyHeader()).status,
            200);
  // An empty path is how the detail store shows that it is not writing to disk.
  EXPECT_EQ(app().details()->path(), "");
  ASSERT_EQ(call("PUT", "/api/settings", R"({"log_detail_persist":true,"log_detail_keep":7,"access_key":"old-key"})",
                 keyHeader())
                .status,
            200);
  // The same running gateway takes up the file again, together with the new limit of 7, without a
  // restart.
  EXPECT_EQ(app().details()->path(), dir_.file("details.json"));
  EXPECT_EQ(app().details()->keep(), 7);
}

}  // namespace
}  // namespace corvane::admintest
