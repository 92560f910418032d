// The channel endpoints over HTTP: list, create, update, delete and test.
#include <atomic>
#include <set>
#include <thread>

#include "admin/handlers.h"
#include "admin_fixture.h"
#include "fakes/fake_upstream.h"

namespace corvane::admintest {
namespace {

using fakes::FakeUpstream;
using fakes::Reply;

const char kParseFailed[] = R"({"error":{"message":"请求体解析失败","type":"invalid_request_error"}})";
const char kNoChannel[] = R"({"error":{"message":"渠道不存在","type":"invalid_request_error"}})";

class AdminChannels : public AdminFixture {
 protected:
  // Creates a channel through the API and returns its view.
  json::object create(const std::string& body) {
    auto a = call("POST", "/api/channels", body);
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body.is_object() ? a.body.as_object() : json::object{};
  }
  std::string idOf(const json::object& view) { return std::string(view.at("id").as_string()); }
  // The stored channel with this id, from the document on disk.
  json::value storedChannel(const std::string& id) {
    auto file = storedFile();
    if (!file.is_object()) return nullptr;
    for (const auto& ch : file.at("channels").as_array())
      if (ch.at("id") == id.c_str()) return ch;
    return nullptr;
  }
};

TEST(AdminKeyMask, ShowsOnlyTheEndsOfLongKeys) {
  struct {
    const char* key;
    const char* mask;
  } cases[] = {
      {"", ""}, {"k", "****"}, {"12345678", "****"}, {"123456789", "123456****6789"},
      {"sk-abcdefghijklmnop", "sk-abc****mnop"},
  };
  for (const auto& c : cases) EXPECT_EQ(admin::keyMask(c.key), c.mask) << c.key;
}

TEST_F(AdminChannels, CreateNormalisesFillsDefaultsAndNeverShowsTheKey) {
  start();
  auto view = create(R"({"name":"  Main ","kind":" ANTHROPIC ","base_url":" https://api.example.com/v1/// ",
      "api_key":" sk-abcdefghijklmnop ","auth_mode":"Bearer","models":[" m1 ","M1","","m2"],"note":"n"})");
  std::string id = idOf(view);
  EXPECT_EQ(id.size(), 12u);
  EXPECT_FALSE(view.contains("api_key"));
  json::object expected = parseOrNull(R"({"id":"","name":"Main","kind":"anthropic",
      "base_url":"https://api.example.com/v1","auth_mode":"bearer","models":["m1","m2"],"catch_all":false,
      "enabled":true,"priority":10,"timeout_sec":900,"first_byte_sec":120,"stream_idle_sec":600,"note":"n","key_mask":"sk-abc****mnop","key_set":true,
      "created_at":"","updated_at":""})").as_object();
  expected["id"] = id;
  expected["created_at"] = view.at("created_at");
  EXPECT_FALSE(view.at("created_at").as_string().empty());
  EXPECT_EQ(view, expected);
  // The members come in the order of the view.
  std::vector<std::string> keys;
  for (const auto& kv : view) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "kind", "base_url", "auth_mode", "models", "catch_all",
                                            "enabled", "priority", "timeout_sec", "first_byte_sec", "stream_idle_sec", "note",
                                            "key_mask", "key_set",
                                            "created_at", "updated_at"}));

  // Stored with the trimmed key and a timestamp from the save.
  auto stored = storedChannel(id);
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored.at("api_key"), "sk-abcdefghijklmnop");
  EXPECT_FALSE(stored.at("updated_at").as_string().empty());
  // The listing never carries the key either.
  auto list = call("GET", "/api/channels");
  EXPECT_EQ(list.raw.find("sk-abcdefghijklmnop"), std::string::npos);
}

TEST_F(AdminChannels, CreateDefaultsAndExplicitValues) {
  start();
  struct {
    const char* extra;
    const char* expect;
  } cases[] = {
      {"", R"({"kind":"openai","enabled":true,"priority":10,"timeout_sec":900,"first_byte_sec":120,
              "stream_idle_sec":600,"catch_all":false,"models":[]})"},
      {R"(,"kind":"Gemini","priority":0,"timeout_sec":-5,"first_byte_sec":0,"stream_idle_sec":-1)",
       R"({"kind":"openai","priority":10,"timeout_sec":900,"first_byte_sec":120,"stream_idle_sec":600})"},
      {R"(,"first_byte_sec":5,"stream_idle_sec":30)", R"({"first_byte_sec":5,"stream_idle_sec":30})"},
      {R"(,"enabled":false,"catch_all":true,"priority":3,"timeout_sec":30)",
       R"({"enabled":false,"catch_all":true,"priority":3,"timeout_sec":30})"},
      {R"(,"auth_mode":"basic")", R"({"auth_mode":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto view = create(std::string(R"({"name":"c","base_url":"http://h","api_key":"k")") + c.extra + "}");
    auto want = parseOrNull(c.expect);
    for (const auto& kv : want.as_object()) EXPECT_EQ(view[kv.key()], kv.value()) << kv.key();
  }
}

TEST_F(AdminChannels, InvalidChannelsAreRefusedAndNothingIsStored) {
  start();
  struct {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"name":"  ","base_url":"http://h","api_key":"k"})", "渠道名称不能为空"},
      {R"({"name":"c","base_url":"","api_key":"k"})", "Base URL 不能为空"},
      {R"({"name":"c","base_url":"ftp://h","api_key":"k"})", "Base URL 不合法: ftp://h"},
      {R"({"name":"c","base_url":"example.com","api_key":"k"})", "Base URL 不合法: example.com"},
      {R"({"name":"c","base_url":"http://h","api_key":"   "})", "API Key 不能为空"},
  };
  for (const auto& c : cases) {
    auto a = call("POST", "/api/channels", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.errorMessage(), c.message);
    EXPECT_EQ(a.body.at("error").at("type"), "invalid_request_error");
  }
  for (const char* body : {"{", R"({"name":5})", R"({"models":"m1"})", R"({"priority":"1"})", "[]"}) {
    auto a = call("POST", "/api/channels", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, parseOrNull(kParseFailed));
  }
  EXPECT_TRUE(app().Config()->Channels.empty());
  EXPECT_TRUE(storedFile().is_null());
}

TEST_F(AdminChannels, ListIsOrderedByPriorityThenName) {
  start();
  create(R"({"name":"b","base_url":"http://h","api_key":"k"})");
  create(R"({"name":"z","base_url":"http://h","api_key":"k","priority":1})");
  create(R"({"name":"a","base_url":"http://h","api_key":"k"})");
  create(R"({"name":"B","base_url":"http://h","api_key":"k","priority":10})");
  auto list = call("GET", "/api/channels");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> names;
  for (const auto& ch : list.body.at("channels").as_array()) names.emplace_back(ch.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"z", "B", "a", "b"}));
}

TEST_F(AdminChannels, UpdateAppliesEachMemberByItsRule) {
  start();
  const std::string base = R"({"name":"main","kind":"anthropic","base_url":"http://h","api_key":"sk-abcdefghijklmnop",
      "auth_mode":"x-api-key","models":["m1","m2"],"catch_all":true,"enabled":true,"priority":3,"timeout_sec":30,
      "note":"keep?"})";
  struct Case {
    const char* name;
    const char* body;
    const char* changes;  // members of the view expected to differ from the created channel
    const char* key;      // the key stored afterwards
  } cases[] = {
      {"only enabled", R"({"enabled":false})", R"({"enabled":false,"auth_mode":"","note":""})", "sk-abcdefghijklmnop"},
      {"mask sent back", R"({"api_key":"sk-abc****mnop","auth_mode":"x-api-key","note":"keep?"})", "{}",
       "sk-abcdefghijklmnop"},
      {"empty key", R"({"api_key":"","auth_mode":"x-api-key","note":"keep?"})", "{}", "sk-abcdefghijklmnop"},
      {"new key", R"({"api_key":" sk-0123456789 ","auth_mode":"x-api-key","note":"keep?"})",
       R"({"key_mask":"sk-012****6789"})", "sk-0123456789"},
      {"models cleared", R"({"models":[],"auth_mode":"x-api-key","note":"keep?"})", R"({"models":[]})",
       "sk-abcdefghijklmnop"},
      {"models null keeps", R"({"models":null,"auth_mode":"x-api-key","note":"keep?"})", "{}", "sk-abcdefghijklmnop"},
      {"models replaced", R"({"models":["x"," X ","y"],"auth_mode":"x-api-key","note":"keep?"})",
       R"({"models":["x","y"]})", "sk-abcdefghijklmnop"},
      {"texts and numbers", R"({"name":" other ","kind":"OpenAI","base_url":"https://h2/","catch_all":false,
          "priority":0,"timeout_sec":0,"note":"new"})",
       R"({"name":"other","kind":"openai","base_url":"https://h2","catch_all":false,"priority":10,
          "timeout_sec":900,"note":"new","auth_mode":""})",
       "sk-abcdefghijklmnop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = create(base);
    std::string id = idOf(created);
    auto a = call("PUT", "/api/channels/" + id, c.body);
    ASSERT_EQ(a.status, 200) << a.raw;
    json::object expected = created;
    auto changes = parseOrNull(c.changes);
    for (const auto& kv : changes.as_object()) expected[kv.key()] = kv.value();
    auto got = a.body.as_object();
    EXPECT_FALSE(got.at("updated_at").as_string().empty());
    EXPECT_EQ(got.at("created_at"), created.at("created_at"));
    expected["updated_at"] = got.at("updated_at");
    EXPECT_EQ(got, expected);
    EXPECT_EQ(storedChannel(id).at("api_key"), c.key);
  }
}

TEST_F(AdminChannels, UpdateRefusals) {
  start();
  std::string id = idOf(create(R"({"name":"main","base_url":"http://h","api_key":"k"})"));
  auto before = storedText();

  // The id is looked up before the body is read, and compared exactly.
  auto a = call("PUT", "/api/channels/nope", "not json");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, parseOrNull(kNoChannel));
  std::string upper = id;
  for (auto& ch : upper) ch = char(std::toupper(ch));
  if (upper != id) EXPECT_EQ(call("PUT", "/api/channels/" + upper, "{}").status, 404);

  a = call("PUT", "/api/channels/" + id, R"({"base_url":"nope"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.errorMessage(), "Base URL 不合法: nope");

  a = call("PUT", "/api/channels/" + id, R"({"enabled":"no"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, parseOrNull(kParseFailed));

  EXPECT_EQ(storedText(), before);
  EXPECT_EQ(app().Config()->Channels.at(0).BaseURL, "http://h");
}

TEST_F(AdminChannels, DeleteRemovesOnlyThatChannel) {
  start();
  std::string keep = idOf(create(R"({"name":"keep","base_url":"http://h","api_key":"k"})"));
  std::string drop = idOf(create(R"({"name":"drop","base_url":"http://h","api_key":"k"})"));

  auto before = storedText();
  auto a = call("DELETE", "/api/channels/unknown");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, parseOrNull(kNoChannel));
  EXPECT_EQ(storedText(), before);

  a = call("DELETE", "/api/channels/" + drop);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (json::object{{"ok", true}}));
  EXPECT_TRUE(storedChannel(drop).is_null());
  EXPECT_TRUE(storedChannel(keep).is_object());
  EXPECT_EQ(call("DELETE", "/api/channels/" + drop).status, 404);
}

// Overlapping creates and updates from many clients: every one of them must be in the
// stored document afterwards, and the file must match the live document.
TEST_F(AdminChannels, ConcurrentEditsLoseNothing) {
  start();
  constexpr int kThreads = 8, kRounds = 6;
  std::vector<std::string> ids;
  for (int t = 0; t < kThreads; ++t)
    ids.push_back(idOf(create(R"({"name":"u)" + std::to_string(t) + R"(","base_url":"http://h","api_key":"k"})")));

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::string tag = std::to_string(t) + "-" + std::to_string(r);
        auto c = call("POST", "/api/channels",
                      R"({"name":"new-)" + tag + R"(","base_url":"http://h","api_key":"k"})");
        auto u = call("PUT", "/api/channels/" + ids[t], R"({"note":")" + tag + R"(","models":["m-)" + tag + R"("]})");
        if (c.status != 200 || u.status != 200) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);

  auto file = storedFile();
  ASSERT_TRUE(file.is_object());
  const auto& stored = file.at("channels").as_array();
  EXPECT_EQ(stored.size(), size_t(kThreads + kThreads * kRounds));
  std::set<std::string> names;
  for (const auto& ch : stored) names.insert(std::string(ch.at("name").as_string()));
  for (int t = 0; t < kThreads; ++t)
    for (int r = 0; r < kRounds; ++r)
      EXPECT_TRUE(names.count("new-" + std::to_string(t) + "-" + std::to_string(r))) << t << "-" << r;
  // Each updated channel holds its last update.
  for (int t = 0; t < kThreads; ++t) {
    std::string last = std::to_string(t) + "-" + std::to_string(kRounds - 1);
    auto ch = storedChannel(ids[t]);
    EXPECT_EQ(ch.at("note"), last.c_str());
    EXPECT_EQ(ch.at("models"), (json::array{json::value("m-" + last)}));
  }
  EXPECT_EQ(storedText(), config::encodeConfig(*app().Config()));
}

class AdminChannelTest : public AdminChannels {
 protected:
  std::string add(const std::string& kind, std::vector<std::string> models, bool enabled = true) {
    auto ch = makeChannel("up-" + kind, up_.baseURL(), std::move(models));
    ch.Kind = kind;
    ch.Enabled = enabled;
    config::Config cfg;
    cfg.Channels = {ch};
    start(cfg);
    return app().Config()->Channels.at(0).ID;
  }
  FakeUpstream up_;
};

TEST_F(AdminChannelTest, AnthropicDefaultsGoToTheMessagesPath) {
  std::string id = add("anthropic", {});
  auto a = call("POST", "/api/channels/" + id + "/test", "{}");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("ok"), true);
  EXPECT_EQ(a.body.at("status"), 200);
  EXPECT_EQ(a.body.at("channel"), "up-anthropic");
  EXPECT_EQ(a.body.at("model"), "claude-3-5-haiku-latest");
  EXPECT_TRUE(a.body.at("dur_ms").is_int64());
  EXPECT_FALSE(a.body.at("reply").as_string().empty());

  auto got = up_.lastRequest();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, "/v1/messages");
  EXPECT_EQ(got->body,
            R"({"max_tokens":32,"messages":[{"content":"ping","role":"user"}],"model":"claude-3-5-haiku-latest","stream":false})");
  EXPECT_EQ(got->header("x-api-key"), "sk-up-anthropic-secret-key");
  EXPECT_EQ(got->header("content-type"), "application/json");
}

TEST_F(AdminChannelTest, OpenAIUsesTheFirstModelAndTheGivenPrompt) {
  std::string id = add("openai", {"first", "second"}, /*enabled=*/false);  // disabled channels can be tested
  auto a = call("POST", "/api/channels/" + id + "/test", R"({"prompt":"  hello  "})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("ok"), true);
  EXPECT_EQ(a.body.at("model"), "first");
  auto got = up_.lastRequest();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, "/v1/chat/completions");
  EXPECT_EQ(got->body, R"({"messages":[{"content":"hello","role":"user"}],"model":"first","stream":false})");
  EXPECT_EQ(got->header("authorization"), "Bearer sk-up-openai-secret-key");

  a = call("POST", "/api/channels/" + id + "/test", R"({"model":" other "})");
  EXPECT_EQ(a.body.at("model"), "other");
  EXPECT_EQ(up_.lastRequest()->bodyJSON().at("model"), "other");
}

TEST_F(AdminChannelTest, UpstreamRefusalIsReportedWithItsText) {
  std::string id = add("openai", {});
  std::string longError = R"({"error":")" + std::string(500, 'e') + R"("})";
  up_.enqueue("/v1/chat/completions", Reply::text(401, longError, "application/json"));
  auto a = call("POST", "/api/channels/" + id + "/test", "{}");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body.at("ok"), false);
  EXPECT_EQ(a.body.at("status"), 401);
  EXPECT_EQ(a.body.at("reply"), (longError.substr(0, 400) + "…").c_str());

  up_.enqueue("/v1/chat/completions", Reply::text(503, "busy"));
  a = call("POST", "/api/channels/" + id + "/test", "{}");
  EXPECT_EQ(a.body.at("ok"), false);
  EXPECT_EQ(a.body.at("status"), 503);
  EXPECT_EQ(a.body.at("reply"), "busy");
}

TEST_F(AdminChannelTest, UnreachableUpstreamIsAFailedTestNotAFailedRequest) {
  config::Config cfg;
  cfg.Channels = {makeChannel("gone", "http://127.0.0.1:1")};
  start(cfg);
  std::string id = app().Config()->Channels.at(0).ID;
  auto a = call("POST", "/api/channels/" + id + "/test", "{}");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body.at("ok"), false);
  EXPECT_FALSE(a.body.at("error").as_string().empty());
  EXPECT_TRUE(a.body.at("dur_ms").is_int64());
  EXPECT_FALSE(a.body.as_object().contains("status"));
}

TEST_F(AdminChannelTest, TheBodyIsReadAsOneJSONValue) {
  std::string id = add("openai", {"listed"});
  EXPECT_EQ(call("POST", "/api/channels/unknown/test", "{}").body, parseOrNull(kNoChannel));
  struct Case {
    const char* body;
    long status;
    const char* model;  // sent upstream when the test runs
  } cases[] = {
      {"", 400, nullptr},
      {"{", 400, nullptr},
      {"not json", 400, nullptr},
      {"[]", 400, nullptr},
      {R"({"model":1})", 400, nullptr},
      {"{}", 200, "listed"},
      {"null", 200, "listed"},
      // The value the body starts with is read; what follows it is not.
      {R"({"model":"first"} {"model":"second"})", 200, "first"},
      {"{\"model\":\"m\"}\ntrailing text", 200, "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    up_.clearReceived();
    auto a = call("POST", "/api/channels/" + id + "/test", c.body);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(a.body, parseOrNull(kParseFailed));
      EXPECT_EQ(up_.requestCount(), 0u);
    } else {
      EXPECT_EQ(a.body.at("model"), c.model);
      EXPECT_EQ(up_.lastRequest()->bodyJSON().at("model"), c.model);
    }
  }
}

}  // namespace
}  // namespace corvane::admintest
