// Requests a web page can make a browser send: foreign host names, foreign origins,
// cross-site fetches and non-JSON changes are refused; loopback and allowed origins get
// the CORS answers a browser app needs; scripts and SDKs are not affected.
#include "gateway/browser_guard.h"

#include <gtest/gtest.h>

#include "common/fileio.h"
#include "fakes/fake_upstream.h"
#include "support/http_client.h"

namespace corvane {
namespace {

using gateway::BrowserRequest;
using gateway::judgeBrowserRequest;
using testing::httpRequest;

// Calls the judge directly on hand-built requests, with no server running. Some rows differ in
// little but their outcome: without an Origin, a cross-site GET of /api/logs is refused, while one
// of /logs passes. A foreign origin posting text/plain gets 403 rather than 415, so the origin
// verdict wins over the content type.
TEST(BrowserGuard, JudgesHostOriginAndContentType) {
  const std::vector<std::string> allowed = {"https://chat.example.com", "tauri://localhost", "null", "mybox.lan"};
  struct Case {
    const char* what;
    // Rows fill this by position and may stop early, which leaves the later fields at their
    // defaults. std::nullopt stands for no Origin header at all, unlike the string "null", which
    // is an origin a browser really sends.
    BrowserRequest req;
    // 0 means the request may go on; anything else is the HTTP status of the refusal.
    int status;
    std::string cors;  // the origin echoed, when allowed cross-origin
  } cases[] = {
      {"script without any browser header", {"POST", "/api/channels", "127.0.0.1:8787"}, 0, ""},
      {"HTTP/1.0 without Host", {"GET", "/api/status", ""}, 0, ""},
      {"loopback names, any port, any case", {"GET", "/", "LocalHost:9"}, 0, ""},
      {"IPv6 loopback", {"GET", "/api/status", "[::1]:8787"}, 0, ""},
      {"a rebound host name, even for a page", {"GET", "/", "evil.example:8787"}, 403, ""},
      {"a rebound host name for the API", {"GET", "/api/channels", "evil.example"}, 403, ""},
      {"a host name the user allows", {"GET", "/api/status", "mybox.lan:8787"}, 0, ""},
      {"the console's own origin", {"PUT", "/api/settings", "127.0.0.1:8787", "http://127.0.0.1:8787", "same-origin", true, "application/json", true}, 0, "http://127.0.0.1:8787"},
      {"a loopback origin of another port", {"POST", "/v1/chat/completions", "127.0.0.1:8787", "http://localhost:3000", "cross-site", true, "application/json", true}, 0, "http://localhost:3000"},
      {"https on a loopback name is not loopback's http", {"GET", "/api/status", "127.0.0.1:8787", "https://localhost:3000"}, 403, ""},
      {"a foreign origin", {"POST", "/api/channels", "127.0.0.1:8787", "https://evil.example", "cross-site", true, "text/plain", true}, 403, ""},
      {"a foreign origin on /v1/", {"POST", "/v1/chat/completions", "127.0.0.1:8787", "http://evil.example", "cross-site", true, "application/json", true}, 403, ""},
      {"an allowed origin, written in other case", {"POST", "/v1/messages", "127.0.0.1:8787", "https://Chat.Example.com", "cross-site", true, "application/json", true}, 0, "https://Chat.Example.com"},
      {"an allowed app scheme", {"GET", "/v1/models", "127.0.0.1:8787", "tauri://localhost"}, 0, "tauri://localhost"},
      {"a file-based app (null), allowed", {"GET", "/api/status", "127.0.0.1:8787", "null"}, 0, "null"},
      {"an origin on an allowed host", {"GET", "/api/status", "mybox.lan:8787", "http://mybox.lan:8787"}, 0, "http://mybox.lan:8787"},
      {"cross-site without an Origin", {"GET", "/api/logs", "127.0.0.1:8787", std::nullopt, "cross-site", true}, 403, ""},
      {"cross-site navigation to a page is no API call", {"GET", "/logs", "127.0.0.1:8787", std::nullopt, "cross-site", true}, 0, ""},
      {"a browser's form post to the API", {"POST", "/api/channels", "127.0.0.1:8787", "http://127.0.0.1:8787", "same-origin", true, "text/plain", true}, 415, ""},
      {"a browser's form, JSON with a charset", {"PUT", "/api/channels/x", "127.0.0.1:8787", std::nullopt, "same-origin", true, "application/json; charset=utf-8", true}, 0, ""},
      {"a browser's body-less DELETE", {"DELETE", "/api/channels/x", "127.0.0.1:8787", "http://127.0.0.1:8787", "same-origin", true, "", false}, 0, "http://127.0.0.1:8787"},
      {"curl -d: a form type, no browser header", {"PUT", "/api/settings", "127.0.0.1:8787", std::nullopt, "", false, "application/x-www-form-urlencoded", true}, 0, ""},
  };
  for (const auto& c : cases) {
    // Names the row in each failure message; the EXPECT checks below let the remaining rows run
    // after one fails.
    SCOPED_TRACE(c.what);
    auto v = judgeBrowserRequest(c.req, allowed);
    EXPECT_EQ(v.status, c.status) << v.message;
    EXPECT_EQ(v.corsOrigin, c.cors);
  }
  // The refusals name what was refused and where to allow it.
  auto host = judgeBrowserRequest({"GET", "/", "evil.example:8787"}, allowed);
  // The closing quote right after the name checks that the port was dropped: "evil.example:8787"
  // is reported as "evil.example".
  EXPECT_NE(host.message.find("\"evil.example\""), std::string::npos) << host.message;
  EXPECT_NE(host.message.find("allowed_origins"), std::string::npos) << host.message;
  // The Host is a loopback name here, so the Origin alone causes the refusal, and the message must
  // quote it with its scheme.
  auto origin = judgeBrowserRequest({"GET", "/api/status", "127.0.0.1", "https://evil.example"}, allowed);
  EXPECT_NE(origin.message.find("\"https://evil.example\""), std::string::npos) << origin.message;
  EXPECT_NE(origin.message.find("allowed_origins"), std::string::npos) << origin.message;
}

// Runs a real gateway in front of a fake upstream, so the tests can check what a request left
// behind in the config file, the running config and the upstream's request count, besides its
// answer.
class BrowserGuardGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config cfg;
    cfg.Channels = {testing::relayChannel("main", up_.baseURL(), {"m1"})};
    cfg.AllowedOrigins = {"https://chat.example.com"};
    config::normalize(cfg);
    gw_ = std::make_unique<testing::RunningGateway>(cfg, dir_.file("config.json"));
    // The gateway got its config as an object; this puts the same config on disk so a test has a
    // file to compare with later. A true result means the save failed.
    ASSERT_FALSE(config::SaveAtomic(dir_.file("config.json"), cfg));
  }
  testing::HttpResult send(const std::string& method, const std::string& path, const std::string& body,
                           std::vector<std::string> headers) {
    // The connection goes to the gateway's own address whatever the headers say, so a "Host:
    // evil.example" header imitates a rebound name without any DNS.
    return httpRequest(method, gw_->url(path), body, headers);
  }

  testing::TempDir dir_;
  fakes::FakeUpstream up_;
  // Declared last so that it is destroyed first: the gateway stops while the upstream and the
  // folder with its config file still exist.
  std::unique_ptr<testing::RunningGateway> gw_;
};

// What a hostile page can make the browser send changes nothing and reaches no upstream.
TEST_F(BrowserGuardGateway, HostilePagesChangeNothing) {
  std::string before = common::readFile(dir_.file("config.json")).value();
  // A channel that would draw traffic to another host if it were stored, so a request wrongly let
  // through would show up in the checks after the loop.
  const std::string channel = R"({"name":"evil","base_url":"http://evil.example","models":["m1"],"catch_all":true,"priority":1})";
  struct Case {
    const char* what;
    std::string method, path;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"form post to the channels", "POST", "/api/channels",
       {"Origin: https://evil.example", "Sec-Fetch-Site: cross-site", "Content-Type: text/plain"}, 403},
      {"rebound host name", "POST", "/api/channels", {"Host: evil.example:8787", "Content-Type: application/json"}, 403},
      {"no-cors fetch to the relay", "POST", "/v1/chat/completions",
       {"Origin: https://evil.example", "Sec-Fetch-Mode: no-cors", "Content-Type: text/plain"}, 403},
      {"rebound host name reading the settings", "GET", "/api/settings", {"Host: evil.example"}, 403},
      {"a same-origin form that is not JSON", "PUT", "/api/settings",
       {"Origin: http://127.0.0.1", "Sec-Fetch-Site: same-origin", "Content-Type: text/plain"}, 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The settings path gets a body that would change the access key, and every other path gets
    // the channel. The GET carries a body too, and the relay case sends the channel JSON although
    // it is no chat request, since the refusal must come first.
    auto r = send(c.method, c.path, c.path == "/api/settings" ? R"({"access_key":"x"})" : channel, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto body = testing::parseOrNull(r.body);
    // ASSERT rather than EXPECT, because the lookups on the next line need an object to read from.
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body.at("error").at("type"), c.status == 403 ? "permission_error" : "invalid_request_error");
  }
  // Compares the whole file as text, so any saved change shows, not just an added channel.
  EXPECT_EQ(common::readFile(dir_.file("config.json")).value(), before);
  // The running config is checked as well as the file: a change held only in memory would leave
  // the file as it was. The one channel is "main" from SetUp.
  EXPECT_EQ(gw_->app().Config()->Channels.size(), 1u);
  EXPECT_EQ(up_.requestCount(), 0u);
  // A script changes the settings as before, whatever type curl -d gives its body.
  auto script = send("PUT", "/api/settings", R"({"log_detail_keep":50,"allowed_origins":["https://chat.example.com"]})",
                     {"Content-Type: application/x-www-form-urlencoded"});
  // The same method and path got 415 in the last case above. This request also has a type that is
  // not JSON, but it carries neither Origin nor Sec-Fetch headers, so the content type rule
  // doesn't apply.
  EXPECT_EQ(script.status, 200) << script.body;
  EXPECT_EQ(gw_->app().Config()->LogDetailKeep, 50);
}

// An allowed browser app: the preflight echoes what it asks for, and the answer carries
// the gateway's CORS headers (the upstream's own are not passed on).
TEST_F(BrowserGuardGateway, AllowedOriginsGetTheCorsAnswersABrowserAppNeeds) {
  const std::string origin = "https://chat.example.com";
  auto pre = send("OPTIONS", "/v1/chat/completions", "",
                  {"Origin: " + origin, "Access-Control-Request-Method: POST",
                   "Access-Control-Request-Headers: content-type, x-stainless-os, anthropic-dangerous-direct-browser-access"});
  EXPECT_EQ(pre.status, 204) << pre.body;
  EXPECT_EQ(pre.header("access-control-allow-origin"), origin);
  EXPECT_EQ(pre.header("access-control-allow-methods"), "POST");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "content-type, x-stainless-os, anthropic-dangerous-direct-browser-access");
  // Tells caches that the answer depends on the Origin, so one made for this origin is not reused
  // for another.
  EXPECT_EQ(pre.header("vary"), "Origin");
  // The gateway answers the preflight itself. This has to be checked before the POST below, which
  // does reach the upstream.
  EXPECT_EQ(up_.requestCount(), 0u);

  // The upstream's "*" differs from the origin the gateway should send, so the checks below can
  // tell whose header arrived.
  up_.enqueue("/v1/chat/completions",
              fakes::Reply::text(200, R"({"object":"chat.completion"})", "application/json").header("Access-Control-Allow-Origin", "*"));
  auto r = send("POST", "/v1/chat/completions", R"({"model":"m1","messages":[]})",
                {"Origin: " + origin, "Sec-Fetch-Site: cross-site", "Content-Type: application/json"});
  EXPECT_EQ(r.status, 200) << r.body;
  // Browsers reject an answer with two of these headers, so a single one is required as well as
  // the right value.
  EXPECT_EQ(r.headers.count("access-control-allow-origin"), 1u);
  EXPECT_EQ(r.header("access-control-allow-origin"), origin);
  // A foreign origin's preflight is refused.
  auto foreign = send("OPTIONS", "/v1/chat/completions", "", {"Origin: https://evil.example", "Access-Control-Request-Method: POST"});
  EXPECT_EQ(foreign.status, 403);
  // Without this header the browser fails the preflight and never sends the actual request.
  EXPECT_TRUE(foreign.header("access-control-allow-origin").empty());
}

}  // namespace
}  // namespace corvane
