// The HTTP interface as a client sees it: access check, 404 forms, HEAD, fault guard.
#include <gtest/gtest.h>

#include <thread>

#include "gateway/http.h"
#include "gateway/routes.h"
#include "support/http_client.h"

namespace corvane {
namespace {

using testing::httpRequest;
using testing::RunningGateway;

struct AccessCase {
  const char* name;
  std::vector<std::string> headers;
  long status;
};

// A non-empty x-api-key decides alone, even when it is wrong and a right bearer key stands beside
// it. The scheme word Bearer is matched with its case, and a mere prefix of the key does not pass.
TEST(RoutesAccessCheck, HeaderRules) {
  config::Config doc;
  doc.AccessKey = "sekret";
  RunningGateway gw(doc, "");
  // The form "x-api-key;" is how libcurl is told to send a header with an empty value; with a
  // colon and nothing after it the header would be left out.
  const AccessCase cases[] = {
      {"no key", {}, 401},
      {"x-api-key", {"x-api-key: sekret"}, 200},
      {"bearer", {"Authorization: Bearer sekret"}, 200},
      {"lower-case scheme", {"Authorization: bearer sekret"}, 401},
      {"wrong x-api-key wins over right bearer", {"x-api-key: nope", "Authorization: Bearer sekret"}, 401},
      {"empty x-api-key falls back to bearer", {"x-api-key;", "Authorization: Bearer sekret"}, 200},
      {"prefix of the key", {"x-api-key: sekre"}, 401},
      {"bearer without key", {"Authorization: Bearer "}, 401},
  };
  for (const auto& c : cases) {
    auto r = httpRequest("GET", gw.url("/api/status"), "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"error\":{\"message\":\"未授权:访问 Key 缺失或不正确\",\"type\":\"authentication_error\"}}\n")
          << c.name;
    }
  }
  // Console pages stay open; the client API is checked too.
  EXPECT_EQ(httpRequest("GET", gw.url("/")).status, 200);
  EXPECT_EQ(httpRequest("GET", gw.url("/v1/models")).status, 401);
}

TEST(RoutesAccessCheck, KeyChangeAppliesToNextRequest) {
  RunningGateway gw(config::Config{}, "");
  // Without a configured key the interface is open, so this call passes with no header.
  EXPECT_EQ(httpRequest("GET", gw.url("/api/status")).status, 200);
  // The key is changed in the running gateway, without a restart. The returned status tests true
  // on an error, hence ASSERT_FALSE.
  ASSERT_FALSE(gw.app().updateConfig([](config::Config& c) -> common::Status {
    c.AccessKey = "k2";
    return {};
  }));
  EXPECT_EQ(httpRequest("GET", gw.url("/api/status")).status, 401);
  EXPECT_EQ(httpRequest("GET", gw.url("/api/status"), "", {"x-api-key: k2"}).status, 200);
}

// Unknown paths below /api/ and /v1/ get a JSON error that repeats the path, others a plain text
// page. "/api" without the closing slash falls in the second group, and a known path with the
// wrong method is 404 as well.
TEST(RoutesFallback, NotFoundForms) {
  RunningGateway gw(config::Config{}, "");
  struct Case {
    const char* method;
    const char* path;
    bool json;
  } cases[] = {
      {"DELETE", "/api/status", true}, {"GET", "/api/nothing", true}, {"POST", "/v1/unknown", true},
      {"GET", "/nothing", false},      {"GET", "/a/b", false},        {"GET", "/api", false},
  };
  for (const auto& c : cases) {
    auto r = httpRequest(c.method, gw.url(c.path));
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
    if (c.json) {
      EXPECT_EQ(r.body, std::string("{\"error\":{\"message\":\"接口不存在: ") + c.path + "\",\"type\":\"not_found\"}}\n");
      EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    } else {
      EXPECT_EQ(r.body, "404 page not found\n");
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(RoutesStatus, BodyAndHead) {
  config::Config doc;
  config::Channel a;
  a.Name = "a";
  a.Enabled = true;
  // Two spellings of one name and a second name: the status counts them as 2 models, not 3.
  a.Models = {"GPT-4o", "gpt-4o", "claude"};
  // The copy is switched off, so it counts among the 2 channels but not among the 1 that is on.
  config::Channel b = a;
  b.Enabled = false;
  doc.Channels = {a, b};
  RunningGateway gw(doc, "");
  auto r = httpRequest("GET", gw.url("/api/status"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  auto v = common::parseJSON(r.body);
  ASSERT_TRUE(v.ok());
  const auto& o = v->as_object();
  EXPECT_EQ(o.at("ok"), true);
  EXPECT_EQ(o.at("version"), "0.6.7");
  EXPECT_EQ(o.at("base_url"), "http://127.0.0.1:8787");
  EXPECT_EQ(o.at("port"), 8787);
  EXPECT_EQ(o.at("access_key_set"), false);
  EXPECT_EQ(o.at("channels"), 2);
  EXPECT_EQ(o.at("channels_on"), 1);
  EXPECT_EQ(o.at("models"), 2);
  // The status call itself is no relayed request and leaves the counter at 0.
  EXPECT_EQ(o.at("requests"), 0);

  // HEAD must give the same status and content type as GET, only without the body.
  auto head = httpRequest("HEAD", gw.url("/api/status"));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.header("content-type"), "application/json; charset=utf-8");
}

// The guard wraps offLoop from outside, so an exception thrown on a worker thread has to be
// carried back before it can become the 500.
TEST(RoutesFaultGuard, ThrowingHandlerAnswers500AndServerGoesOn) {
  int calls = 0;
  gateway::WorkerPool workers(4, std::chrono::seconds(1));
  gateway::Server server(nullptr);
  // A fault on a worker reaches the guard on the loop.
  server.setAsyncHandler(gateway::withFaultGuard(gateway::offLoop(workers, [&](gateway::Request& req, gateway::ResponseWriter& w) {
    // A plain int is enough because the two requests are sent one after the other.
    ++calls;
    if (req.path() == "/boom") throw std::runtime_error("broken handler");
    w.setHeader("Content-Length", "2");
    w.write("ok");
  })));
  ASSERT_FALSE(server.listen("127.0.0.1:0"));
  std::thread t([&] { server.serve(); });
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto r = httpRequest("GET", base + "/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":{\"message\":\"服务内部错误\",\"type\":\"internal_error\"}}\n");
  EXPECT_EQ(httpRequest("GET", base + "/fine").body, "ok");
  // Both requests reached the handler, so the second was served normally after the first one
  // threw.
  EXPECT_EQ(calls, 2);
  // serve() has to return before the join can finish, and both must happen before server and
  // workers are destroyed.
  server.shutdown(std::chrono::seconds(1));
  t.join();
}

}  // namespace
}  // namespace corvane
