// The upstream exchange as clients see it through the gateway: HTTPS channels behind a
// CONNECT proxy from the environment, loopback channels that never take the proxy,
// certificates trusted through SSL_CERT_FILE / SSL_CERT_DIR, redirects, interim answers
// and trailer fields. Only the upstream's final answer may be judged and relayed; any
// failure before it is a transport error that moves on to the next channel.
#include <gtest/gtest.h>

#include "common/fileio.h"
#include "fakes/fake_upstream.h"
#include "fakes/net_fakes.h"
#include "gateway/upstream.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using fakes::CannedServer;
using fakes::ConnectProxy;
using fakes::FakeUpstream;
using fakes::Forwarder;
using fakes::Reply;
using fakes::TestCert;
using testing::HttpResult;
using testing::httpRequest;
using testing::parseOrNull;
using testing::relayChannel;
using testing::RunningGateway;
using testing::ScopedEnv;

using EnvVars = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Nothing listens on port 1 of the loopback interface.
const char kDeadURL[] = "http://127.0.0.1:1";

const char kChat[] = R"({"model":"m1","messages":[{"role":"user","content":"hello"}]})";
const char kStreamChat[] = R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hello"}]})";

std::string errorMessage(const HttpResult& r) {
  auto v = parseOrNull(r.body);
  if (!v.is_object() || !v.as_object().contains("error")) return {};
  return std::string(v.at("error").at("message").as_string());
}

// Every variable that steers proxies and trusted certificates, removed unless `set` gives
// it a value, so that the machine's own settings never take part.
EnvVars networkEnv(const EnvVars& set) {
  EnvVars out;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    std::optional<std::string> value;
    for (const auto& [k, v] : set)
      if (k == name) value = v;
    out.emplace_back(name, value);
  }
  return out;
}

class UpstreamExchange : public ::testing::Test {
 protected:
  UpstreamExchange() {
    common::writeFileAtomic(caFile(), cert_.certPem, 0644);
    common::writeFileAtomic(dir_.file("untrusted.pem"), untrusted_.certPem, 0644);
  }
  ~UpstreamExchange() override {
    gw_.reset();  // before the environment goes back
    env_.reset();
  }

  // The environment is set before the gateway starts and kept until it has stopped.
  void start(std::vector<config::Channel> channels, const EnvVars& env = {}) {
    gw_.reset();
    env_.reset();
    env_ = std::make_unique<ScopedEnv>(networkEnv(env));
    config::Config cfg;
    cfg.Channels = std::move(channels);
    config::normalize(cfg);  // identifiers for the management calls
    // Nothing persisted: each start begins empty. One event loop, so that every call shares
    // its connections.
    gw_ = std::make_unique<RunningGateway>(cfg, "", nullptr, 1);
  }

  HttpResult post(const std::string& path, const std::string& body) {
    return httpRequest("POST", gw_->url(path), body, {"Content-Type: application/json"}, 30000);
  }

  // The channel of the newest record, once the call has been recorded.
  std::string lastChannel(size_t calls) {
    testing::waitFor([&] { return gw_->app().logs().Count() >= calls; });
    auto logs = gw_->app().logs().List(1);
    return logs.empty() ? "" : logs[0].Channel;
  }

  std::string caFile() const { return dir_.file("ca.pem"); }

  testing::TempDir dir_;
  // Trusted through SSL_CERT_FILE in most tests; the other one never is.
  TestCert cert_ = TestCert::make({"upstream.test", "localhost", "127.0.0.1", "::1"});
  TestCert untrusted_ = TestCert::make({"untrusted.test", "localhost", "127.0.0.1"});
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<RunningGateway> gw_;
};

// ---- through a CONNECT proxy ----

class ThroughProxy : public UpstreamExchange {
 protected:
  ThroughProxy() : tls_(up_.port(), {"127.0.0.1", cert_}), badTls_(up_.port(), {"127.0.0.1", untrusted_}) {}

  // HTTPS channels at names that are not loopback names, so they go through the proxy.
  std::string httpsURL() const { return "https://upstream.test:" + std::to_string(tls_.port()); }
  std::string untrustedURL() const { return "https://untrusted.test:" + std::to_string(badTls_.port()); }
  EnvVars proxyEnv() const { return {{"HTTPS_PROXY", proxy_.url()}, {"SSL_CERT_FILE", caFile()}}; }

  FakeUpstream up_;
  Forwarder tls_;
  Forwarder badTls_;
  ConnectProxy proxy_;
};

TEST_F(ThroughProxy, FirstAndLaterCallsRelayTheUpstreamAnswerExactly) {
  start({relayChannel("tls", httpsURL(), {"m1"})}, proxyEnv());
  up_.enqueue("/v1/chat/completions",
              Reply::text(201, R"({"answer":"first"})", "application/json").header("X-Upstream", "one"));
  up_.enqueue("/v1/chat/completions", Reply::text(404, "not here", "text/plain").header("X-Upstream", "two"));

  // Each call is recorded once its exchange is back in the pool: waiting for the record
  // lets the next call find the open tunnel.
  auto first = post("/v1/chat/completions", kChat);
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, R"({"answer":"first"})");
  EXPECT_EQ(first.header("x-upstream"), "one");
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_EQ(lastChannel(1), "tls");

  auto second = post("/v1/chat/completions", kChat);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, "not here");
  EXPECT_EQ(second.header("x-upstream"), "two");
  EXPECT_EQ(lastChannel(2), "tls");

  auto streamed = post("/v1/chat/completions", kStreamChat);
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.header("content-type"), "text/event-stream");
  EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos) << streamed.body;

  // The calls reached the upstream through one tunnel, which the later calls reused.
  EXPECT_EQ(up_.requestCount(), 3u);
  EXPECT_EQ(proxy_.tunnels(), std::vector<std::string>{"upstream.test:" + std::to_string(tls_.port())});
}

TEST_F(ThroughProxy, FailuresBehindTheProxyMoveOnToTheNextChannel) {
  FakeUpstream next;
  struct Case {
    const char* what;
    std::string base;
    std::optional<Reply> upstreamReply;
    std::string failure;  // the 502 message when it is the only channel
  } cases[] = {
      {"upstream 500", httpsURL(), Reply::text(500, "broken"), "上游返回 HTTP 500"},
      {"upstream 429", httpsURL(), Reply::text(429, "slow down"), "上游返回 HTTP 429"},
      {"certificate not trusted", untrustedURL(), std::nullopt, "Post \"" + untrustedURL() + "/v1/chat/completions\": "},
      {"proxy cannot reach the target", "https://nowhere.test:1", std::nullopt,
       "Post \"https://nowhere.test:1/v1/chat/completions\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start({relayChannel("proxied", c.base, {"m1"}, 1), relayChannel("next", next.baseURL(), {"m1"}, 2)}, proxyEnv());
    if (c.upstreamReply) up_.enqueue("/v1/chat/completions", *c.upstreamReply);
    auto r = post("/v1/chat/completions", kChat);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(parseOrNull(r.body).at("object"), "chat.completion");
    EXPECT_EQ(lastChannel(1), "next");

    start({relayChannel("proxied", c.base, {"m1"})}, proxyEnv());
    if (c.upstreamReply) up_.enqueue("/v1/chat/completions", *c.upstreamReply);
    r = post("/v1/chat/completions", kStreamChat);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(errorMessage(r).rfind(c.failure, 0), 0u) << errorMessage(r);
  }
}

TEST_F(ThroughProxy, ChannelTestAndModelFetchJudgeTheUpstreamAnswer) {
  auto good = relayChannel("tls", httpsURL(), {"m1"});
  auto bad = relayChannel("untrusted", untrustedURL(), {"m1"});
  start({good, bad}, proxyEnv());
  auto cfg = gw_->app().Config();
  std::string goodID = cfg->Channels[0].ID, badID = cfg->Channels[1].ID;
  auto call = [&](const std::string& path, const std::string& body = "") {
    return httpRequest("POST", gw_->url(path), body, {"Content-Type: application/json"}, 30000);
  };

  up_.enqueue("/v1/chat/completions", Reply::text(500, "upstream broke"));
  auto answer = call("/api/channels/" + goodID + "/test", "{}");
  auto t = parseOrNull(answer.body);
  ASSERT_TRUE(t.is_object()) << answer.status << " " << answer.body;
  EXPECT_EQ(t.at("ok"), false);
  EXPECT_EQ(t.at("status"), 500);
  EXPECT_EQ(t.at("reply"), "upstream broke");

  t = parseOrNull(call("/api/channels/" + badID + "/test", "{}").body);
  EXPECT_EQ(t.at("ok"), false);
  EXPECT_FALSE(t.as_object().contains("status"));
  EXPECT_NE(std::string(t.at("error").as_string()).find(untrustedURL()), std::string::npos);

  auto f = call("/api/channels/" + goodID + "/fetch-models");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(parseOrNull(f.body).at("ok"), true);
  EXPECT_GT(parseOrNull(f.body).at("count").as_int64(), 0);

  up_.enqueue("/v1/models", Reply::text(503, "maintenance"));
  f = call("/api/channels/" + goodID + "/fetch-models");
  EXPECT_EQ(f.status, 502);
  EXPECT_EQ(errorMessage(f), "拉取失败: 上游 HTTP 503: maintenance");

  f = call("/api/channels/" + badID + "/fetch-models");
  EXPECT_EQ(f.status, 502);
  EXPECT_EQ(errorMessage(f).rfind("拉取失败: Get \"" + untrustedURL() + "/v1/models\": ", 0), 0u) << errorMessage(f);
}

// ---- loopback channels and the proxy variables ----

TEST_F(UpstreamExchange, LoopbackChannelsNeverTakeTheProxy) {
  FakeUpstream up;
  Forwarder v6(up.port(), {"::1", std::nullopt});
  Forwarder v4other(up.port(), {"127.1.2.3", std::nullopt});
  Forwarder tls(up.port(), {"127.0.0.1", cert_});
  std::string dead = kDeadURL;
  std::string port = std::to_string(up.port());
  start({relayChannel("ipv4", "http://127.0.0.1:" + port, {"m-ipv4"}),
         relayChannel("ipv4-other", "http://127.1.2.3:" + std::to_string(v4other.port()), {"m-ipv4-other"}),
         relayChannel("name", "http://LocalHost:" + port, {"m-name"}),
         relayChannel("ipv6", "http://[::1]:" + std::to_string(v6.port()), {"m-ipv6"}),
         relayChannel("https", "https://localhost:" + std::to_string(tls.port()), {"m-https"}),
         relayChannel("remote", "https://upstream.test:" + std::to_string(tls.port()), {"m-remote"})},
        {{"http_proxy", dead}, {"HTTPS_PROXY", dead}, {"ALL_PROXY", dead}, {"NO_PROXY", "example.com"},
         {"SSL_CERT_FILE", caFile()}});
  struct Case {
    const char* model;
    long status;
  } cases[] = {{"m-ipv4", 200}, {"m-ipv4-other", 200}, {"m-name", 200}, {"m-ipv6", 200}, {"m-https", 200},
               // The proxy variables are in force: a channel elsewhere needs the (dead) proxy.
               {"m-remote", 502}};
  for (const auto& c : cases) {
    auto r = post("/v1/chat/completions", std::string(R"({"model":")") + c.model + R"(","messages":[]})");
    EXPECT_EQ(r.status, c.status) << c.model << ": " << r.body;
  }
}

// ---- trusted certificates ----

TEST_F(UpstreamExchange, TrustedCertificatesComeFromTheEnvironment) {
  FakeUpstream up;
  Forwarder tls(up.port(), {"127.0.0.1", cert_});
  std::string folder = dir_.file("certs");
  common::writeFileAtomic(folder + "/" + cert_.hashName, cert_.certPem, 0644);
  struct Case {
    const char* what;
    EnvVars env;
    long status;
  } cases[] = {
      {"certificate file", {{"SSL_CERT_FILE", caFile()}}, 200},
      {"certificate folder", {{"SSL_CERT_DIR", folder}}, 200},
      {"system store only", {}, 502},
      {"a file without the upstream's authority", {{"SSL_CERT_FILE", dir_.file("untrusted.pem")}}, 502},
  };
  for (const auto& c : cases) {
    start({relayChannel("tls", "https://127.0.0.1:" + std::to_string(tls.port()), {"m1"})}, c.env);
    auto r = post("/v1/chat/completions", kChat);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
  }
}

// ---- redirects, interim answers, trailer fields ----

TEST_F(UpstreamExchange, RedirectsEndInTheFinalAnswerOrFailOver) {
  FakeUpstream first, target, next;
  std::string dead = kDeadURL;
  struct Case {
    const char* what;
    std::string location;
    std::optional<Reply> targetReply;
    long status;
    std::string body;
    std::string channel;
  } cases[] = {
      {"to a live address", target.baseURL() + "/v1/chat/completions",
       Reply::text(200, R"({"from":"target"})", "application/json"), 200, R"({"from":"target"})", "first"},
      {"to a 4xx answer", target.baseURL() + "/v1/chat/completions", Reply::text(403, "denied"), 403, "denied",
       "first"},
      {"to a 503 answer", target.baseURL() + "/v1/chat/completions", Reply::text(503, "busy"), 200, "", "next"},
      {"to an address that refuses connections", dead + "/v1/chat/completions", std::nullopt, 200, "", "next"},
  };
  start({relayChannel("first", first.baseURL(), {"m1"}, 1), relayChannel("next", next.baseURL(), {"m1"}, 2)});
  size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    target.clearReceived();
    first.enqueue("/v1/chat/completions", Reply::text(307, "moved").header("Location", c.location));
    if (c.targetReply) target.enqueue("/v1/chat/completions", *c.targetReply);
    auto r = post("/v1/chat/completions", kChat);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body);
    if (c.channel == "next") EXPECT_EQ(parseOrNull(r.body).at("object"), "chat.completion");
    EXPECT_EQ(lastChannel(++calls), c.channel);
    if (c.targetReply) {
      ASSERT_TRUE(target.lastRequest());
      EXPECT_EQ(target.lastRequest()->body, kChat);  // a 307 is followed with the same body
    }
  }
}

// A followed redirect changes the method as libcurl changes it (301 and 302 turn a POST into
// a GET, 303 anything; 307 and 308 keep method and body), sends the channel's credentials
// only where they came from, and may lead from plain http to https.
TEST_F(UpstreamExchange, RedirectsKeepTheMethodOrTurnToGetAndCredentialsStayHome) {
  FakeUpstream first, other;
  Forwarder tls(other.port(), {"127.0.0.1", cert_});
  std::string https = "https://127.0.0.1:" + std::to_string(tls.port());
  struct Case {
    const char* what;
    int status;
    std::string location;  // relative: on `first` itself
    FakeUpstream* lands;
    const char* method;
    bool body, credentials;
  } cases[] = {
      {"301 to itself", 301, "/v1/moved", &first, "GET", false, true},
      {"302 elsewhere", 302, other.baseURL() + "/v1/moved", &other, "GET", false, false},
      {"303 to itself", 303, "/v1/moved", &first, "GET", false, true},
      {"307 to itself", 307, "/v1/moved", &first, "POST", true, true},
      {"308 elsewhere", 308, other.baseURL() + "/v1/moved", &other, "POST", true, false},
      {"307 to https", 307, https + "/v1/moved", &other, "POST", true, false},
  };
  start({relayChannel("first", first.baseURL(), {"m1"})}, {{"SSL_CERT_FILE", caFile()}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    first.enqueue("/v1/chat/completions", Reply::text(c.status, "moved").header("Location", c.location));
    c.lands->enqueue("/v1/moved", Reply::text(200, R"({"landed":true})", "application/json"));
    c.lands->clearReceived();
    auto r = post("/v1/chat/completions", kChat);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"landed":true})");
    auto got = c.lands->lastRequest();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, "/v1/moved");
    EXPECT_EQ(got->method, c.method);
    EXPECT_EQ(got->body, c.body ? kChat : "");
    EXPECT_EQ(got->header("Authorization"), c.credentials ? "Bearer key-first" : "");
  }
}

TEST_F(UpstreamExchange, OnlyTheFinalHeadReachesTheClient) {
  struct Case {
    const char* what;
    std::string answer;
    std::string body;
    std::vector<std::string> present, absent;  // header names in the client's answer
  } cases[] = {
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Final: yes\r\nContent-Length: 11\r\n\r\n"
       "{\"ok\":true}",
       "{\"ok\":true}",
       {"x-final", "content-type"},
       {"link"}},
      {"trailer fields after a chunked body",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTrailer: X-Checksum\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"
       "b\r\n{\"ok\":true}\r\n0\r\nX-Checksum: 1234\r\nX-Late: 1\r\n\r\n",
       "{\"ok\":true}",
       {"content-type"},
       {"x-checksum", "x-late", "trailer"}},
  };
  for (const auto& c : cases) {
    CannedServer canned(c.answer);
    start({relayChannel("canned", canned.baseURL(), {"m1"})});
    for (const char* body : {kChat, kStreamChat}) {
      SCOPED_TRACE(std::string(c.what) + (body == kChat ? ", whole" : ", streamed"));
      auto r = post("/v1/chat/completions", body);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, c.body);
      for (const auto& h : c.present) EXPECT_TRUE(r.headers.count(h)) << h;
      for (const auto& h : c.absent) EXPECT_FALSE(r.headers.count(h)) << h;
    }
  }
}

// A whole body is read up to its bound: one byte more fails the exchange instead of coming
// back cut, whether it has a length or arrives in chunks.
TEST(UpstreamBody, ReadAllFailsPastItsBound) {
  FakeUpstream fake;
  gateway::EventLoops loops(1);
  loops.start();
  gateway::UpstreamClient client(loops);
  const std::string ten = "0123456789";
  struct Case {
    const char* what;
    Reply reply;
    size_t max;
    bool whole;
  } cases[] = {
      {"with a length, at the bound", Reply::text(200, ten), 10, true},
      {"with a length, past it", Reply::text(200, ten), 9, false},
      {"chunked, at the bound", Reply::sse({"01234", "56789"}), 10, true},
      {"chunked, past it", Reply::sse({"01234", "56789"}), 9, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.enqueue("/body", c.reply);
    auto resp = client.sendBlocking({"GET", fake.baseURL() + "/body"});
    ASSERT_TRUE(resp) << resp.error().message;
    std::string out = "stale";
    bool ok = resp.value()->readAll(out, c.max);
    EXPECT_EQ(ok, c.whole);
    EXPECT_EQ(out, c.whole ? ten : "");
    EXPECT_EQ(resp.value()->error(), c.whole ? "" : "Get \"" + fake.baseURL() + "/body\": the response body is larger than 9 bytes");
  }
}

}  // namespace
}  // namespace corvane
