// The verification endpoints over HTTP, and the verification of relayed calls end to end
// against the fake upstream playing a chosen model.
#include <algorithm>
#include <set>
#include <thread>

#include "admin/handlers.h"
#include "admin_fixture.h"
#include "fakes/fake_upstream.h"
#include "support/wait.h"
#include "verify/meta.h"
#include "verify/probe.h"

namespace corvane::admintest {
namespace {

using namespace std::chrono_literals;
using fakes::FakeUpstream;
using fakes::ModelProfile;
using testing::waitFor;

// These tests run a gateway whose two channels, one of them Anthropic, share a single fake
// upstream. A test sets the profile the fake plays, sends calls through the gateway, waits until
// they are recorded, and then reads the verification endpoints, comparing them with the logs,
// statistics and stored files. That wait matters because recording happens after the client has
// its answer. Probes take the same path, except that the gateway itself asks the questions. One
// test feeds the engine directly, where paging needs many pairs.
const char kParseFailed[] = "请求体解析失败";

// A profile whose answers report another model name.
ModelProfile reporting(const std::string& model) {
  // The other members keep their defaults, so a test using this profile isolates the effect of the
  // reported name.
  ModelProfile p;
  p.model = model;
  return p;
}

// A profile that answers every question of the bank correctly.
ModelProfile knowsEverything() {
  // Answers are keyed by the prompt text. The expected answer follows a short prefix, so grading
  // has to find it inside the reply and cannot demand an equal string.
  ModelProfile p;
  for (const auto& q : verify::questionBank()) p.answers[q.Prompt] = "答案:" + q.Expected.front();
  return p;
}

class VerifyAPI : public AdminFixture {
 protected:
  // Both channels point at the same fake, so tests tell them apart by model and request path.
  // Probing is off unless asked for, because it makes the gateway send questions of its own.
  config::Config withChannels(bool probeOn = false) {
    config::Config cfg;
    cfg.Channels = {makeChannel("main", up_.baseURL(), {"alpha-7"}), makeChannel("ant", up_.baseURL(), {"claude-x"})};
    cfg.Channels[1].Kind = "anthropic";
    cfg.Verify.ProbeOn = probeOn;
    return cfg;
  }
  // Ids are assigned at start, so they are looked up in the live config each time. An unknown name
  // gives an empty string.
  std::string channelID(const std::string& name) {
    for (const auto& ch : app().Config()->Channels)
      if (ch.Name == name) return ch.ID;
    return "";
  }
  // The stream member is left out unless requested, so a plain call also covers a body that does
  // not mention streaming.
  Answer chat(const std::string& model, const std::string& content, bool stream = false) {
    json::object body{{"model", model},
                      {"messages", json::array{json::object{{"role", "user"}, {"content", content}}}}};
    if (stream) body["stream"] = true;
    return call("POST", "/v1/chat/completions", common::toJSON(body));
  }
  // Waits until the call history holds at least `n` records: a call's sample and log
  // record are taken after its answer has reached the client.
  void settle(size_t n) { ASSERT_TRUE(waitFor([&] { return app().calls().count() >= n; })) << app().calls().count(); }
  // A failed status is reported but does not end the test, and a body that is not an object
  // becomes an empty one.
  json::object status() {
    auto a = call("GET", "/api/verify/status");
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body.is_object() ? a.body.as_object() : json::object{};
  }
  // The pair in the status view, or null.
  json::value pairOf(const std::string& key) {
    // Keys have the form model|channel, for example alpha-7|main. The row is returned as a copy,
    // so it stays as it was while later calls change the state.
    json::object st = status();
    for (const auto& k : st["keys"].as_array())
      if (k.at("key") == key.c_str()) return k;
    return nullptr;
  }
  // Starts a probe through the API and waits until its job is done; the job object.
  json::object probe(const std::string& channel, const std::string& model) {
    // Starting returns at once with a run id, and the run goes on in the background. Two waits
    // follow: one for the job to be done, one for its log record, so that callers can check
    // history, log and pair state straight away.
    auto start = call("POST", "/api/verify/probe",
                      common::toJSON(json::object{{"channel_id", channelID(channel)}, {"model", model}}));
    EXPECT_EQ(start.status, 200) << start.raw;
    // A refused start has no run_id to read, so the helper returns an empty object after the
    // failure above has been reported.
    if (start.status != 200) return {};
    std::string id(start.body.at("run_id").as_string());
    json::object job;
    EXPECT_TRUE(waitFor([&] {
      job = call("GET", "/api/verify/probe/" + id).body.as_object();
      return job["done"] == true;
    }));
    // The job is done before the run reaches the engine and the log: wait for the log.
    EXPECT_TRUE(waitFor([&] {
      // The newest call record must carry the run's own id. A bare count could be met by a record
      // of earlier traffic.
      auto last = app().calls().list(1);
      return last.size() == 1 && last[0].ID == id;
    }));
    return job;
  }

  // Requests from both channels land in this one list of received calls, in order of arrival.
  FakeUpstream up_;
};

// Two answers that name another model are enough for the suspect verdict, with no baseline learned
// first.
TEST_F(VerifyAPI, AChannelWhoseUpstreamReportsAnotherModelTurnsSuspect) {
  start(withChannels());
  ModelProfile swapped;
  swapped.model = "beta-3";
  swapped.fingerprint = "fp_swapped";
  up_.setProfile(swapped);
  ASSERT_EQ(chat("alpha-7", "hello there").status, 200);
  // The second call is streamed, so the reported model and the fingerprint must be picked up from
  // a stream as well as from a plain JSON answer.
  ASSERT_EQ(chat("alpha-7", "and again", true).status, 200);
  settle(2);

  auto pair = pairOf("alpha-7|main");
  ASSERT_TRUE(pair.is_object()) << common::toJSON(status());
  EXPECT_EQ(pair.at("status"), "suspect");
  EXPECT_EQ(pair.at("mismatch"), 2);
  EXPECT_EQ(pair.at("samples"), 2);
  // Two samples but one distinct fingerprint, since both answers carried fp_swapped.
  EXPECT_EQ(pair.at("fingerprints"), 1);
  EXPECT_EQ(pair.at("upstream"), (json::object{{"beta-3", 2}}));
  ASSERT_EQ(pair.at("alerts").as_array().size(), 1u);  // the same text within ten minutes
  EXPECT_EQ(pair.at("alerts").at(0).at("msg"), "上游回显模型与请求不符:请求 alpha-7,回显 beta-3(疑似注水/路由错误)");
  auto st = status();
  EXPECT_EQ(st["suspects"], 1);
  EXPECT_EQ(st["samples_total"], 2);
  EXPECT_EQ(st["recent_alerts"].as_array().size(), 1u);
  // Probing is off in this config, and the member is then absent, not an empty list.
  EXPECT_FALSE(st.contains("probe_targets"));

  // The annotation joins the log record and the detail of each call.
  auto logs = call("GET", "/api/logs?n=2").body.at("logs").as_array();
  ASSERT_EQ(logs.size(), 2u);
  for (const auto& e : logs) {
    const auto& v = e.at("verify").as_object();
    EXPECT_EQ(v.at("upstream"), "beta-3");
    EXPECT_EQ(v.at("fp"), "fp_swapped");
    // Characters per token: 11 / 2 = 5.5 and 9 / 2 = 4.5. Both exceed 4, so the check holds
    // whichever record comes first.
    EXPECT_GT(v.at("prompt_cpt").to_number<double>(), 4);  // 11 or 9 characters, 2 words billed
    // JSON arrays compare in order, so the mismatch flag has to come before the verdict.
    EXPECT_EQ(v.at("flags"), parseOrNull(R"(["upstream_mismatch","suspect"])"));
    EXPECT_EQ(v.at("status"), "suspect");
    // The member is left out when the answer showed no reasoning, and is not written as false.
    EXPECT_FALSE(v.contains("reasoning"));
    auto detail = call("GET", "/api/logs/" + std::string(e.at("id").as_string()));
    EXPECT_EQ(detail.body.at("verify"), e.at("verify"));
  }
}

TEST_F(VerifyAPI, SamplesCarryTheTraitsOfEachAnswer) {
  start(withChannels());
  ModelProfile thinking;
  thinking.reasoning = true;
  thinking.model = "claude-x-20250101";
  // A quarter token per character makes the numbers exact: 200 characters of prompt plus the 8 of
  // "be brief" give 208, billed as 52 tokens, hence 4 characters per token.
  thinking.tokensPerChar = 0.25;
  up_.setProfile(thinking);
  std::string prompt(200, 'p');
  auto streamed = call("POST", "/v1/messages",
                       common::toJSON(json::object{{"model", "claude-x"},
                                                   {"max_tokens", 64},
                                                   {"stream", true},
                                                   {"system", "be brief"},
                                                   {"messages", json::array{json::object{{"role", "user"},
                                                                                         {"content", prompt}}}}}));
  ASSERT_EQ(streamed.status, 200) << streamed.raw;
  settle(1);
  auto a = call("GET", "/api/verify/samples");
  ASSERT_EQ(a.status, 200);
  auto samples = a.body.at("samples").as_array();
  ASSERT_EQ(samples.size(), 1u);
  const auto& s = samples[0].as_object();
  std::vector<std::string> keys;
  // The JSON object keeps its members in insertion order, so this walk records the order in which
  // they were served.
  for (const auto& kv : s) keys.emplace_back(kv.key());
  // The long-standing members first, in their order; the newer traits after them.
  const std::vector<std::string> first{"ID",        "Ts",       "Channel",     "Model",     "Kind",
                                       "Upstream",  "FP",       "PromptTok",   "CompTok",   "PromptChars",
                                       "CompChars", "Reasoning", "DurMS",      "FirstMS",   "PromptHash"};
  ASSERT_GE(keys.size(), first.size());
  // Only the leading members are compared by position. Further ones may follow without breaking
  // the test.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + first.size()), first);
  for (const char* added : {"AnswerChars", "ReasoningSeen", "TTFTMS", "DecodeTPS"})
    EXPECT_NE(std::find(keys.begin(), keys.end(), added), keys.end()) << added;
  // Sample and log record share an id, which lets a reader go from one to the other.
  EXPECT_EQ(s.at("ID"), app().logs().List(1)[0].ID.c_str());
  EXPECT_EQ(s.at("Channel"), "ant");
  EXPECT_EQ(s.at("Model"), "claude-x");
  EXPECT_EQ(s.at("Kind"), "anthropic");
  EXPECT_EQ(s.at("Upstream"), "claude-x-20250101");
  EXPECT_EQ(s.at("Reasoning"), true);
  // The system text counts as part of the prompt, though this API carries it outside the messages.
  EXPECT_EQ(s.at("PromptChars"), 208);
  EXPECT_EQ(s.at("PromptTok"), 52);
  EXPECT_EQ(s.at("CompChars"), 28);  // "Hello from the fake upstream"; the thinking is not counted
  EXPECT_TRUE(s.at("PromptHash").is_number());
  EXPECT_EQ(app().logs().List(1)[0].Verify->PromptCPT, 4);
}

// The sample describes the request the upstream billed: the masked body, not the client's.
TEST_F(VerifyAPI, SamplesDescribeTheMaskedRequest) {
  config::Config cfg = withChannels();
  cfg.Privacy.Enabled = true;
  // The listed value is 21 characters long, and masking replaces it with something 2 characters
  // long. That shortens the 40-character message to 21, the difference of 19 used below.
  cfg.Privacy.Items = {{"vault", "vault-passphrase-0042", "other", "manual", "VP", true}};
  cfg.Privacy.Hint = false;  // the upstream's prompt is then the masked message alone
  start(cfg);
  std::string content = "unlock with vault-passphrase-0042 please";
  json::object body{{"model", "alpha-7"},
                    {"messages", json::array{json::object{{"role", "user"}, {"content", content}}}}};
  // The text sent is kept so that its hash can be compared with that of the body the upstream got.
  std::string received = common::toJSON(body);
  ASSERT_EQ(call("POST", "/v1/chat/completions", received).status, 200);
  settle(1);
  auto upstream = up_.lastRequest();
  ASSERT_TRUE(upstream);
  // Checked first, because the comparisons below mean nothing unless the masking really took
  // place.
  ASSERT_EQ(upstream->body.find("vault-passphrase-0042"), std::string::npos) << upstream->body;

  auto samples = call("GET", "/api/verify/samples").body.at("samples").as_array();
  ASSERT_EQ(samples.size(), 1u);
  const auto& s = samples[0].as_object();
  // The expected count is taken from the body the upstream received. The next check pins the same
  // number by hand, so a counting error common to both sides is caught too.
  EXPECT_EQ(s.at("PromptChars").to_number<int64_t>(), verify::countPromptChars(upstream->body));
  EXPECT_EQ(s.at("PromptChars").to_number<int64_t>(), int64_t(content.size() - 19));
  EXPECT_EQ(s.at("PromptHash").to_number<uint64_t>(), verify::hashRequest(upstream->body));
  // A hash taken before masking would equal this one, so the inequality shows at which point the
  // sample is taken.
  EXPECT_NE(s.at("PromptHash").to_number<uint64_t>(), verify::hashRequest(received));
}

TEST_F(VerifyAPI, OnlySuccessfulChatLikeCallsOnNamedChannelsAreSampled) {
  start(withChannels());
  // This call succeeds, so its missing sample is due to the kind of call and not to a failure.
  ASSERT_EQ(call("POST", "/v1/embeddings", R"({"model":"alpha-7","input":"abc"})").status, 200);
  // The queued reply serves the next chat call and no later one, as the 200 further down shows.
  up_.enqueue("/v1/chat/completions", fakes::Reply::fromJSON(401, {{"error", {{"message", "bad key"}}}}));
  ASSERT_EQ(chat("alpha-7", "hi").status, 401);
  // No channel offers this model, so the call is recorded without one and there is no pair to
  // sample for.
  ASSERT_EQ(chat("nope", "hi").status, 404);
  ASSERT_EQ(call("PUT", "/api/verify/settings", R"({"passive":false})").status, 200);
  ASSERT_EQ(chat("alpha-7", "hi").status, 200);
  // Four relayed calls were recorded: embeddings, the 401, the 404 and the one made with passive
  // sampling off. The settings request is not among them.
  settle(4);
  EXPECT_TRUE(call("GET", "/api/verify/samples").body.at("samples").as_array().empty());
  for (const auto& e : app().logs().List(0)) EXPECT_FALSE(e.Verify) << e.Path << " " << e.Status;
  // Switching sampling back on applies to the next call without a restart, and /v1/responses
  // counts as chat-like. The result is one sample out of five recorded calls.
  ASSERT_EQ(call("PUT", "/api/verify/settings", R"({"passive":true})").status, 200);
  ASSERT_EQ(call("POST", "/v1/responses", R"({"model":"alpha-7","input":"hi"})").status, 200);
  settle(5);
  EXPECT_EQ(call("GET", "/api/verify/samples").body.at("samples").as_array().size(), 1u);
}

// Follows a perfect run through each place that reports it: the job, the requests sent, the
// history, the log, the statistics and the pair.
TEST_F(VerifyAPI, ProbeAgainstAFakeThatKnowsEveryAnswerScores100) {
  start(withChannels(true));
  up_.setProfile(knowsEverything());
  auto job = probe("main", "alpha-7");
  ASSERT_TRUE(job["run"].is_object());
  const auto& run = job["run"].as_object();
  EXPECT_EQ(run.at("score"), 100);
  EXPECT_EQ(run.at("passed"), 20);
  EXPECT_EQ(run.at("total"), 20);
  EXPECT_EQ(run.at("channel"), "main");
  EXPECT_EQ(run.at("upstream"), "alpha-7");
  // The error is reported differently by the two objects: the run leaves the member out when there
  // is none, the job carries an empty string.
  EXPECT_FALSE(run.contains("err"));
  EXPECT_EQ(job["err"], "");
  // Each question went to the channel as a plain chat completion.
  auto sent = up_.received();
  ASSERT_EQ(sent.size(), 20u);
  EXPECT_EQ(sent[0].path, "/v1/chat/completions");
  // The body is compared as text, so an extra member such as a temperature would fail the test.
  // The first item's question is the first one sent, which ties the order of items to the order of
  // requests.
  EXPECT_EQ(sent[0].body, common::toJSON(json::object{
                              {"messages", json::array{json::object{{"content", run.at("items").at(0).at("q")},
                                                                    {"role", "user"}}}},
                              {"model", "alpha-7"},
                              {"stream", false}}));
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-main-secret-key");

  // The run is in the history, the log (as a probe record) and the statistics.
  auto runs = call("GET", "/api/verify/probes").body.at("runs").as_array();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], job["run"]);
  auto e = app().logs().List(1)[0];
  EXPECT_EQ(e.Path, "/verify/probe");
  EXPECT_EQ(e.Method, "POST");
  EXPECT_EQ(e.Status, 200);
  EXPECT_TRUE(e.Probe);
  EXPECT_EQ(e.Channel, "main");
  EXPECT_EQ(app().calls().list(1)[0].ID, e.ID);
  // A run counts as one request in the statistics, although it sent twenty questions upstream.
  EXPECT_EQ(app().stats().View().Today.Requests, 1);
  auto pair = pairOf("alpha-7|main");
  EXPECT_EQ(pair.at("probe_score"), 100);
  EXPECT_EQ(pair.at("probe_pass"), 20);
  // A perfect probe does not make a pair ok by itself. With no traffic samples it is still
  // collecting.
  EXPECT_EQ(pair.at("status"), "collecting");

  // An Anthropic channel is asked in its own form.
  up_.clearReceived();
  // The list of received requests was cleared just before, so its first entry below is this run's
  // first question.
  auto ant = probe("ant", "claude-x");
  EXPECT_EQ(ant["run"].at("score"), 100);
  auto q = up_.received().at(0);
  EXPECT_EQ(q.path, "/v1/messages");
  EXPECT_EQ(q.bodyJSON().at("max_tokens"), 400);
  EXPECT_EQ(q.header("anthropic-version"), "2023-06-01");
}

// Shows that a probe can overturn a good verdict already earned by traffic.
TEST_F(VerifyAPI, ProbeAgainstAFakeThatAnswersWronglyScoresLowAndMarksThePairSuspect) {
  start(withChannels(true));
  // Eight ordinary samples take the pair from collecting to ok, so the later suspect verdict can
  // come from nothing but the probe.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(chat("alpha-7", "question " + std::to_string(i)).status, 200);
  settle(8);
  EXPECT_EQ(pairOf("alpha-7|main").at("status"), "ok");
  // Right only on two questions of the bank, when the run draws them.
  ModelProfile confused;
  confused.otherAnswer = "我不知道";
  std::set<std::string> known;
  // Two known answers out of twenty questions keep the score at 10 or below, whatever the run
  // happens to draw.
  for (size_t i : {0, 1}) {
    const auto& q = verify::questionBank()[i];
    confused.answers[q.Prompt] = q.Expected.front();
    known.insert(q.Prompt);
  }
  up_.setProfile(confused);
  auto job = probe("main", "alpha-7");
  int drawn = 0;
  // Counts how many of the known questions were drawn: 0, 1 or 2. The expected score is then 0, 5
  // or 10, so the test does not depend on the draw.
  for (const auto& item : job["run"].at("items").as_array()) drawn += known.count(std::string(item.at("q").as_string()));
  EXPECT_EQ(job["run"].at("passed"), drawn);
  EXPECT_EQ(job["run"].at("score").to_number<double>(), drawn * 100.0 / 20);
  // The wrong reply is kept word for word, so a person can judge the grading.
  for (const auto& item : job["run"].at("items").as_array())
    if (item.at("pass") == false) EXPECT_EQ(item.at("reply"), "我不知道");
  EXPECT_EQ(pairOf("alpha-7|main").at("status"), "suspect");
  EXPECT_EQ(status()["suspects"], 1);
}

// The network failing says nothing of the model: the run is inconclusive and gives no verdict.
TEST_F(VerifyAPI, ProbeAgainstAnUnreachableChannelIsInconclusive) {
  auto cfg = withChannels(true);
  // No listener is expected on this loopback port, so each connection fails quickly without
  // leaving the machine.
  cfg.Channels[0].BaseURL = "http://127.0.0.1:1";
  start(cfg);
  auto job = probe("main", "alpha-7");
  const auto& run = job["run"].as_object();
  // The run does not stop at the first failure. Each of the twenty questions gets an item with its
  // own error.
  ASSERT_EQ(run.at("items").as_array().size(), 20u);
  for (const auto& item : run.at("items").as_array()) {
    EXPECT_EQ(item.at("pass"), false);
    // rfind with position 0 tests for a prefix. The rest of the text comes from the network layer
    // and is left open.
    EXPECT_EQ(std::string(item.at("err").as_string()).rfind("请求失败: ", 0), 0u) << item.at("err");
    EXPECT_EQ(item.at("inconclusive"), true);
  }
  EXPECT_EQ(run.at("score"), 0);
  // Failed questions are counted as skipped. A score of 0 with everything skipped must be read
  // together with the inconclusive flag, unlike a 0 earned by wrong answers.
  EXPECT_EQ(run.at("skipped"), 20);
  EXPECT_EQ(run.at("inconclusive"), true);
  EXPECT_EQ(run.at("err"), verify::kProbeInconclusive);
  // No verdict: the pair gets no probe result at all.
  EXPECT_TRUE(status()["keys"].as_array().empty());
  auto e = app().logs().List(1)[0];
  // The log and the statistics still treat the run as a failed call, although the pair is not
  // judged by it.
  EXPECT_EQ(e.Status, 502);
  EXPECT_EQ(e.Err, verify::kProbeInconclusive);
  EXPECT_EQ(app().stats().View().Today.Errors, 1);
}

TEST_F(VerifyAPI, UpstreamErrorsAreKeptPerQuestion) {
  start(withChannels(true));
  // The body is longer than what is kept: 300 characters are cut to 200 and an ellipsis marks the
  // cut. This bounds the size of the stored run when an upstream returns a long error page.
  up_.setDefault("/v1/chat/completions", fakes::Reply::text(503, std::string(300, 'e')));
  auto job = probe("main", "alpha-7");
  EXPECT_EQ(job["run"].at("items").at(0).at("err"), json::value("上游 HTTP 503: " + std::string(200, 'e') + "…"));
}

TEST_F(VerifyAPI, ASecondStartWhileARunIsGoingIsRefused) {
  start(withChannels(true));
  auto hold = fakes::makeHold();
  // The held reply stops the run at its first question, giving the test a run that is certainly in
  // progress for as long as it needs.
  up_.enqueue("/v1/chat/completions", fakes::Reply::fromJSON(200, {{"choices", json::array()}}).holdHeaders(hold));
  std::string body = common::toJSON(json::object{{"channel_id", channelID("main")}, {"model", "alpha-7"}});
  auto first = call("POST", "/api/verify/probe", body);
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body.at("ok"), true);
  std::string id(first.body.at("run_id").as_string());
  EXPECT_EQ(id.rfind('p', 0), 0u);
  // Without this wait the checks below would not be known to happen while the first question is
  // under way.
  ASSERT_TRUE(hold->waitReached());

  auto job = call("GET", "/api/verify/probe/" + id);
  EXPECT_EQ(job.status, 200);
  EXPECT_EQ(job.body.at("done"), false);
  // Until the job is done its run is null, so a client polls the done member before reading any
  // result.
  EXPECT_TRUE(job.body.at("run").is_null());
  EXPECT_EQ(job.body.at("id"), id.c_str());

  auto second = call("POST", "/api/verify/probe", body);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.errorMessage(), "已有探针检测正在运行,请稍候");
  EXPECT_EQ(second.body.at("error").at("type"), "invalid_request_error");
  // The run can finish only after the release, so this has to come before the wait for done.
  hold->release();
  ASSERT_TRUE(waitFor([&] { return call("GET", "/api/verify/probe/" + id).body.at("done") == true; }));
  // The refused start leaves no trace in the history: one run, not two.
  EXPECT_EQ(call("GET", "/api/verify/probes").body.at("runs").as_array().size(), 1u);
}

TEST_F(VerifyAPI, StartRefusalsAndUnknownJobs) {
  auto cfg = withChannels(true);
  // The ant channel exists but is disabled, which must give a different message from an unknown
  // id.
  cfg.Channels[1].Enabled = false;
  start(cfg);
  // The first three bodies fail to parse: text that is not JSON, an id of the wrong type, and
  // nothing at all. A model made of blanks counts as no model chosen.
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"not json", kParseFailed},
      {R"({"channel_id": 5})", kParseFailed},
      {"", kParseFailed},
      {R"({"channel_id":"nope","model":"m"})", "渠道不存在"},
      {R"({"channel_id":")" + channelID("ant") + R"(","model":"claude-x"})", "渠道 \"ant\" 已停用,请先启用"},
      {R"({"channel_id":" )" + channelID("main") + R"( ","model":"  "})", "请选择要检测的模型"},
  };
  for (const auto& c : cases) {
    auto a = call("POST", "/api/verify/probe", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.errorMessage(), c.message) << c.body;
  }
  ASSERT_EQ(call("PUT", "/api/verify/settings", R"({"probe_on":false})").status, 200);
  // Channel and model are valid here, so the switch alone is the cause of the refusal. It was
  // turned off through the API and takes effect at once.
  auto off = call("POST", "/api/verify/probe", R"({"channel_id":")" + channelID("main") + R"(","model":"alpha-7"})");
  EXPECT_EQ(off.errorMessage(), "校准探针未开启:请先在验真页打开「校准探针」开关");
  // None of the refusals above may have sent a question, since questions cost tokens at the
  // upstream.
  EXPECT_TRUE(up_.received().empty());

  auto missing = call("GET", "/api/verify/probe/p1-1");
  EXPECT_EQ(missing.status, 404);
  // The raw text is compared, down to the closing newline, so member order and line ending are
  // part of what clients can rely on.
  EXPECT_EQ(missing.raw, R"({"error":{"message":"任务不存在或已过期","type":"invalid_request_error"}})"
                         "\n");
  // With no runs the list is an empty array and not null, so the page can loop over it without a
  // check.
  EXPECT_EQ(call("GET", "/api/verify/probes").raw, "{\"runs\":[]}\n");
}

TEST_F(VerifyAPI, SettingsChangeOnlyWhatTheBodyNames) {
  auto cfg = withChannels();
  cfg.Verify.ProbeMin = 15;
  // This endpoint does not name the extra questions, so they show whether a settings change drops
  // members it was not given.
  cfg.Verify.Extra = {{"自定义问题", {"答案"}, ""}};
  start(cfg);
  auto verifyOf = [&] { return storedFile().at("verify"); };
  // Taken before the first change. Its extra questions complete the expected value of each row
  // below.
  json::object before = config::encode(app().Config()->Verify);

  // The rows build on each other: each starts from what the previous one stored, so their order
  // matters. A negative period becomes 0, member names match in any letter case, unknown members
  // are ignored, and null changes nothing, like {}.
  struct Case {
    const char* body;
    const char* want;  // the stored "verify" member afterwards
  } cases[] = {
      {"{}", R"({"passive":true,"probe_on":false,"probe_min":15})"},
      {R"({"probe_min": -5})", R"({"passive":true,"probe_on":false,"probe_min":0})"},
      {R"({"PROBE_ON": true, "probe_min": 30, "other": 1})", R"({"passive":true,"probe_on":true,"probe_min":30})"},
      {R"({"passive": false})", R"({"passive":false,"probe_on":true,"probe_min":30})"},
      {"null", R"({"passive":false,"probe_on":true,"probe_min":30})"},
  };
  for (const auto& c : cases) {
    auto a = call("PUT", "/api/verify/settings", c.body);
    ASSERT_EQ(a.status, 200) << c.body;
    EXPECT_EQ(a.raw, "{\"ok\":true}\n");
    json::object want = parseOrNull(c.want).as_object();
    want["extra_questions"] = before.at("extra_questions");
    EXPECT_EQ(verifyOf(), want) << c.body;
  }
  const auto& live = app().Config()->Verify;
  EXPECT_FALSE(live.Passive);
  EXPECT_EQ(live.ProbeMin, 30);

  // Malformed bodies answer 400 and change nothing.
  std::string stored = storedText();
  // An empty array is refused although it is valid JSON, and so is a period of 1.5, which is not a
  // whole number. The last body lacks its closing brace: a good first member must not be applied
  // when the rest is broken.
  for (const char* body : {"", "not json", "[]", R"({"passive":"yes"})", R"({"probe_min":1.5})",
                           R"({"probe_on":1})", R"({"passive":true)"}) {
    auto a = call("PUT", "/api/verify/settings", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.errorMessage(), kParseFailed) << body;
  }
  // Comparing the whole text also covers the parts of the config outside the verify section.
  EXPECT_EQ(storedText(), stored);
  EXPECT_FALSE(app().Config()->Verify.Passive);
}

TEST_F(VerifyAPI, SamplesAreListedNewestFirstWithinBounds) {
  start(withChannels());
  // Sixty samples exceed the default page of 50, so the default and the full list can be told
  // apart.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(chat("alpha-7", "n" + std::to_string(i)).status, 200);
  settle(60);
  // Zero, negative and unreadable counts fall back to 50. A count above what is held returns what
  // there is, here 60.
  struct Case {
    const char* query;
    size_t want;
  } cases[] = {{"", 50}, {"?n=0", 50}, {"?n=abc", 50}, {"?n=-3", 50}, {"?n=7", 7}, {"?n=1000", 60}};
  for (const auto& c : cases)
    EXPECT_EQ(call("GET", std::string("/api/verify/samples") + c.query).body.at("samples").as_array().size(), c.want)
        << c.query;
  auto newest = call("GET", "/api/verify/samples?n=1").body.at("samples").at(0);
  EXPECT_EQ(newest.at("ID"), app().logs().List(1)[0].ID.c_str());
}

// Hiding works at the level of the view: a deleted channel loses its row and its share of the
// verdict counts, but not its samples or alerts.
TEST_F(VerifyAPI, StatusHidesPairsOfDeletedChannelsButKeepsTheirAlerts) {
  start(withChannels(true));
  up_.setProfile(reporting("beta-3"));
  ASSERT_EQ(chat("alpha-7", "hi").status, 200);
  // Back to the default profile, so the second channel gets a normal answer and only the first
  // becomes suspect.
  up_.setProfile({});
  ASSERT_EQ(call("POST", "/v1/messages", R"({"model":"claude-x","max_tokens":5,"messages":[{"role":"user","content":"x"}]})")
                .status,
            200);
  settle(2);
  auto st = status();
  EXPECT_EQ(st["keys"].as_array().size(), 2u);
  EXPECT_EQ(st["suspects"], 1);
  EXPECT_EQ(st["collecting"], 1);
  auto targets = st["probe_targets"].as_array();
  // One target for each channel and model, ant before main.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].at("channel"), "ant");
  EXPECT_EQ(targets[1].at("model"), "alpha-7");

  ASSERT_EQ(call("DELETE", "/api/channels/" + channelID("main")).status, 200);
  st = status();
  ASSERT_EQ(st["keys"].as_array().size(), 1u);
  EXPECT_EQ(st["keys"].at(0).at("key"), "claude-x|ant");
  // The suspect pair belonged to the deleted channel, so it no longer counts, while the total of
  // samples below stays at 2.
  EXPECT_EQ(st["suspects"], 0);
  EXPECT_EQ(st["collecting"], 1);
  EXPECT_EQ(st["samples_total"], 2);
  EXPECT_EQ(st["recent_alerts"].as_array().size(), 1u);

  ASSERT_EQ(call("DELETE", "/api/channels/" + channelID("ant")).status, 200);
  auto empty = call("GET", "/api/verify/status");
  // Checked in the raw text because an empty array and a null would need different handling by the
  // page.
  EXPECT_NE(empty.raw.find(R"("keys":[],)"), std::string::npos) << empty.raw;
  EXPECT_EQ(empty.raw.find("probe_targets"), std::string::npos);  // nothing left to probe
}

// Three starts in the same directory: one that fills the state, one that reads it back, and one
// that meets damaged files.
TEST_F(VerifyAPI, StateAndHistorySurviveARestartAndDamagedFilesAreReplaced) {
  start(withChannels(true));
  up_.setProfile(reporting("beta-3"));
  ASSERT_EQ(chat("alpha-7", "hi").status, 200);
  settle(1);
  up_.setProfile(knowsEverything());
  // The run adds a probe result to the pair and an entry to the history, so both files have
  // content worth comparing.
  probe("main", "alpha-7");
  auto before = status();
  before.erase("probe_targets");  // the channels get new ids below
  auto runs = call("GET", "/api/verify/probes").body;
  gw_.reset();  // Close saves verify_state.json and probe_history.json

  start(withChannels(true));
  auto after = status();
  after.erase("probe_targets");
  // Equality holds although the channels have new ids, since pairs are identified by model and
  // channel name.
  EXPECT_EQ(after, before);
  EXPECT_EQ(call("GET", "/api/verify/probes").body, runs);
  // The samples themselves are not restored after a restart, though the counts and verdicts built
  // from them are.
  EXPECT_TRUE(call("GET", "/api/verify/samples").body.at("samples").as_array().empty());
  // The gateway is closed before the files are damaged, because closing saves them and would
  // overwrite the damage.
  gw_.reset();

  for (const char* name : {"verify_state.json", "probe_history.json"})
    ASSERT_FALSE(common::writeFileAtomic(dir_.file(name), "{damaged", 0644));
  start(withChannels(true));
  EXPECT_TRUE(status()["keys"].as_array().empty());
  EXPECT_TRUE(call("GET", "/api/verify/probes").body.at("runs").as_array().empty());
  // Closing saves again, which is what replaces the damaged files with readable ones.
  gw_.reset();
  for (const char* name : {"verify_state.json", "probe_history.json"}) {
    auto text = common::readFile(dir_.file(name));
    ASSERT_TRUE(text) << name;
    EXPECT_TRUE(parseOrNull(text.value()).is_object()) << name;
  }
}

// Shortens the automatic prober's period for one test.
class AutoProbePeriod {
 public:
  // The period is one value for the whole process, reached through a reference, so the old value
  // is kept for the destructor.
  explicit AutoProbePeriod(std::chrono::milliseconds p) : saved_(verify::autoProbePeriod()) {
    verify::autoProbePeriod() = p;
  }
  // Restoring in the destructor also works when an ASSERT returns from the test early. Otherwise
  // later tests would run with the short period.
  ~AutoProbePeriod() { verify::autoProbePeriod() = saved_; }

 private:
  std::chrono::milliseconds saved_;
};

TEST_F(VerifyAPI, AutomaticProbingWaitsForTrafficAndIdleTimeAndStopsAtShutdown) {
  AutoProbePeriod fast(50ms);
  auto cfg = withChannels(true);
  // One minute of idle time is required between runs, far longer than this test takes, so no
  // second run can fall due here.
  cfg.Verify.ProbeMin = 1;
  start(cfg);
  up_.setProfile(knowsEverything());
  // 400 ms cover about eight periods of 50 ms. A prober that ignored the lack of traffic would
  // have sent something by now.
  std::this_thread::sleep_for(400ms);  // several checks without any client call
  EXPECT_TRUE(up_.received().empty());
  EXPECT_TRUE(app().probes().history(0).empty());

  // The client's call, then the probe run it allows, each recorded once.
  ASSERT_EQ(chat("Alpha-7", "hello").status, 200);
  // Both conditions are needed: the history shows that the run ended, and the count of 2 that the
  // client's call and the run are both logged.
  ASSERT_TRUE(waitFor([&] { return app().probes().history(0).size() == 1 && app().calls().count() == 2; }));
  auto run = app().probes().history(0)[0];
  // Automatic runs have ids that begin with "pa", which tells them from those started by hand.
  EXPECT_EQ(run.ID.rfind("pa", 0), 0u) << run.ID;
  EXPECT_EQ(run.Channel, "main");
  EXPECT_EQ(run.Model, "Alpha-7");  // as the client spelled it
  EXPECT_EQ(run.Score, 100);
  // The next run waits for a minute of idle time.
  std::this_thread::sleep_for(500ms);
  // About ten more checks have passed, yet the earlier call does not allow a second run within the
  // idle minute.
  EXPECT_EQ(app().probes().history(0).size(), 1u);
  gw_.reset();

  // A run in progress at shutdown is cut short and dropped.
  testing::TempDir other;
  // A directory of its own means an empty history at the start, so whatever the file holds
  // afterwards comes from this instance.
  gw_ = std::make_unique<testing::RunningGateway>(cfg, other.file("config.json"));
  auto hold = fakes::makeHold();
  up_.enqueue("/v1/chat/completions", fakes::Reply::fromJSON(200, {{"choices", json::array()}}).holdHeaders(hold));
  // The traffic goes to another path, so that the probe's first question meets the hold.
  ASSERT_EQ(call("POST", "/v1/responses", R"({"model":"alpha-7","input":"hello"})").status, 200);
  // Ensures that the run is waiting at the upstream when the shutdown begins. Closing earlier
  // would test nothing.
  ASSERT_TRUE(hold->waitReached());
  // Without the cut, closing would wait for the hold, which is released only below.
  auto closing = std::chrono::steady_clock::now();
  gw_.reset();
  // A generous limit for slow machines. A shutdown that waited for the held reply would never get
  // this far, since the release comes after it.
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 15s);
  hold->release();
  auto history = common::readFile(other.file("probe_history.json"));
  ASSERT_TRUE(history);
  // The file is written at shutdown even with nothing to keep, and the interrupted run does not
  // appear as a failed one.
  EXPECT_EQ(parseOrNull(history.value()), parseOrNull(R"({"runs":[]})"));
  // A leftover temporary file would mean that a save was broken off midway.
  EXPECT_FALSE(common::fileExists(other.file("verify_state.json.tmp")));
}

// The status view is paged and filtered; its totals count every pair of the channels that
// exist, whatever the page shows.
TEST_F(VerifyAPI, StatusIsPagedAndFiltered) {
  start(withChannels());
  // Samples are recorded straight into the engine, so no calls are relayed and there is nothing to
  // wait for.
  auto& engine = app().verifier();
  auto record = [&](const std::string& channel, const std::string& model, const std::string& upstream = "") {
    verify::VerifySample s;
    s.Ts = verify::Clock::now();
    s.Channel = channel;
    s.Model = model;
    s.Upstream = upstream;
    engine.Record(s);
  };
  // Numbers are padded to two digits, m00 to m11, so that sorting by text is also sorting by
  // number.
  for (int i = 0; i < 12; ++i) record("main", "m" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  // The key will read claude-x|ant: model names are lowered in keys, so spellings that differ in
  // case form one pair.
  record("ant", "Claude-X");
  record("ant", "claude-y", "other-model");  // suspect
  record("gone", "m00");                     // a deleted channel: hidden, its samples still counted

  // Returns the whole body together with the keys of the page in the order served.
  auto page = [&](const std::string& query) {
    auto a = call("GET", "/api/verify/status" + query);
    EXPECT_EQ(a.status, 200) << a.raw;
    std::vector<std::string> keys;
    for (const auto& k : a.body.at("keys").as_array()) keys.emplace_back(k.at("key").as_string());
    return std::make_pair(a.body.as_object(), keys);
  };
  // There are 14 visible pairs: 12 of main and 2 of ant. A limit above 500 is cut to 500, the
  // default is 200, and an offset past the end is moved to the total. total_keys counts what the
  // filter matches, so q=m1 gives 2. The search ignores case and covers the channel part of the
  // key.
  struct Case {
    const char* query;
    int64_t total, offset, limit;
    std::vector<std::string> keys;
  } cases[] = {
      {"?limit=3", 14, 0, 3, {"claude-x|ant", "claude-y|ant", "m00|main"}},
      {"?offset=12&limit=5", 14, 12, 5, {"m10|main", "m11|main"}},
      {"?offset=99", 14, 14, 200, {}},
      {"?limit=9999&q=ANT", 2, 0, 500, {"claude-x|ant", "claude-y|ant"}},
      {"?q=m1", 2, 0, 200, {"m10|main", "m11|main"}},
      {"?status=suspect", 1, 0, 200, {"claude-y|ant"}},
      {"?status=collecting&q=claude", 1, 0, 200, {"claude-x|ant"}},
      {"?limit=0&offset=-3", 14, 0, 200, {}},  // not positive: the defaults
  };
  for (const auto& c : cases) {
    auto [body, keys] = page(c.query);
    EXPECT_EQ(body.at("total_keys"), c.total) << c.query;
    EXPECT_EQ(body.at("offset"), c.offset) << c.query;
    EXPECT_EQ(body.at("limit"), c.limit) << c.query;
    // An empty key list in a row that still has pairs to show means "not spelled out", and then
    // just the number is checked: min(14, 200) = 14 in the last row. For offset 99 the offset
    // equals the total, so the page must really be empty.
    if (c.keys.empty() && c.total > c.offset) EXPECT_EQ(int64_t(keys.size()), std::min<int64_t>(c.total, c.limit));
    else EXPECT_EQ(keys, c.keys) << c.query;
    // The totals are those of every pair, not of the page or the filter.
    EXPECT_EQ(body.at("suspects"), 1) << c.query;
    EXPECT_EQ(body.at("collecting"), 14 - 1) << c.query;
    // Fifteen samples against 14 visible pairs: the one of the deleted channel is included here
    // and nowhere else.
    EXPECT_EQ(body.at("samples_total"), 15) << c.query;
    EXPECT_EQ(body.at("pairs_dropped"), 0) << c.query;
  }
}

// A pair's detail: relearn, reset of the verdict and its recent traits, each refusing an
// unknown pair.
TEST_F(VerifyAPI, RelearnResetAndSeriesOfAPair) {
  start(withChannels());
  ModelProfile swapped;
  swapped.model = "beta-3";
  up_.setProfile(swapped);
  ASSERT_EQ(chat("alpha-7", "hello there").status, 200);
  settle(1);
  ASSERT_EQ(pairOf("alpha-7|main").at("status"), "suspect");

  auto reset = call("POST", "/api/verify/pairs/reset", R"({"key":"alpha-7|main"})");
  // The answer carries the updated pair, so the page can redraw it without asking again.
  ASSERT_EQ(reset.status, 200) << reset.raw;
  EXPECT_EQ(reset.body.at("ok"), true);
  EXPECT_EQ(reset.body.at("pair").at("status"), "collecting");
  EXPECT_TRUE(reset.body.at("pair").at("verdict_reset_at").is_string());
  // Read again through the status view, to show that the reset was stored and not merely reported
  // in the answer.
  EXPECT_EQ(pairOf("alpha-7|main").at("status"), "collecting");

  // Relearning starts a new baseline and notes when it began, whereas a reset clears the verdict.
  auto relearn = call("POST", "/api/verify/pairs/relearn", R"({"key":"alpha-7|main"})");
  ASSERT_EQ(relearn.status, 200) << relearn.raw;
  EXPECT_EQ(relearn.body.at("pair").at("learning"), true);
  EXPECT_TRUE(relearn.body.at("pair").at("learned_from").is_string());

  up_.setProfile(ModelProfile{});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(chat("alpha-7", "question " + std::to_string(i)).status, 200);
  // One call before the reset and three after it. The reset and relearn requests do not add to the
  // count.
  settle(4);
  // The bar in the key has to be percent-encoded in a query, as %7C. More than two samples exist,
  // so n=2 shows that the series is cut.
  auto series = call("GET", "/api/verify/pairs/series?key=alpha-7%7Cmain&n=2");
  ASSERT_EQ(series.status, 200) << series.raw;
  EXPECT_EQ(series.body.at("key"), "alpha-7|main");
  ASSERT_EQ(series.body.at("series").as_array().size(), 2u);
  EXPECT_TRUE(series.body.at("series").at(1).at("ts").is_string());
  EXPECT_EQ(series.body.at("series").at(1).at("reasoning"), false);

  // The last key has no channel part at all and is answered as an unknown pair, not as a malformed
  // request.
  for (auto [method, path, body] : std::initializer_list<std::tuple<const char*, const char*, const char*>>{
           {"POST", "/api/verify/pairs/reset", R"({"key":"nope|main"})"},
           {"POST", "/api/verify/pairs/relearn", R"({"key":"nope|main"})"},
           {"GET", "/api/verify/pairs/series?key=nope", ""}}) {
    auto a = call(method, path, body);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.errorMessage(), "验真记录不存在") << path;
  }
  // A body that cannot be parsed is a 400, kept apart from the 404 for a well-formed but unknown
  // key.
  EXPECT_EQ(call("POST", "/api/verify/pairs/reset", "{bad").status, 400);
}

}  // namespace
}  // namespace corvane::admintest
