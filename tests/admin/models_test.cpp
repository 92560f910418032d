// The model catalogue, the on-demand model-list fetch, and the merge rules.
#include "admin/models.h"
#include "admin_fixture.h"
#include "support/wait.h"
#include "common/strings.h"
#include "fakes/fake_upstream.h"

namespace corvane::admintest {
namespace {

using fakes::FakeUpstream;
using fakes::Reply;

using Names = std::vector<std::string>;

// These tests check how model names are merged, compared, listed and fetched, first by direct
// calls and then over HTTP against a gateway running in the test. A gateway test builds a config,
// starts the gateway with it, and only then reads channel IDs or makes calls, because both depend
// on the running document. Where a fetch test needs a particular upstream reply, it queues that
// reply on the fake upstream before calling the endpoint. The expected results rest on one rule
// throughout: names that differ only in letter case are the same model.
TEST(AdminModelMerge, FetchedNamesLeadAndNothingIsRemoved) {
  struct {
    Names existing, fetched, merged;
  } cases[] = {
      {{"a", "b"}, {"B", "c"}, {"B", "c", "a"}},
      {{"a", "b"}, {"b", "a"}, {"b", "a"}},
      {{" a ", "", "A"}, {}, {"a"}},
      {{}, {" x ", "X", "", "y"}, {"x", "y"}},
      {{}, {}, {}},
  };
  // In the first row the fetched B and c lead with their own spelling, the stored b is dropped as
  // a repeat of B, and the stored a is appended, giving [B, c, a]. The third row shows that stored
  // names are cleaned even when nothing was fetched: " a " is trimmed, the blank goes, and "A"
  // repeats "a".
  for (const auto& c : cases) EXPECT_EQ(admin::mergeModels(c.existing, c.fetched), c.merged);
}

TEST(AdminModelMerge, EqualIgnoresOrderAndLetterCase) {
  EXPECT_TRUE(admin::modelsEqual({"a", "B"}, {"b", "A"}));
  EXPECT_TRUE(admin::modelsEqual({}, {}));
  // One extra name on either side makes the lists differ. The next check uses lists of equal
  // length, so comparing sizes alone would not pass.
  EXPECT_FALSE(admin::modelsEqual({"a", "b"}, {"a", "b", "c"}));
  EXPECT_FALSE(admin::modelsEqual({"a", "b"}, {"a", "c"}));
  // Stored [a, b] with the upstream's [B, c]: the merged list differs, so it is an update.
  EXPECT_FALSE(admin::modelsEqual({"a", "b"}, admin::mergeModels({"a", "b"}, {"B", "c"})));
}

class AdminModels : public AdminFixture {
 protected:
  // Reads the ID from the running document, so start() must have been called. The index is the
  // channel's position in the config, and at() throws if there is no such channel.
  std::string idOf(size_t i) { return app().Config()->Channels.at(i).ID; }
};

// The disabled channel must leave no trace: m3 gets no entry and m1 does not name it. The enabled
// catch-all has m4 in its list but appears only under catch_all, and the disabled catch-all
// appears nowhere.
TEST_F(AdminModels, CatalogueListsEnabledChannelsPerModelAndTheCatchAlls) {
  auto a = makeChannel("A", "http://a", {"m1", "M2"}, 20);
  auto b = makeChannel("B", "http://b", {"m1"}, 1);
  auto off = makeChannel("off", "http://c", {"m3", "m1"});
  off.Enabled = false;
  auto all = makeChannel("all", "http://d", {"m4"}, 5);
  all.CatchAll = true;
  all.Kind = "anthropic";
  auto allOff = makeChannel("allOff", "http://e");
  allOff.CatchAll = true;
  allOff.Enabled = false;
  config::Config cfg;
  cfg.Channels = {a, b, off, all, allOff};
  start(cfg);
  // Builds the expected entry from the live document, so the test need not know the IDs in
  // advance. Index 0 is channel A, 1 is B and 3 is the enabled catch-all.
  auto ref = [&](size_t i) {
    const auto& ch = app().Config()->Channels.at(i);
    return json::object{{"id", ch.ID}, {"kind", ch.Kind}, {"name", ch.Name}, {"priority", ch.Priority}};
  };
  auto got = call("GET", "/api/models");
  ASSERT_EQ(got.status, 200);
  // Channels in document order whatever their priority; names in lower case.
  json::object expected{
      {"catch_all", json::array{ref(3)}},
      {"models", json::array{json::object{{"channels", json::array{ref(0), ref(1)}}, {"id", "m1"}},
                             json::object{{"channels", json::array{ref(0)}}, {"id", "m2"}}}},
  };
  // Comparing the whole body also catches entries that should not be there, such as one for m3 or
  // m4.
  EXPECT_EQ(got.body, json::value(expected));
}

// Names that differ only in letter case, in any script, are one model everywhere: in a
// channel's list, in routing, in the model lists, in the catalogue and in the statistics.
TEST_F(AdminModels, NamesDifferingInUnicodeCaseAreOneModel) {
  FakeUpstream up;
  auto other = makeChannel("B", up.baseURL(), {"\u00E4-MODEL", "\u03C3\u03BF\u03C6\u03B9\u03B1"}, 2);
  config::Config cfg;
  cfg.Channels = {other};
  start(cfg);
  // Six names go in and four are stored. " ä-model " repeats "Ä-Model" once trimmed and folded,
  // and U+10428 is the small form of U+10400, a pair outside the 16-bit range. The first spelling
  // sent is the one kept.
  auto created = call("POST", "/api/channels",
                      common::toJSON(json::object{
                          {"name", "A"},
                          {"base_url", up.baseURL()},
                          {"api_key", "sk-a"},
                          {"priority", 1},
                          {"models", json::array{"\u00C4-Model", " \u00E4-model ", "\u03A3\u039F\u03A6\u0399\u0391",
                                                 "\U00010400-x", "\U00010428-X", "\u0531\u0532"}}}));
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(created.body.at("models"),
            (json::array{"\u00C4-Model", "\u03A3\u039F\u03A6\u0399\u0391", "\U00010400-x", "\u0531\u0532"}));

  auto v1 = call("GET", "/v1/models");
  std::vector<std::string> listed;
  for (const auto& m : v1.body.at("data").as_array()) listed.emplace_back(m.at("id").as_string());
  // The public list shows lower-case names, each once although two channels share some of them.
  // Here they come in rising code point order: U+00E4, U+03C3, U+0561, U+10428.
  EXPECT_EQ(listed, (Names{"\u00E4-model", "\u03C3\u03BF\u03C6\u03B9\u03B1", "\u0561\u0562", "\U00010428-x"}));

  auto catalogue = call("GET", "/api/models").body.at("models").as_array();
  // This must stop the test on failure, because the first entry is indexed below.
  ASSERT_EQ(catalogue.size(), 4u);
  std::vector<std::string> servedBy;
  for (const auto& ref : catalogue[0].at("channels").as_array()) servedBy.emplace_back(ref.at("name").as_string());
  EXPECT_EQ(servedBy, (Names{"B", "A"}));  // document order

  // None of these spellings is stored literally in either channel, so routing succeeds only if it
  // folds case. Two of them name ä-model and one names the Greek model, which gives the counts of
  // 2 and 1 checked below.
  for (const char* model : {"\u00C4-MODEL", "\u00E4-Model", "\u03A3\u03BF\u03C6\u03B9\u03B1"}) {
    auto r = call("POST", "/v1/chat/completions", common::toJSON(json::object{{"model", model}, {"messages", json::array{}}}));
    EXPECT_EQ(r.status, 200) << model << ": " << r.raw;
  }
  // Statistics are counted once an answer has gone out.
  ASSERT_TRUE(testing::waitFor([&] { return app().logs().Count() >= 3; }));
  auto byModel = call("GET", "/api/stats").body.at("by_model").as_array();
  // Three requests under three spellings must collapse into two statistics rows, each under its
  // folded name.
  ASSERT_EQ(byModel.size(), 2u);
  for (const auto& m : byModel) {
    std::string name(m.at("name").as_string());
    EXPECT_EQ(m.at("total").at("requests"), name == "\u00E4-model" ? 2 : 1) << name;
  }
}

TEST_F(AdminModels, EmptyCatalogue) {
  start();
  auto got = call("GET", "/api/models");
  EXPECT_EQ(got.status, 200);
  // The raw text is compared because a parsed body would hide the closing newline. With no
  // channels, catch_all is null while models is an empty list, and the two must not be confused.
  EXPECT_EQ(got.raw, "{\"catch_all\":null,\"models\":[]}\n");
}

class AdminFetchModels : public AdminModels {
 protected:
  // Starts the gateway with a single channel that points at the fake upstream and returns its ID.
  // The stored model "kept" is a marker: it shows later whether a fetch has altered the channel.
  std::string add(const std::string& kind, bool enabled = true) {
    auto ch = makeChannel("up", up_.baseURL(), {"kept"});
    ch.Kind = kind;
    ch.Enabled = enabled;
    config::Config cfg;
    cfg.Channels = {ch};
    start(cfg);
    return idOf(0);
  }
  Answer fetch(const std::string& id) { return call("POST", "/api/channels/" + id + "/fetch-models"); }
  FakeUpstream up_;
};

// Writes the names as given, blanks and repeats included, so that all cleaning is left to the code
// under test.
std::string modelsBody(const Names& ids) {
  json::array data;
  for (const auto& id : ids) data.emplace_back(json::object{{"id", id}, {"object", "model"}});
  return common::toJSON(json::object{{"data", std::move(data)}, {"object", "list"}});
}

TEST_F(AdminFetchModels, NamesAreTrimmedDeduplicatedAndCapped) {
  std::string id = add("openai");
  Names many;
  for (int i = 0; i < 600; ++i) many.push_back("m" + std::to_string(i));
  // The names run from m0 to m599, all distinct, so the cap alone shortens the list: m499 is the
  // last one wanted.
  Names first500(many.begin(), many.begin() + 500);
  struct {
    const char* name;
    std::string body;
    Names want;
  } cases[] = {
      {"empty list", R"({"data":[]})", {}},
      {"no data member", "{}", {}},
      {"null data", R"({"data":null})", {}},
      {"repeats and blanks", modelsBody({" gpt-4o ", "GPT-4O", "", "  ", "o1"}), {"gpt-4o", "o1"}},
      {"600 names", modelsBody(many), first500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply has to be queued anew for each row before the fetch, since with nothing queued the
    // fake answers with its own model list.
    up_.enqueue("/v1/models", Reply::text(200, c.body, "application/json"));
    auto a = fetch(id);
    ASSERT_EQ(a.status, 200) << a.raw;
    json::array want;
    for (const auto& n : c.want) want.emplace_back(n);
    // The count is taken after cleaning: the row with repeats and blanks sends five names and
    // expects 2.
    EXPECT_EQ(a.body, (json::object{{"count", int64_t(c.want.size())}, {"models", want}, {"ok", true}}));
  }
  // Fetching never changes the stored channel.
  EXPECT_EQ(app().Config()->Channels.at(0).Models, Names{"kept"});
  // No config file exists, so the fetches have not caused a save either.
  EXPECT_TRUE(storedFile().is_null());
}

TEST_F(AdminFetchModels, FailuresAnswer502WithTheReason) {
  std::string id = add("openai");
  std::string longBody(300, 'x');
  std::string tooLong = modelsBody({"a"});
  // The padding goes in just before the closing brace, so the body stays valid JSON but is longer
  // than the limit. It can fail to parse only because reading stops at the limit.
  tooLong.insert(tooLong.size() - 1, ",\"pad\":\"" + std::string(admin::kMaxModelListBytes, 'p') + "\"");
  struct {
    const char* name;
    Reply reply;
    std::string message;  // exact, or a prefix when `prefixOnly`
    bool prefixOnly;
  } cases[] = {
      {"long refusal", Reply::text(401, longBody), "拉取失败: 上游 HTTP 401: " + longBody.substr(0, 160) + "…", false},
      {"short refusal", Reply::text(500, "down"), "拉取失败: 上游 HTTP 500: down", false},
      {"not JSON", Reply::text(200, "<html>"), "拉取失败: 响应不是 OpenAI /v1/models 格式: ", true},
      {"wrong id type", Reply::text(200, R"({"data":[{"id":5}]})"), "拉取失败: 响应不是 OpenAI /v1/models 格式: ",
       true},
      {"data not a list", Reply::text(200, R"({"data":{}})"), "拉取失败: 响应不是 OpenAI /v1/models 格式: ", true},
      {"cut at 4 MiB", Reply::text(200, tooLong, "application/json"), "拉取失败: 响应不是 OpenAI /v1/models 格式: ",
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    up_.enqueue("/v1/models", c.reply);
    auto a = fetch(id);
    // The upstream's own status, such as 401 or 500, appears only in the message; the caller gets
    // 502 in each case.
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.body.at("error").at("type"), "invalid_request_error");
    if (c.prefixOnly) {
      EXPECT_EQ(a.errorMessage().rfind(c.message, 0), 0u) << a.errorMessage();
      // The parser's wording is not fixed here, but some reason must follow the prefix.
      EXPECT_GT(a.errorMessage().size(), c.message.size());
    } else {
      EXPECT_EQ(a.errorMessage(), c.message);
    }
  }
}

TEST_F(AdminFetchModels, AnthropicAsksForAPageOf100WithItsKeyHeader) {
  std::string id = add("anthropic", /*enabled=*/false);  // disabled channels can be fetched by hand
  up_.enqueue("/v1/models", Reply::text(200, modelsBody({"claude-x"})));
  auto a = fetch(id);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("models"), (json::array{"claude-x"}));
  auto got = up_.lastRequest();
  // The request is dereferenced below, so the test must stop here if none arrived.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->method, "GET");
  EXPECT_EQ(got->path, "/v1/models");
  EXPECT_EQ(got->query, "limit=100");
  EXPECT_EQ(got->header("x-api-key"), "sk-up-secret-key");
  // The key travels in x-api-key alone for this kind; the OpenAI kind uses a bearer header
  // instead.
  EXPECT_FALSE(got->hasHeader("authorization"));
  EXPECT_EQ(got->header("accept"), "application/json");
}

TEST_F(AdminFetchModels, OpenAIAsksWithoutAQueryWithABearerKey) {
  std::string id = add("openai");
  auto a = fetch(id);  // the fake's own model list
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("models"), (json::array{"fake-model", "fake-embedding"}));
  auto got = up_.lastRequest();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, "/v1/models");
  EXPECT_EQ(got->query, "");
  EXPECT_EQ(got->header("authorization"), "Bearer sk-up-secret-key");
}

TEST_F(AdminFetchModels, UnknownChannelAndUnreachableUpstream) {
  config::Config cfg;
  // Port 1 on the local host is expected to refuse the connection, which gives a transport failure
  // instead of an HTTP answer.
  cfg.Channels = {makeChannel("gone", "http://127.0.0.1:1"), makeChannel("blank", "")};
  start(cfg);
  auto a = fetch("nope");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.errorMessage(), "渠道不存在");
  a = fetch(idOf(0));
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.errorMessage().rfind("拉取失败: ", 0), 0u);
  // The text after the prefix comes from the failed connection and may vary, so only its presence
  // is checked.
  EXPECT_GT(a.errorMessage().size(), std::string("拉取失败: ").size());
  a = fetch(idOf(1));  // only a hand-edited file can hold an empty base URL
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.errorMessage(), "拉取失败: Base URL 为空");
}

}  // namespace
}  // namespace corvane::admintest
