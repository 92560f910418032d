// Masking of relayed requests end to end: a gateway with the shield on in front of a fake
// upstream that records what it received.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/crypto.h"
#include "common/log.h"
#include "config/config.h"
#include "fakes/fake_upstream.h"
#include "privacy/pseudonym.h"
#include "support/http_client.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using fakes::FakeUpstream;
using testing::httpRequest;
using testing::RunningGateway;

// The real values of the request text, in the order they appear, with the stand-in the
// upstream must see instead of each.
struct Secret {
  std::string real, standIn, kind;
};

const std::vector<Secret>& secrets() {
  using namespace privacy;
  static const std::vector<Secret> s = {
      {"10.20.30.40", "192.0.2.1", "list"},  // the registered server: address and password
      {"Zx9pass-Q7w", common::md5Hex("Zx9pass-Q7w"), "list"},
      {"10.0.0.5", pseudoIPv4("10.0.0.5"), "ipv4"},
      {"2408:8207:18a4:3c1:5de2:7a1b:9c4:e01f", pseudoIPv6("2408:8207:18a4:3c1:5de2:7a1b:9c4:e01f"), "ipv6"},
      {"zhang.wei@corp-mail.cn", pseudoEmail("zhang.wei@corp-mail.cn"), "email"},
      {"13812345678", pseudoPhone("13812345678"), "phone"},
      {"3c:22:fb:12:9a:01", pseudoMAC("3c:22:fb:12:9a:01"), "mac"},
      {"sk-live0123456789abcdefXYZ", pseudoKey("sk-live0123456789abcdefXYZ"), "key"},
      {"db.prod.corp:5432", pseudoHost("db.prod.corp") + ":5432", "host_port"},
  };
  return s;
}

const std::string kText =
    "登录 10.20.30.40 的密码是 Zx9pass-Q7w; proxy 10.0.0.5, v6 2408:8207:18a4:3c1:5de2:7a1b:9c4:e01f\n"
    "mail zhang.wei@corp-mail.cn tel 13812345678 nic 3c:22:fb:12:9a:01 key=sk-live0123456789abcdefXYZ "
    "dsn db.prod.corp:5432";

config::Channel channel(const std::string& name, const std::string& base, std::vector<std::string> models) {
  config::Channel c;
  c.Name = name;
  c.BaseURL = base;
  c.APIKey = "key-" + name;
  c.Models = std::move(models);
  c.Enabled = true;
  c.Priority = 1;
  return c.Normalize();
}

config::Config shieldedConfig(const std::string& upstream) {
  config::Config cfg;
  cfg.Channels = {channel("up", upstream, {"gpt-m", "claude-m", "embed-m"})};
  config::Resource server;
  server.Kind = "server";
  server.Name = "生产库";
  server.Fields = {{"host", "10.20.30.40"}, {"port", "22"}, {"password", "Zx9pass-Q7w"}};
  server.Enabled = true;
  cfg.Resources = {server};
  cfg.Privacy.Enabled = true;
  cfg.Privacy.Auto = config::PrivacyAuto{true, true, true, true, true, true, true, true};
  config::normalize(cfg);
  return cfg;
}

std::string requestBody(const std::string& path, bool stream) {
  json::object b;
  json::value text(kText);
  if (path == "/v1/chat/completions") {
    b = {{"model", "gpt-m"}, {"messages", json::array{json::object{{"role", "user"}, {"content", text}}}}};
  } else if (path == "/v1/responses") {
    b = {{"model", "gpt-m"}, {"input", text}};
  } else if (path == "/v1/messages") {
    b = {{"model", "claude-m"}, {"max_tokens", 64},
         {"messages", json::array{json::object{{"role", "user"}, {"content", text}}}}};
  } else {
    b = {{"model", "embed-m"}, {"input", text}};
  }
  if (stream) b["stream"] = true;
  return json::serialize(b);
}

class MaskingRelay : public ::testing::Test {
 protected:
  void start(const config::Config& cfg) { gw_ = std::make_unique<RunningGateway>(cfg, dir_.file("config.json")); }
  // Posts a body and returns what the upstream received.
  std::string relay(const std::string& path, const std::string& body) {
    up_.clearReceived();
    auto r = httpRequest("POST", gw_->url(path), body, {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    auto got = up_.lastRequest();
    return got ? got->body : std::string();
  }
  // The detail of the newest call (recorded just after the answer went out).
  std::optional<records::LogDetail> newestDetail(size_t calls) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (gw_->app().logs().Count() < calls && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    auto logs = gw_->app().logs().List(1);
    if (logs.empty()) return std::nullopt;
    return gw_->app().getDetail(logs[0].ID);
  }

  testing::TempDir dir_;
  FakeUpstream up_;
  std::unique_ptr<RunningGateway> gw_;
};

TEST_F(MaskingRelay, UpstreamSeesOnlyStandInsOnEveryEndpoint) {
  start(shieldedConfig(up_.baseURL()));
  size_t calls = 0;
  for (const char* path : {"/v1/chat/completions", "/v1/responses", "/v1/messages", "/v1/embeddings"})
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(path) + (stream ? " streamed" : ""));
      std::string body = requestBody(path, stream);
      std::string sent = relay(path, body);
      ++calls;
      for (const auto& s : secrets()) {
        EXPECT_EQ(sent.find(s.real), std::string::npos) << s.real << " reached the upstream";
        EXPECT_NE(sent.find(s.standIn), std::string::npos) << s.standIn << " missing";
      }
      // Only the values changed: the body is still the client's JSON.
      auto parsed = common::parseJSON(sent);
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(parsed->at("model"), json::parse(body).at("model"));

      auto detail = newestDetail(calls);
      ASSERT_TRUE(detail);
      EXPECT_EQ(detail->RequestText, body);
      EXPECT_EQ(detail->ReqToChannel, sent);
      EXPECT_EQ(detail->Masked, int(secrets().size()));
      std::vector<privacy::Hit> want;
      for (const auto& s : secrets()) want.push_back({s.real, s.standIn, s.kind});
      EXPECT_EQ(detail->Replacements, want);
    }
}

TEST_F(MaskingRelay, SameStandInsAfterARestart) {
  auto cfg = shieldedConfig(up_.baseURL());
  ASSERT_FALSE(config::SaveAtomic(dir_.file("config.json"), cfg));
  std::string body = requestBody("/v1/chat/completions", false);
  auto loaded = config::Load(dir_.file("config.json"));
  ASSERT_TRUE(loaded.ok());
  start(loaded.value());
  std::string first = relay("/v1/chat/completions", body);
  gw_.reset();

  auto reloaded = config::Load(dir_.file("config.json"));
  ASSERT_TRUE(reloaded.ok());
  start(reloaded.value());
  std::string second = relay("/v1/chat/completions", body);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, body);
}

TEST_F(MaskingRelay, OffOrBrokenRulesLeaveTheBodyAlone) {
  auto off = shieldedConfig(up_.baseURL());
  off.Privacy.Enabled = false;
  start(off);
  std::string body = requestBody("/v1/chat/completions", false);
  EXPECT_EQ(relay("/v1/chat/completions", body), body);
  auto detail = newestDetail(1);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->ReqToChannel, "");
  EXPECT_EQ(detail->Masked, 0);
  EXPECT_TRUE(detail->Replacements.empty());
  gw_.reset();

  // Two items that end up with one replacement: the rules cannot be built, the request
  // goes out unmasked and the log says why.
  auto broken = shieldedConfig(up_.baseURL());
  broken.Privacy.Items = {{"a", "alpha-value", "other", "manual", common::md5Hex("gamma-value"), true},
                          {"g", "gamma-value", "key", "", "", true}};
  config::normalize(broken);
  std::FILE* log = std::tmpfile();
  common::setLogStream(log);
  start(broken);
  std::string plain = R"({"model":"gpt-m","messages":[{"role":"user","content":"alpha-value 10.0.0.5"}]})";
  EXPECT_EQ(relay("/v1/chat/completions", plain), plain);
  gw_.reset();
  common::setLogStream(nullptr);
  std::rewind(log);
  std::string logged(4096, '\0');
  logged.resize(std::fread(logged.data(), 1, logged.size(), log));
  std::fclose(log);
  EXPECT_NE(logged.find("[privacy] 规则编译失败,本次不脱敏: 替换值冲突:" + common::md5Hex("gamma-value") + " 已用于其他真实值"),
            std::string::npos)
      << logged;
}

// Bodies that are not JSON, not UTF-8, or one huge string are masked all the same.
TEST_F(MaskingRelay, OddBodies) {
  auto cfg = shieldedConfig(up_.baseURL());
  auto all = channel("all", up_.baseURL(), {});
  all.CatchAll = true;
  cfg.Channels.push_back(all);
  start(cfg);
  up_.enqueue("/v1/chat/completions", fakes::Reply::text(200, "ok"));
  std::string notJson = "ping 10.0.0.5 \xff\xfe Zx9pass-Q7w {";
  std::string sent = relay("/v1/chat/completions", notJson);
  EXPECT_EQ(sent, "ping " + privacy::pseudoIPv4("10.0.0.5") + " \xff\xfe " + common::md5Hex("Zx9pass-Q7w") + " {");
  auto detail = newestDetail(1);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->Model, "");
}

}  // namespace
}  // namespace corvane
