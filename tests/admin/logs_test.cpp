// The request log, call history, request detail and statistics endpoints.
#include "admin_fixture.h"
#include "records/detail_store.h"
#include "records/log_entry.h"

namespace corvane::admintest {
namespace {

// The index goes into the ID, so a test can tell from the IDs alone which entries came back and in
// what order.
records::LogEntry entry(int i) {
  records::LogEntry e;
  e.ID = "id-" + std::to_string(i);
  e.Ts = common::Clock::now();
  e.Method = "POST";
  e.Path = "/v1/chat/completions";
  e.Model = "m";
  e.Status = 200;
  return e;
}

std::vector<std::string> ids(const json::value& list) {
  std::vector<std::string> out;
  for (const auto& e : list.as_array()) out.emplace_back(e.at("id").as_string());
  return out;
}

class AdminLogs : public AdminFixture {};

TEST_F(AdminLogs, LogsHonourTheCountNewestFirst) {
  start();
  // The raw text is compared because it also pins the empty array, rather than null, and the
  // closing newline.
  EXPECT_EQ(call("GET", "/api/logs").raw, "{\"logs\":[]}\n");
  for (int i = 0; i < 3; ++i) app().logs().Push(entry(i));
  auto a = call("GET", "/api/logs?n=5");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(ids(a.body.at("logs")), (std::vector<std::string>{"id-2", "id-1", "id-0"}));
  // The newest entry must have exactly the fields of the shared encoder, so the endpoint may not
  // add or drop any.
  EXPECT_EQ(a.body.at("logs").at(0), json::value(records::encode(app().logs().List(1).at(0))));

  // Together with the first three this makes 150 entries, more than the default count of 100, so
  // the default and "all" give different sizes.
  for (int i = 3; i < 150; ++i) app().logs().Push(entry(i));
  // Leading digits count, so "7abc" gives 7, while text without a readable number keeps the
  // default of 100; "%2B-4" decodes to "+-4" and is such a text. Zero and negative numbers mean
  // all 150. 5000000000 does not fit in 32 bits but must still act as a large count, not wrap to a
  // small one.
  struct {
    const char* query;
    size_t count;
  } cases[] = {
      {"", 100}, {"?n=abc", 100}, {"?n=", 100}, {"?n=0", 150}, {"?n=-1", 150}, {"?n=7", 7},
      {"?n=7abc", 7}, {"?n=+4", 4}, {"?n=%2B-4", 100}, {"?n=5000000000", 150}, {"?n=-5000000000", 150},
      // Beyond 64 bits nothing can be read: the default stays.
      {"?n=99999999999999999999", 100}, {"?n=-99999999999999999999", 100},
  };
  for (const auto& c : cases) {
    auto r = call("GET", std::string("/api/logs") + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body.at("logs").as_array().size(), c.count) << c.query;
    // Whatever the count, the list starts at the newest entry; a limit cuts off the old end.
    EXPECT_EQ(r.body.at("logs").at(0).at("id"), "id-149") << c.query;
  }
}

TEST_F(AdminLogs, CallsShowTheNewestAndTheTotal) {
  start();
  for (int i = 0; i < 1000; ++i) app().calls().push(entry(i));
  auto a = call("GET", "/api/calls?n=10");
  ASSERT_EQ(a.status, 200);
  // The total tells how many calls are held, not how many were returned: 1000 here beside a list
  // of 10, which runs from id-999 down to id-990.
  EXPECT_EQ(a.body.at("total"), 1000);
  auto got = ids(a.body.at("calls"));
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got.front(), "id-999");
  EXPECT_EQ(got.back(), "id-990");
  // Without n this endpoint returns 200 calls, not the 100 of the log list; 0 means all, and a
  // count above the number held is cut to it.
  EXPECT_EQ(call("GET", "/api/calls").body.at("calls").as_array().size(), 200u);
  EXPECT_EQ(call("GET", "/api/calls?n=0").body.at("calls").as_array().size(), 1000u);
  EXPECT_EQ(call("GET", "/api/calls?n=5000").body.at("calls").as_array().size(), 1000u);
}

TEST_F(AdminLogs, DetailsAreServedWhileHeldAndExplainedWhenGone) {
  config::Config cfg;
  // With persistence off, only the details in memory can answer, so an evicted one is really gone.
  cfg.LogDetailPersist = false;
  start(cfg);
  auto store = app().details();
  // One more than the 60 places: storing d-60 pushes out d-0, and d-1 becomes the oldest still
  // held.
  for (int i = 0; i < 61; ++i) {
    records::LogDetail d;
    d.ID = "d-" + std::to_string(i);
    d.Model = "m";
    d.RequestText = "<req " + std::to_string(i) + ">";
    store->put(d);
  }
  // The newest 60 are in memory; the 61st-newest is gone.
  for (auto [path, id] : {std::pair{"/api/logs/d-60", "d-60"}, std::pair{"/api/calls/d-1", "d-1"}}) {
    auto a = call("GET", path);
    ASSERT_EQ(a.status, 200) << path;
    auto held = app().getDetail(id);
    ASSERT_TRUE(held);
    EXPECT_EQ(a.body, json::value(records::encode(*held)));
    EXPECT_EQ(a.body.at("id"), id);
  }
  EXPECT_NE(call("GET", "/api/logs/d-60").raw.find("\\u003creq 60\\u003e"), std::string::npos);

  auto gone = call("GET", "/api/logs/d-0");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, parseOrNull(R"({"error":{"message":"正文详情已不在内存(仅保留最近 60 次),调用元数据仍在 call_history.json 中","type":"invalid_request_error"}})"));
  // The same missing detail is explained in different words here than under /api/logs, so both
  // messages are pinned.
  gone = call("GET", "/api/calls/d-0");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.errorMessage(), "正文详情仅保留在内存(最近 60 次)且已过期,可查看调用记录列表中的元数据");
}

TEST_F(AdminLogs, StatsOnAFreshInstallAndAfterTraffic) {
  start();
  auto a = call("GET", "/api/stats");
  ASSERT_EQ(a.status, 200);
  const char* zero = R"({"requests":0,"errors":0,"tokens_in":0,"tokens_out":0,"bytes":0})";
  // A copy, so that the part that depends on the date can be checked by itself and removed before
  // the rest is compared as a whole.
  json::object fresh = a.body.as_object();
  ASSERT_TRUE(fresh.contains("daily"));
  // The daily series has its 31 days even before any traffic.
  EXPECT_EQ(fresh.at("daily").at("days").as_array().size(), 31u);
  EXPECT_EQ(fresh.at("daily").at("channels"), json::array());
  fresh.erase("daily");
  EXPECT_EQ(json::value(fresh), parseOrNull(std::string(R"({"today":)") + zero + R"(,"total":)" + zero +
                               R"(,"by_channel":[],"by_model":[],"by_channel_count":0,"by_model_count":0,)" +
                               R"("models_dropped":0,"days":null})"));

  // Recorded under today's local date, so the request shows up in "today" as well; the mixed-case
  // model name must come back in lower case below.
  app().stats().Record(common::localDate(common::Clock::now()), "ch", "Model-X", {}, 42, false);
  a = call("GET", "/api/stats");
  EXPECT_EQ(a.body, json::value(records::encode(app().stats().View())));
  EXPECT_EQ(a.body.at("today").at("requests"), 1);
  EXPECT_EQ(a.body.at("by_model").at(0).at("name"), "model-x");
}

}  // namespace
}  // namespace corvane::admintest
