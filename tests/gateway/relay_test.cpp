// Relayed calls end to end: a gateway in front of scripted fake upstreams.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "common/fileio.h"
#include "common/strings.h"
#include "fakes/fake_upstream.h"
#include "gateway/relay.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using fakes::FakeUpstream;
using fakes::Reply;
using testing::connectLoopback;
using testing::httpRequest;
using testing::parseOrNull;
using testing::rawPost;
using testing::readUntil;
using testing::relayChannel;
using testing::RunningGateway;

// Most tests here list m1 in a channel's models or leave it out, and so decide whether this body
// finds a route.
const char kChat[] = R"({"model":"m1","messages":[{"role":"user","content":"hello"}]})";

TEST(Candidates, PriorityThenCatchAll) {
  config::Config cfg;
  auto a = relayChannel("A", "http://a", {"m"}, 5), b = relayChannel("B", "http://b", {"m"}, 1),
       c = relayChannel("C", "http://c", {"M "}, 1), d = relayChannel("D", "http://d", {"m"}, 0),
       off = relayChannel("off", "http://x", {"m"}, 0), offAll = relayChannel("offAll", "http://y", {}, 0);
  d.CatchAll = true;
  off.Enabled = false;
  offAll.Enabled = false;
  offAll.CatchAll = true;
  cfg.Channels = {a, d, b, off, c, offAll};
  std::vector<std::string> names;
  for (const auto* ch : gateway::candidates(cfg, " M ")) names.push_back(ch->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "C", "A", "D"}));
  names.clear();
  for (const auto* ch : gateway::candidates(cfg, "other")) names.push_back(ch->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"D"}));
}

// Each test gets its own directory, fake upstream and gateway. The fake exists as soon as the
// fixture does, so its URL can go into the channels handed to start, which must run before post or
// lastLog touch gw_.
class RelayTest : public ::testing::Test {
 protected:
  // A maxBody of 0 keeps the limit that a fresh Config carries. The configuration path lies in
  // dir_, where the gateway also keeps its statistics and call history.
  void start(std::vector<config::Channel> channels, std::string accessKey = "", int64_t maxBody = 0) {
    config::Config cfg;
    cfg.Channels = std::move(channels);
    cfg.AccessKey = std::move(accessKey);
    if (maxBody > 0) cfg.MaxBody = maxBody;
    gw_ = std::make_unique<RunningGateway>(cfg, dir_.file("config.json"));
  }
  // Takes the headers by value because it appends the content type to them. It counts the answers
  // for lastLog, leaving out 413, since a body over the limit leaves no record.
  testing::HttpResult post(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    auto r = httpRequest("POST", gw_->url(path), body, headers);
    if (r.status != 413) ++expected_;
    return r;
  }
  // The newest record. A call is recorded just after its answer went out, so wait for it.
  json::value lastLog() {
    // Waiting for the count, not just for some record, matters from the second call on: otherwise
    // the record of the call before could be taken for the newest.
    testing::waitFor([&] { return gw_->app().logs().Count() >= expected_; });
    auto logs = gw_->app().logs().List(1);
    // With no record the result is a JSON null, on which at() throws, so the test fails instead of
    // comparing against nothing.
    if (logs.empty()) return nullptr;
    return records::encode(logs[0]);
  }

  testing::TempDir dir_;
  size_t expected_ = 0;  // calls made that leave a record
  FakeUpstream up_;
  // Declared last and therefore destroyed first, so the gateway stops while the fake upstream and
  // the directory it writes to still exist.
  std::unique_ptr<RunningGateway> gw_;
};

TEST_F(RelayTest, FailoverSkipsRateLimitsAndServerErrors) {
  FakeUpstream second;
  start({relayChannel("first", up_.baseURL(), {"m1"}, 1), relayChannel("second", second.baseURL(), {"m1"}, 2)});
  up_.enqueue("/v1/chat/completions", Reply::text(503, "busy"));
  auto r = post("/v1/chat/completions", kChat);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parseOrNull(r.body).at("object"), "chat.completion");
  EXPECT_EQ(lastLog().at("channel"), "second");
  EXPECT_EQ(lastLog().at("status"), 200);

  // A 400 is the answer: relayed as it is, and the next channel is not tried. (The 503
  // put the first channel in cool-down; cleared here to try it first again.)
  gw_->app().health().clear("first");
  second.clearReceived();
  up_.enqueue("/v1/chat/completions", Reply::fromJSON(400, json::object{{"error", json::object{{"message", "bad"}}}}));
  r = post("/v1/chat/completions", kChat);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":{"message":"bad"}})");
  EXPECT_EQ(second.requestCount(), 0u);
  EXPECT_EQ(lastLog().at("channel"), "first");

  // Every candidate rate-limited: 502 with the last status.
  up_.enqueue("/v1/chat/completions", Reply::text(429, "slow down"));
  second.enqueue("/v1/chat/completions", Reply::text(429, "slow down"));
  r = post("/v1/chat/completions", kChat);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body,
            "{\"error\":{\"code\":null,\"message\":\"上游返回 HTTP 429\",\"param\":null,\"type\":\"server_error\"}}\n");
  EXPECT_EQ(lastLog().at("err"), "first: 上游返回 HTTP 429; second: 上游返回 HTTP 429");
  EXPECT_FALSE(lastLog().as_object().contains("channel") && lastLog().at("channel") != "");
}

TEST_F(RelayTest, UnreachableChannelFailsOverAndReportsTransportError) {
  // The only channel points at port 1 of the loopback, where nothing is expected to listen. With
  // no further candidate, the failed connection itself becomes the 502.
  start({relayChannel("dead", "http://127.0.0.1:1", {"m1"}, 1)});
  auto r = post("/v1/chat/completions", kChat);
  EXPECT_EQ(r.status, 502);
  std::string msg(parseOrNull(r.body).at("error").at("message").as_string());
  // Finding the prefix at position 0 means the message starts with the method and the full
  // upstream URL. The text after the colon comes from the transport and is left open.
  EXPECT_EQ(msg.rfind("Post \"http://127.0.0.1:1/v1/chat/completions\": ", 0), 0u) << msg;
}

TEST_F(RelayTest, NoChannelForModelInBothForms) {
  // The channel lists another model and is no catch-all, so m1 has no candidate at all and the 404
  // comes from the gateway.
  start({relayChannel("a", up_.baseURL(), {"other"})});
  auto r = post("/v1/chat/completions", kChat);
  EXPECT_EQ(r.status, 404);
  // The chat path answers in the form with code and param, while the messages path below wraps the
  // same text in an outer object of type error.
  EXPECT_EQ(r.body,
            "{\"error\":{\"code\":null,\"message\":\"未在任何启用渠道中配置模型 \\\"m1\\\",且无兜底渠道\",\"param\":null,"
            "\"type\":\"invalid_request_error\"}}\n");
  r = post("/v1/messages", kChat);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body,
            "{\"error\":{\"message\":\"未在任何启用渠道中配置模型 \\\"m1\\\",且无兜底渠道\",\"type\":\"invalid_request_"
            "error\"},\"type\":\"error\"}\n");
  // A call that found no channel is recorded all the same, with its status and an empty channel
  // name.
  auto log = lastLog();
  EXPECT_EQ(log.at("status"), 404);
  EXPECT_EQ(log.at("channel"), "");
}

TEST_F(RelayTest, UpstreamHeadersAndCredentials) {
  auto anth = relayChannel("anth", up_.baseURL(), {"claude"});
  // The kind alone is enough to send the key as x-api-key and to add a default anthropic-version
  // when the client gave none.
  anth.Kind = "anthropic";
  auto xkey = relayChannel("xkey", up_.baseURL(), {"m1"});
  // This sets the header without the kind: the key travels as x-api-key, but no version is added,
  // hence the empty wantVersion in the last case.
  xkey.AuthMode = "x-api-key";
  start({anth, xkey}, "client-secret");
  struct Case {
    std::string body;
    std::vector<std::string> headers;
    std::string wantAuthName, wantAuthValue, wantVersion;
  } cases[] = {
      {R"({"model":"claude"})", {"x-api-key: client-secret"}, "x-api-key", "key-anth", "2023-06-01"},
      {R"({"model":"claude"})",
       {"Authorization: Bearer client-secret", "anthropic-version: 2024-01-01"},
       "x-api-key",
       "key-anth",
       "2024-01-01"},
      {R"({"model":"m1"})", {"x-api-key: client-secret", "Authorization: Bearer client-secret"}, "x-api-key", "key-xkey", ""},
  };
  // The client proves itself with client-secret in one header or both, and the upstream must see
  // the channel's key in its place. A version sent by the client wins over the default, as the
  // second case shows.
  for (const auto& c : cases) {
    up_.clearReceived();
    auto hs = c.headers;
    hs.push_back("User-Agent: test-agent/1");
    // The client's choice of encoding is for its own connection and must not reach the upstream.
    hs.push_back("Accept-Encoding: br");
    auto r = post("/v1/messages", c.body, hs);
    ASSERT_EQ(r.status, 200) << r.body;
    auto got = up_.lastRequest();
    ASSERT_TRUE(got);
    // Comparing the whole list of values also catches a client key passed along beside the
    // channel's key.
    EXPECT_EQ(got->headerValues(c.wantAuthName), std::vector<std::string>{c.wantAuthValue});
    // In these cases the channel key goes out as x-api-key, so an authorization header here could
    // only carry the client's own secret onward.
    EXPECT_FALSE(got->hasHeader("authorization"));
    EXPECT_EQ(got->header("anthropic-version"), c.wantVersion);
    EXPECT_EQ(got->header("user-agent"), "test-agent/1");
    EXPECT_EQ(got->header("content-type"), "application/json");
    EXPECT_NE(got->header("accept-encoding"), "br");
    EXPECT_EQ(got->body, c.body);
    // The canonical spelling goes upstream.
    bool canonical = false;
    // The lookups above use lower-case names and say nothing about spelling. This walks the
    // headers as received and wants one written exactly X-Api-Key.
    for (const auto& [name, value] : got->headers) canonical |= name == (c.wantAuthName == "x-api-key" ? "X-Api-Key" : "Authorization");
    EXPECT_TRUE(canonical);
  }
}

TEST_F(RelayTest, ResponseHeadersGzipAndUsage) {
  start({relayChannel("a", up_.baseURL(), {"m1"})});
  auto reply = Reply::fromJSON(200, json::object{{"usage", json::object{{"prompt_tokens", 12}, {"completion_tokens", 34}}}});
  // The repeated X-Upstream must survive as two headers. Connection concerns a single hop under
  // HTTP, so the upstream's value must not be handed on.
  reply.header("X-Upstream", "one").header("X-Upstream", "two").header("Connection", "x-private").gzipped();
  up_.enqueue("/v1/chat/completions", reply);
  auto r = post("/v1/chat/completions", kChat);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"usage":{"prompt_tokens":12,"completion_tokens":34}})");
  // The gateway unpacked the body, so the encoding header has to go with it; a client told of gzip
  // would try to unpack plain JSON.
  EXPECT_EQ(r.headers.count("content-encoding"), 0u);
  EXPECT_EQ(r.headers.count("x-upstream"), 2u);
  EXPECT_NE(r.header("connection"), "x-private");
  auto log = lastLog();
  // The counts are read from the unpacked answer: prompt_tokens 12 becomes tokens_in and
  // completion_tokens 34 becomes tokens_out.
  EXPECT_EQ(log.at("tokens_in"), 12);
  EXPECT_EQ(log.at("tokens_out"), 34);
  // The recorded size is that of the body the client received, not of the gzip data from the
  // upstream.
  EXPECT_EQ(log.at("bytes"), int64_t(r.body.size()));
}

TEST_F(RelayTest, BodyLimitAndNonJsonBodies) {
  auto all = relayChannel("all", up_.baseURL(), {});
  // The bodies below are not JSON and name no model, so only a catch-all can take them.
  all.CatchAll = true;
  start({all}, "", 100);
  // A body of exactly 100 bytes is still within the limit of 100; the same body with one more byte
  // is refused with 413.
  std::string exact(100, 'x');
  up_.enqueue("/v1/chat/completions", Reply::text(200, "ok"));
  EXPECT_EQ(post("/v1/chat/completions", exact).status, 200);
  EXPECT_EQ(up_.lastRequest()->body, exact);
  auto log = lastLog();
  EXPECT_EQ(log.at("model"), "");
  EXPECT_EQ(log.at("channel"), "all");

  // lastLog has already waited for the first call's record, so this count is settled and cannot
  // grow by itself before the comparisons below.
  size_t before = gw_->app().logs().Count();
  auto r = post("/v1/chat/completions", exact + "y");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"error\":{\"message\":\"请求体超过大小限制\",\"type\":\"invalid_request_error\"}}\n");
  EXPECT_EQ(gw_->app().logs().Count(), before);
  EXPECT_EQ(gw_->app().requestCount(), before);
  // The refused call must be missing from all three places: the log, the request counter and the
  // statistics.
  EXPECT_EQ(gw_->app().stats().View().Total.Requests, int64_t(before));
}

// Requests whose head or body framing is broken get the standard answer at once, and
// nothing is relayed or recorded; the gateway goes on serving.
TEST_F(RelayTest, MalformedRequestsGetTheirStandardAnswer) {
  auto all = relayChannel("all", up_.baseURL(), {});
  all.CatchAll = true;
  // The limit is 1 MiB, or 1048576 bytes, so the body of 2000000 bytes goes over it while the
  // valid bodies stay far below.
  start({all}, "", 1 << 20);
  const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string body = R"({"model":"m1"})";
  // Chunk sizes are written in hexadecimal: the 14 bytes of body give "e".
  auto hex = [](size_t n) { return common::format("%zx", n); };
  // A size that cannot be read is 400, and one that is read but too large is 413: sixteen f digits
  // still form a number, seventeen digits do not pass. Header fields that are too big get 431, but
  // an oversized trailer gets 400.
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"chunk size that is not hexadecimal", chunked + "zz\r\nabc\r\n0\r\n\r\n", 400},
      {"negative chunk size", chunked + "-5\r\nabc\r\n0\r\n\r\n", 400},
      {"chunk size of 17 digits", chunked + "12345678901234567\r\nabc\r\n0\r\n\r\n", 400},
      {"chunk without its CRLF", chunked + "3\r\nabcX0\r\n\r\n", 400},
      {"trailer field of 2 MiB", chunked + hex(body.size()) + "\r\n" + body + "\r\n0\r\nX-T: " + std::string(2 << 20, 'a') + "\r\n\r\n", 400},
      {"chunk larger than the limit", chunked + "ffffffffffffffff\r\nabc\r\n0\r\n\r\n", 413},
      {"body larger than the limit", head + "Content-Length: 2000000\r\n\r\n" + std::string(2000000, 'x'), 413},
      {"header field of 100 KiB", head + "X-Big: " + std::string(100 << 10, 'a') + "\r\nContent-Length: 0\r\n\r\n", 431},
      {"header of 2 MiB", head + "X-Big: " + std::string(2 << 20, 'a') + "\r\nContent-Length: 0\r\n\r\n", 431},
      {"HTTP/1.1 without Host", "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"HTTP/1.1 with two Hosts", head + "Host: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The requests go over a bare socket because an HTTP client library would build correct
    // framing itself. Each case has its own connection, so a broken one cannot disturb the next.
    int fd = testing::connectLoopback(gw_->port());
    ASSERT_GE(fd, 0);
    // A refused request may be cut short before all of it is sent.
    ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    std::string answer = readUntil(fd, "\r\n\r\n", 30000);
    ::close(fd);
    // Only the start of the status line is compared; on a mismatch the first 80 bytes of the
    // answer are shown.
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << answer.substr(0, 80);
  }
  EXPECT_EQ(up_.requestCount(), 0u);
  EXPECT_EQ(gw_->app().logs().Count(), 0u);
  // The same body in sound framing is relayed, which shows that the refusals above came from the
  // framing and left the gateway working.
  EXPECT_EQ(post("/v1/chat/completions", body).status, 200);
}

// A model name is a key of the statistics and the verification state: one longer than
// 256 bytes is refused, and nothing is recorded under it.
TEST_F(RelayTest, ModelNamesLongerThan256BytesAreRefusedUnrecorded) {
  auto all = relayChannel("all", up_.baseURL(), {});
  all.CatchAll = true;
  start({all});
  auto body = [](const std::string& model) { return R"({"model":")" + model + R"(","messages":[]})"; };
  EXPECT_EQ(post("/v1/chat/completions", body(std::string(256, 'm'))).status, 200);
  lastLog();  // the call is recorded just after its answer went out
  size_t before = gw_->app().logs().Count();
  auto r = post("/v1/chat/completions", body(std::string(257, 'm')));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parseOrNull(r.body).at("error").at("message"), "模型名过长:最多 256 字节");
  EXPECT_EQ(up_.requestCount(), 1u);
  EXPECT_EQ(gw_->app().logs().Count(), before);
  for (const auto& m : gw_->app().stats().View().ByModel) EXPECT_LE(m.Name.size(), 256u);
}

TEST_F(RelayTest, TheModelIsReadFromTheTopLevelOfTheBody) {
  auto all = relayChannel("all", up_.baseURL(), {});
  all.CatchAll = true;
  // The catch-all takes each body whatever model is read from it, so the cases differ only in the
  // name recorded.
  start({all});
  struct Case {
    const char* body;
    const char* model;
  } cases[] = {
      {R"({"messages":[{"model":"inner"}],"model":" m2 "})", "m2"},
      {R"({"model":"m1","model":"m2"})", "m2"},    // the last of repeated members
      {R"({"model":"m1","model":7})", ""},         // the last is not a name
      {R"([{"model":"m1"}])", ""},                 // not an object
      {R"({"model":"m1","messages":[)", ""},       // not a whole JSON text
  };
  for (const auto& c : cases) {
    up_.enqueue("/v1/chat/completions", Reply::text(200, "{}", "application/json"));
    // A body without a readable model, even one cut off in the middle, is still relayed and
    // answered with 200.
    EXPECT_EQ(post("/v1/chat/completions", c.body).status, 200) << c.body;
    // The name is recorded without its outer blanks, so " m2 " becomes "m2"; the nested "inner" is
    // passed over.
    EXPECT_EQ(lastLog().at("model"), c.model) << c.body;
  }
}

const char kStreamChat[] = R"({"model":"m1","stream":true,"messages":[]})";

TEST_F(RelayTest, StreamedEventsArriveBeforeTheNextIsSent) {
  start({relayChannel("a", up_.baseURL(), {"m1"})});
  auto hold = fakes::makeHold();
  auto reply = Reply::sse({"data: {\"n\":1}\n\n", "data: {\"n\":2,\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n\n"});
  // Positions count from 0, so the fake sends the first event and then waits before the second
  // until the hold is released.
  reply.holdBefore(1, hold);
  up_.enqueue("/v1/chat/completions", reply);
  // A bare socket lets the test look at the answer while it is still incomplete.
  int fd = connectLoopback(gw_->port());
  std::string req = rawPost("/v1/chat/completions", kStreamChat);
  ::send(fd, req.data(), req.size(), 0);
  std::string first = readUntil(fd, "{\"n\":1}", 30000);
  EXPECT_NE(first.find("{\"n\":1}"), std::string::npos);
  // The first event has arrived while the second is still held back, which a gateway that
  // collected the whole answer first could not do.
  EXPECT_FALSE(hold->released());
  hold->release();
  // A chunk of size 0 ends a chunked body, so this reads to the end of the answer.
  std::string rest = readUntil(fd, "0\r\n\r\n", 30000);
  ::close(fd);
  EXPECT_NE(rest.find("{\"n\":2"), std::string::npos);
  // The record is written after the answer is complete.
  ASSERT_TRUE(testing::waitFor([&] { return gw_->app().logs().Count() >= 1; }));
  auto log = lastLog();
  // The usage stands only in the second event, so the counts show that the stream is also read
  // while it is passed through.
  EXPECT_EQ(log.at("tokens_in"), 3);
  EXPECT_EQ(log.at("tokens_out"), 4);
}

TEST_F(RelayTest, ClientLeavingMidStreamClosesTheUpstreamCall) {
  start({relayChannel("a", up_.baseURL(), {"m1"})});
  auto hold = fakes::makeHold();
  auto reply = Reply::sse({"data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n"});
  // The hold is never released while the client is there, so the upstream exchange cannot simply
  // finish before the client leaves.
  reply.holdBefore(1, hold);
  up_.enqueue("/v1/chat/completions", reply);
  int fd = connectLoopback(gw_->port());
  std::string req = rawPost("/v1/chat/completions", kStreamChat);
  ::send(fd, req.data(), req.size(), 0);
  readUntil(fd, "{\"n\":1}", 30000);
  ::close(fd);
  // Must come before the release: with the second event still held back, the abort can only stem
  // from the gateway dropping its upstream call.
  EXPECT_TRUE(up_.waitForAborts(1));
  hold->release();
  ASSERT_TRUE(testing::waitFor([&] { return gw_->app().logs().Count() >= 1; }));
  // The wait above accepts one or more records; this makes sure that the abandoned call left
  // exactly one.
  EXPECT_EQ(gw_->app().logs().Count(), 1u);
  // A client that leaves is not a failure of the answer.
  auto log = gw_->app().logs().List(1).at(0);
  EXPECT_EQ(log.Channel, "a");
  EXPECT_EQ(log.Err, "");
  // The next call is served.
  EXPECT_EQ(post("/v1/chat/completions", kChat).status, 200);
}

TEST_F(RelayTest, UpstreamThatDiesWithoutAnAnswerIsARelayFailure) {
  start({relayChannel("a", up_.baseURL(), {"m1"})});
  // The connection ends without any answer, and there is no second channel to turn to, so the
  // client gets a 502 from the gateway.
  up_.enqueue("/v1/chat/completions", Reply::crash());
  auto r = post("/v1/chat/completions", kChat);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(lastLog().at("status"), 502);
  // lastLog has waited for the record already, so a second one for the same call would show here.
  EXPECT_EQ(gw_->app().logs().Count(), 1u);
  EXPECT_EQ(httpRequest("GET", gw_->url("/api/status")).status, 200);
}

TEST_F(RelayTest, ModelsListAndRecordsSurviveARestart) {
  auto a = relayChannel("a", up_.baseURL(), {"GPT-X", "m1"});
  // The same name as in channel a but for its case; the list must show it once, in lower case.
  auto b = relayChannel("b", up_.baseURL(), {"gpt-x"});
  start({a, b});
  auto models = httpRequest("GET", gw_->url("/v1/models"));
  EXPECT_EQ(models.body,
            "{\"data\":[{\"created\":0,\"id\":\"gpt-x\",\"object\":\"model\",\"owned_by\":\"corvane\"},"
            "{\"created\":0,\"id\":\"m1\",\"object\":\"model\",\"owned_by\":\"corvane\"}],\"object\":\"list\"}\n");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(post("/v1/chat/completions", kChat).status, 200);
  // No channel lists this model and none is a catch-all, so this call ends in a 404 and still adds
  // the fourth record.
  post("/v1/embeddings", R"({"model":"nobody"})");
  // A call is recorded just after its client has the answer, so the last records may
  // still be on their way, in either order.
  ASSERT_TRUE(testing::waitFor([&] { return gw_->app().logs().Count() >= 4; }));
  gw_->app().Close();
  // A second Close saves nothing again.
  ASSERT_FALSE(common::writeFileAtomic(dir_.file("stats.json"), "{}", 0644));
  gw_->app().Close();
  EXPECT_EQ(common::readFile(dir_.file("stats.json")).value(), "{}");
  auto history = parseOrNull(common::readFile(dir_.file("call_history.json")).value());
  const auto& calls = history.at("calls").as_array();
  ASSERT_EQ(calls.size(), 4u);
  // Searches by path because the order of the last records is not fixed.
  auto embeddings = std::find_if(calls.begin(), calls.end(), [](const json::value& c) {
    return c.at("path") == "/v1/embeddings";
  });
  ASSERT_NE(embeddings, calls.end());
  EXPECT_EQ(embeddings->at("status"), 404);
  // The first gateway has to be gone before another one opens the same directory.
  gw_.reset();

  config::Config cfg;
  // The configuration is empty; what carries over is the call history lying beside the same
  // config.json path.
  RunningGateway again(cfg, dir_.file("config.json"));
  ASSERT_EQ(again.app().logs().Count(), 4u);
  auto restored = again.app().logs().List(4);
  EXPECT_EQ(std::count_if(restored.begin(), restored.end(), [](const auto& e) { return e.Path == "/v1/embeddings"; }), 1);
}

}  // namespace
}  // namespace corvane
