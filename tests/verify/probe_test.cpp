// Calibration probes without HTTP: the questions, the targets, the probe store and its
// file, runs with a scripted upstream, refusals, automatic probing and shutdown.
#include "verify/probe.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "common/fileio.h"
#include "verify/grading.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace corvane::verify {
namespace {

using namespace std::chrono_literals;

// Fake clocks in this file start at this fixed second. The run id checks further down spell the
// same number out as text, so both have to change together.
const Clock::time_point kStart = Clock::time_point(1714527000s);

using testing::waitFor;

// The defaults give an enabled openai channel, so a test names only what differs. Models are kept
// as passed, duplicates and odd casing included.
config::Channel channel(const std::string& id, const std::string& name, std::vector<std::string> models,
                        bool enabled = true, const std::string& kind = "openai") {
  config::Channel c;
  c.ID = id;
  c.Name = name;
  c.Kind = kind;
  c.Models = std::move(models);
  c.Enabled = enabled;
  return c;
}

// Pins the size of the built-in list and the exact wording of a few entries, so an edit to a
// prompt, a note or the accepted answers has to be repeated here.
TEST(ProbeQuestions, TwentyBuiltInQuestionsThatTheirOwnAnswersPass) {
  const auto& q = builtinQuestions();
  ASSERT_EQ(q.size(), 20u);
  EXPECT_EQ(q[0].Prompt, "计算 17 × 23 等于多少?请只输出数字结果。");
  EXPECT_EQ(q[0].Note, "数学·乘法");
  EXPECT_EQ(q[7].Prompt, "执行这段 Python 代码,输出是什么?\nprint(len(\"hello world\"))\n请只输出结果。");
  EXPECT_EQ(q[14].Prompt,
            "执行这段 JavaScript 代码,输出是什么?\nconsole.log([1, 2, 3].map(x => x * 2).join(\"-\"))\n请只输出结果。");
  EXPECT_EQ(q[15].Expected, (std::vector<std::string>{"星期日", "星期天", "周日", "星期七"}));
  EXPECT_EQ(q[19].Expected, std::vector<std::string>{"羊"});
  for (const auto& question : q) {
    // Each accepted spelling is graded as if the model had replied with it. An expected answer
    // made only of punctuation would normalise to nothing and fail here.
    for (const auto& answer : question.Expected) EXPECT_TRUE(gradeReply(answer, question.Expected)) << answer;
    EXPECT_FALSE(gradeReply("我不知道", question.Expected)) << question.Prompt;
  }
}

TEST(ProbeQuestions, ABankOfSixtyOrMoreDrawnAfreshEachRun) {
  const auto& bank = questionBank();
  ASSERT_GE(bank.size(), 60u);
  std::set<std::string> prompts;
  for (const auto& q : bank) {
    // insert().second is false for a repeated prompt. Prompts have to be unique because correct()
    // finds a question's answer by its prompt and stops at the first match.
    EXPECT_TRUE(prompts.insert(q.Prompt).second) << "asked twice: " << q.Prompt;
    // Fatal rather than a plain expectation, since correct() later calls Expected.back(), which is
    // undefined on an empty list.
    ASSERT_FALSE(q.Expected.empty()) << q.Prompt;
    EXPECT_FALSE(q.Note.empty()) << q.Prompt;
    // Its own answers pass, alone or in a sentence; a refusal and its known traps do not.
    for (const auto& answer : q.Expected) {
      EXPECT_TRUE(gradeAnswer(answer, q.Expected, q.Prompt, q.Wrong)) << q.Prompt << " / " << answer;
      // The marker sends grading through the text after "答案:", so both the bare reply and the
      // marked one have to work for each accepted answer.
      EXPECT_TRUE(gradeAnswer("答案:" + answer, q.Expected, q.Prompt, q.Wrong)) << q.Prompt << " / " << answer;
    }
    EXPECT_FALSE(gradeAnswer("我不知道", q.Expected, q.Prompt, q.Wrong)) << q.Prompt;
    // A reply that answers nothing fails whatever letters its words hold.
    EXPECT_FALSE(gradeAnswer("Hello from the fake upstream", q.Expected, q.Prompt, q.Wrong)) << q.Prompt;
    for (const auto& wrong : q.Wrong) EXPECT_FALSE(gradeAnswer(wrong, q.Expected, q.Prompt, q.Wrong)) << wrong;
  }
  // Twenty distinct questions per draw; another seed draws another set.
  auto one = drawQuestions(20, 1), two = drawQuestions(20, 2);
  // A set drops repeats, so a size of 20 proves that the draw held no question twice. Comparing
  // sets also ignores order: the two draws must differ in their questions, not just in how they
  // are shuffled.
  std::set<std::string> a, b;
  for (const auto& q : one) a.insert(q.Prompt);
  for (const auto& q : two) b.insert(q.Prompt);
  EXPECT_EQ(a.size(), 20u);
  EXPECT_EQ(b.size(), 20u);
  EXPECT_NE(a, b);
}

TEST(ProbeTargets, EnabledChannelsEachModelOnceSorted) {
  config::Config cfg;
  // The input is out of order on purpose. "M-B" is a case variant of "m-b" and yields no second
  // target, and "x" vanishes because c3 is disabled. Both alpha channels keep their own "a", as
  // targets of different channels are not merged.
  cfg.Channels = {channel("c2", "beta", {"m-b", "M-B", "m-a"}), channel("c1", "alpha", {"z", "a"}),
                  channel("c3", "off", {"x"}, false), channel("c4", "alpha", {"a"})};
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& t : probeTargets(cfg)) got.emplace_back(t.ChannelID, t.Channel, t.Model);
  // Rows sort by channel name and then by model, not by channel id: c4's "a" stands between c1's
  // "a" and c1's "z".
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::string>>{
                     {"c1", "alpha", "a"}, {"c4", "alpha", "a"}, {"c1", "alpha", "z"}, {"c2", "beta", "m-a"},
                     {"c2", "beta", "m-b"}}));
  EXPECT_EQ(encode(probeTargets(cfg)[0]),
            (json::object{{"channel_id", "c1"}, {"channel", "alpha"}, {"kind", "openai"}, {"model", "a"}}));
}

// ---- the store ----

ProbeRun run(const std::string& id, Clock::time_point ts) {
  // Builds the smallest passing run: one question, answered right. Score is not set here, so tests
  // that look at it fill it in themselves.
  ProbeRun r;
  r.ID = id;
  r.Ts = ts;
  r.Channel = "main";
  r.Model = "m";
  r.Kind = "openai";
  r.Total = 1;
  // The members are, in order, question, expected answers, reply, pass, note and error.
  r.Items = {{"q", {"a"}, "a", true, "", ""}};
  return r;
}

// Walks one store through its life on a clock captured by reference, so adding to `now` moves the
// store's time as well.
TEST(ProbeStore, JobsHistoryIdleTimeAndSequence) {
  Clock::time_point now = kStart;
  probeStore s("", [&] { return now; });
  // With no run behind it the store reports a full year of idleness. That is longer than an
  // interval such as 30 minutes, so a new process need not wait before its first automatic probe.
  EXPECT_EQ(s.idleSince(), Clock::duration(24h * 365));
  EXPECT_EQ(s.nextSeq(), 1);
  EXPECT_EQ(s.nextSeq(), 2);
  // tryStart takes the single running slot. While p1 holds it p2 is refused, and the refused id
  // leaves no job behind.
  ASSERT_TRUE(s.tryStart("p1"));
  EXPECT_FALSE(s.tryStart("p2"));
  EXPECT_FALSE(s.job("p2"));
  auto j = s.job("p1");
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->Done);
  EXPECT_FALSE(j->Result);
  EXPECT_EQ(j->Start, kStart);

  now += 5min;
  // The run started at kStart and ends five minutes later. Seven minutes after that the idle time
  // reads 7 and not 12 minutes, so it counts from the finish.
  s.finish("p1", std::make_shared<ProbeRun>(run("p1", kStart)), "");
  EXPECT_TRUE(s.job("p1")->Done);
  EXPECT_EQ(s.job("p1")->Result->ID, "p1");
  now += 7min;
  EXPECT_EQ(s.idleSince(), Clock::duration(7min));
  // Adds 204 runs to the first one, 205 in total, which pushes five past the limit of 200. The
  // newest comes first, so the list runs from p205 down to p6.
  for (int i = 2; i <= 205; ++i) {
    std::string id = "p" + std::to_string(i);
    ASSERT_TRUE(s.tryStart(id));
    s.finish(id, std::make_shared<ProbeRun>(run(id, now)), "");
  }
  struct Case {
    // Zero and negative counts ask for everything kept, and a count above 200 is cut to what there
    // is.
    int64_t n;
    size_t want;
  } cases[] = {{0, 200}, {-2, 200}, {3, 3}, {200, 200}, {500, 200}};
  for (const auto& c : cases) EXPECT_EQ(s.history(c.n).size(), c.want) << c.n;
  EXPECT_EQ(s.history(1)[0].ID, "p205");
  EXPECT_EQ(s.history(0).back().ID, "p6");
  EXPECT_TRUE(s.job("p1")->Done);  // jobs outlive the history
}

// googletest builds a new fixture for each test, so each one gets its own directory and history
// file.
class ProbeFileTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("probe_history.json"); }
  testing::TempDir dir_;
};

TEST_F(ProbeFileTest, SaveAndLoadKeepTheNewest200) {
  probeStore s(path());
  for (int i = 1; i <= 250; ++i) {
    std::string id = "p" + std::to_string(i);
    ASSERT_TRUE(s.tryStart(id));
    s.finish(id, std::make_shared<ProbeRun>(run(id, kStart + std::chrono::seconds(i))), "");
  }
  // finish wrote the file each time; a file of 250 runs is cut to the newest 200 at load.
  json::array runs;
  // The file is built by hand, oldest run first, with more entries than the store keeps, so the
  // cut can only come from load().
  for (int i = 1; i <= 250; ++i) runs.emplace_back(encode(run("p" + std::to_string(i), kStart + std::chrono::seconds(i))));
  // A true result from writeFileAtomic means failure, so ASSERT_FALSE demands that the write
  // worked. The same holds for save() below.
  ASSERT_FALSE(common::writeFileAtomic(path(), common::toJSON(json::object{{"runs", runs}}, {.indent = true}), 0644));

  // Ten minutes after the start of run p250, the newest in the file.
  Clock::time_point now = kStart + 250s + 10min;
  probeStore loaded(path(), [&] { return now; });
  loaded.load();
  auto h = loaded.history(0);
  ASSERT_EQ(h.size(), 200u);
  EXPECT_EQ(h.front().ID, "p250");
  // Of 250 runs the newest 200 stay, so the oldest left is 250 - 200 + 1 = 51.
  EXPECT_EQ(h.back().ID, "p51");
  EXPECT_EQ(encode(h.front()), encode(run("p250", kStart + 250s)));
  EXPECT_EQ(loaded.idleSince(), Clock::duration(10min));  // from the start of the newest run
  EXPECT_EQ(loaded.nextSeq(), 1);  // numbering starts afresh with each process

  ASSERT_FALSE(loaded.save());
  auto text = common::readFile(path());
  ASSERT_TRUE(text);
  // rfind with position 0 tests for a prefix. The file lists runs oldest first, the reverse of
  // history(), and the first one is now p51 because the cut made at load reaches the disk with
  // this save.
  EXPECT_EQ(text->rfind("{\n  \"runs\": [\n    {\n      \"id\": \"p51\",", 0), 0u);
  EXPECT_FALSE(common::fileExists(path() + ".tmp"));
}

// The bodies are an empty file, broken JSON, an object without runs, and runs of the wrong type.
// Each must act like no history at all and must not block the next save.
TEST_F(ProbeFileTest, UnusableFilesLoadEmptyAndAreReplacedAtTheNextSave) {
  for (const char* text : {"", "[", "{}", R"({"runs": {}})", R"({"runs": 5})"}) {
    ASSERT_FALSE(common::writeFileAtomic(path(), text, 0644));
    probeStore s(path());
    s.load();
    EXPECT_TRUE(s.history(0).empty()) << text;
    EXPECT_EQ(s.idleSince(), Clock::duration(24h * 365));
    ASSERT_TRUE(s.tryStart("p1"));
    s.finish("p1", std::make_shared<ProbeRun>(run("p1", kStart)), "");
    // A second store reads the file back, which proves that finish() replaced the unusable content
    // on disk and not just the list in memory.
    probeStore again(path());
    again.load();
    EXPECT_EQ(again.history(0).size(), 1u) << text;
  }
}

TEST(ProbeRunJson, MembersInOrderAndUnroundedScores) {
  ProbeRun r = run("p1-1", kStart);
  r.Items[0].Note = "n";
  r.Items.push_back({"q2", {"x", "y"}, "", false, "", "请求失败: boom"});
  r.Total = 21;
  r.Passed = 7;
  // 7 of 21 is 33.333333333333336 as a double. The full digits are expected in the JSON, so
  // rounding belongs to whoever displays the score.
  r.Score = double(r.Passed) * 100 / double(r.Total);
  json::object o = encode(r);
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // Upstream, fingerprint and error are empty at this point and have no key. Once they are set
  // below, the round trip covers them too.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "ts", "channel", "model", "kind", "prompt_tokens",
                                            "completion_tokens", "dur_ms", "total", "passed", "score", "items"}));
  EXPECT_NE(common::toJSON(o).find(R"("score":33.333333333333336)"), std::string::npos);
  // An empty note or error is left out of an item, while an empty reply is still written.
  EXPECT_EQ(common::toJSON(o["items"]),
            R"([{"q":"q","expected":["a"],"reply":"a","pass":true,"note":"n"},)"
            R"({"q":"q2","expected":["x","y"],"reply":"","pass":false,"err":"请求失败: boom"}])");
  r.Upstream = "u";
  r.FP = "f";
  r.Err = "e";
  // Runs are compared through their encoded form, so a member that encode() leaves out would not
  // be noticed here.
  EXPECT_EQ(encode(decodeProbeRun(encode(r))), encode(r));
}

// ---- runs ----

// A prober over an engine and a store, with a scripted upstream.
class ProberTest : public ::testing::Test {
 protected:
  ProberTest()
      : engine_([this] { return now(); }),
        store_(dir_.file("probe_history.json"), [this] { return now(); }),
        prober_(
            store_, engine_,
            [this](const config::Channel& ch, const std::string& model, const std::string& q,
                   const std::function<bool()>& cancelled) { return ask(ch, model, q, cancelled); },
            [this](const ProbeRun& r) {
              // The run hands over its result from its own thread, so the list is guarded by the
              // same mutex the test thread takes to read it.
              std::lock_guard lock(mu_);
              recorded_.push_back(r);
            },
            [this] { return now(); }) {
    cfg_.Verify.ProbeOn = true;
    cfg_.Channels = {channel("c1", "main", {"m1"}), channel("c2", "off", {"m1"}, false)};
  }

  // Takes mu_, which is not recursive: code that already holds it must not call now(), advance(),
  // setGate() or recorded().
  Clock::time_point now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void advance(Clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

  // The scripted upstream: `answer` for each question; `gate` closed holds every question.
  ProbeAnswer ask(const config::Channel&, const std::string& model, const std::string& q,
                  const std::function<bool()>& cancelled) {
    // Held for the whole call except during the wait. A cancellation does not signal cv_, so the
    // loop wakes every 5 ms to ask for it, while setGate(true) ends the wait at once.
    std::unique_lock lock(mu_);
    asked_.push_back(model + ": " + q);
    while (!gateOpen_ && !cancelled()) cv_.wait_for(lock, 5ms);
    if (cancelled()) return {"", "", "", 0, 0, "请求失败: context canceled"};
    // The script runs with mu_ held. That lets scripts count calls in plain ints, but they must
    // not call the fixture methods that lock.
    return answer_(q);
  }
  void setGate(bool open) {
    std::lock_guard lock(mu_);
    gateOpen_ = open;
    cv_.notify_all();
  }
  // The finished runs handed to the application.
  std::vector<ProbeRun> recorded() {
    std::lock_guard lock(mu_);
    return recorded_;
  }
  // Starts a run on c1 and blocks until it has been recorded. The gate must be open, or the wait
  // times out.
  ProbeRun runToEnd(const std::string& model = "m1") {
    // Counted before the start: a quick run may be recorded before startProbe returns.
    size_t before = recorded().size();
    auto id = prober_.startProbe(cfg_, "c1", model);
    EXPECT_TRUE(id) << (id ? "" : id.error().message);
    EXPECT_TRUE(waitFor([&] { return recorded().size() > before; }));
    // There is no second wait here, so the store must mark the job done before the run is handed
    // to the recording callback.
    auto job = store_.job(id.value());
    EXPECT_TRUE(job && job->Done && job->Result);
    return *job->Result;
  }

  testing::TempDir dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point now_ = kStart;
  bool gateOpen_ = true;
  std::function<ProbeAnswer(const std::string&)> answer_;
  std::vector<std::string> asked_;
  std::vector<ProbeRun> recorded_;
  config::Config cfg_;
  VerifyEngine engine_;
  probeStore store_;
  // Declared last, so it is built after the engine and store it refers to and destroyed before
  // them, the mutex and the script its callbacks use.
  Prober prober_;
};

// Replies with the last accepted answer inside a sentence, so grading has to find it there. A
// prompt outside the bank, such as an extra question, gets "?".
std::string correct(const std::string& q) {
  for (const auto& b : questionBank())
    if (b.Prompt == q) return "答案是:" + b.Expected.back() + "。";
  return "?";
}

TEST_F(ProberTest, EveryQuestionRightScores100) {
  answer_ = [](const std::string& q) { return ProbeAnswer{correct(q), "m1-0806", "fp_x", 10, 2, ""}; };
  ProbeRun r = runToEnd();
  EXPECT_EQ(r.Total, 20);
  EXPECT_EQ(r.Passed, 20);
  EXPECT_EQ(r.Score, 100);
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Upstream, "m1-0806");
  EXPECT_EQ(r.FP, "fp_x");
  // Tokens are summed over the questions: 20 × 10 for the prompts and 20 × 2 for the completions.
  EXPECT_EQ(r.PromptTok, 200);
  EXPECT_EQ(r.CompTok, 40);
  EXPECT_EQ(r.Channel, "main");
  EXPECT_EQ(r.Kind, "openai");
  // The id carries the start time in seconds after the "p"; the part behind the dash is left open
  // here.
  EXPECT_EQ(r.ID.rfind("p1714527000-", 0), 0u) << r.ID;
  ASSERT_EQ(r.Items.size(), 20u);
  // Twenty distinct questions of the bank, each with its own note and reply.
  std::set<std::string> asked;
  for (const auto& i : r.Items) {
    asked.insert(i.Q);
    EXPECT_FALSE(i.Note.empty());
    EXPECT_EQ(i.Reply, correct(i.Q));
  }
  EXPECT_EQ(asked.size(), 20u);
  // The engine holds the result; the history and its file hold the run.
  auto view = engine_.View(true, true, 0);
  ASSERT_EQ(view.Keys.size(), 1u);
  EXPECT_EQ(view.Keys[0].ProbeScore, 100);
  EXPECT_EQ(view.Keys[0].ProbeTotal, 20);
  // No client traffic was recorded for this pair, and a perfect probe alone does not take it out
  // of "collecting".
  EXPECT_EQ(view.Keys[0].Status, "collecting");
  EXPECT_EQ(store_.history(0).size(), 1u);
  probeStore fromFile(dir_.file("probe_history.json"));
  fromFile.load();
  EXPECT_EQ(fromFile.history(0).size(), 1u);
}

TEST_F(ProberTest, WrongAnswersScoreLowAndMarkThePairSuspect) {
  int asked = 0;
  // The counter is captured by reference, which works because runToEnd returns only after the last
  // question was asked.
  answer_ = [&asked](const std::string& q) {
    // Three right, the rest wrong.
    bool right = asked++ < 3;
    return ProbeAnswer{right ? correct(q) : "我不确定", "", "", 1, 1, ""};
  };
  ProbeRun r = runToEnd();
  EXPECT_EQ(r.Passed, 3);
  // 3 of 20 is 15. The probe result alone turns the pair suspect, without a traffic sample.
  EXPECT_EQ(r.Score, 15);
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(engine_.View(true, true, 0).Keys[0].Status, "suspect");
}

TEST_F(ProberTest, FailedQuestionsAreRecordedAndTheRunGoesOn) {
  // The last member of ProbeAnswer, the inconclusive flag, is left out here. These errors
  // therefore count as wrong answers and give a score of 0, unlike the flagged ones in the
  // inconclusive test below.
  answer_ = [](const std::string&) { return ProbeAnswer{"", "", "", 0, 0, "请求失败: connection refused"}; };
  ProbeRun r = runToEnd();
  EXPECT_EQ(r.Items.size(), 20u);
  for (const auto& i : r.Items) {
    EXPECT_EQ(i.Err, "请求失败: connection refused");
    EXPECT_FALSE(i.Pass);
  }
  EXPECT_EQ(r.Score, 0);
  EXPECT_EQ(r.Err, "全部题目未通过(可能模型能力不足、拒绝回答或格式异常)");
  EXPECT_EQ(recorded().back().Err, r.Err);
}

TEST_F(ProberTest, ExtraQuestionsComeLastAndLongRepliesAreGradedWhole) {
  cfg_.Verify.Extra = {{"额外一", {"yes"}, "extra"}, {"额外二", {"needle"}, ""}};
  std::string longReply = std::string(494, 'x') + " needle";  // 501 bytes, the answer at the end
  answer_ = [&](const std::string& q) {
    if (q == "额外二") return ProbeAnswer{longReply, "", "", 0, 0, ""};
    return ProbeAnswer{q == "额外一" ? "no" : correct(q), "", "", 0, 0, ""};
  };
  ProbeRun r = runToEnd();
  EXPECT_EQ(r.Total, 22);
  EXPECT_EQ(r.Passed, 21);
  EXPECT_EQ(r.Items[20].Q, "额外一");
  EXPECT_EQ(r.Items[20].Note, "extra");
  EXPECT_FALSE(r.Items[20].Pass);
  // The stored reply is cut after 400 bytes, before "needle" appears, yet the item passes. Grading
  // therefore has to happen on the full reply, ahead of the cut.
  EXPECT_EQ(r.Items[21].Reply, std::string(400, 'x') + "…");
  EXPECT_TRUE(r.Items[21].Pass);
  // The 20 drawn questions pass and one of the two extras fails, so extras weigh as much as the
  // others: 21 of 22.
  EXPECT_EQ(r.Score, 21 * 100.0 / 22);
}

// Each case breaks one condition, and the exact message is checked because it is what tells the
// user which one it was.
TEST_F(ProberTest, StartRefusals) {
  config::Config off = cfg_;
  off.Verify.ProbeOn = false;
  struct Case {
    const config::Config* cfg;
    const char* channel;
    const char* model;
    const char* message;
  } cases[] = {
      {&cfg_, "nope", "m1", "渠道不存在"},
      {&cfg_, "c2", "m1", "渠道 \"off\" 已停用,请先启用"},
      {&cfg_, "c1", "  ", "请选择要检测的模型"},
      {&off, "c1", "m1", "校准探针未开启:请先在验真页打开「校准探针」开关"},
  };
  for (const auto& c : cases) {
    auto r = prober_.startProbe(*c.cfg, c.channel, c.model);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  // A refused start must not keep the running slot, or no later probe could begin.
  EXPECT_FALSE(store_.busy());
}

TEST_F(ProberTest, OneRunAtATime) {
  answer_ = [](const std::string& q) { return ProbeAnswer{correct(q), "", "", 0, 0, ""}; };
  setGate(false);
  // The blanks around the model name are deliberate: the recorded run further down must name it
  // "m1".
  auto first = prober_.startProbe(cfg_, "c1", " m1 ");
  ASSERT_TRUE(first);
  auto second = prober_.startProbe(cfg_, "c1", "m1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "已有探针检测正在运行,请稍候");
  auto job = store_.job(first.value());
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->Done);
  setGate(true);
  ASSERT_TRUE(waitFor([&] { return recorded().size() == 1; }));
  EXPECT_EQ(recorded()[0].Model, "m1");
  EXPECT_EQ(recorded()[0].Passed, 20);
  // Started as soon as the first run is seen as recorded, so the slot has to be free by then.
  auto third = prober_.startProbe(cfg_, "c1", "m1");
  ASSERT_TRUE(third);
  // The fake clock has not moved, so both ids hold the same second and must differ in the part
  // behind the dash.
  EXPECT_NE(third.value(), first.value());
  EXPECT_TRUE(waitFor([&] { return recorded().size() == 2; }));
}

TEST_F(ProberTest, StopDropsARunInProgress) {
  answer_ = [](const std::string& q) { return ProbeAnswer{correct(q), "", "", 0, 0, ""}; };
  setGate(false);
  auto id = prober_.startProbe(cfg_, "c1", "m1");
  ASSERT_TRUE(id);
  // Waits until a question is held at the gate. Otherwise stop() might come before the run had
  // asked anything, and the cancellation inside a question would go untested.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu_);
    return !asked_.empty();
  }));
  auto started = std::chrono::steady_clock::now();
  prober_.stop();  // the gate stays closed: a stop that waited for the run would never end
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  // The job ends, so a caller polling it is not left waiting, but the partial run reaches neither
  // the history nor the callback nor the engine.
  EXPECT_TRUE(store_.job(id.value())->Done);
  EXPECT_FALSE(store_.busy());
  EXPECT_TRUE(store_.history(0).empty());
  EXPECT_TRUE(recorded().empty());
  EXPECT_TRUE(engine_.View(true, true, 0).Keys.empty());
  // Nothing starts after the stop.
  auto later = prober_.startProbe(cfg_, "c1", "m1");
  // A start after the stop still returns an id and no error, but its job is already done and the
  // slot stays free.
  ASSERT_TRUE(later);
  EXPECT_TRUE(store_.job(later.value())->Done);
  EXPECT_FALSE(store_.busy());
}

// ---- automatic probing ----

class AutoProbeTest : public ProberTest {
 protected:
  // Runs after the base constructor and replaces its channels. ProbeMin is in minutes: 30 of them
  // must pass after one run before the next automatic one.
  AutoProbeTest() {
    cfg_.Verify.ProbeMin = 30;
    cfg_.Channels = {channel("c1", "main", {"m1"}), channel("c2", "side", {"m2"}), channel("c3", "spare", {"m3"})};
    answer_ = [](const std::string& q) { return ProbeAnswer{correct(q), "", "", 0, 0, ""}; };
  }
  // Records one bare sample at the current fake time, which is enough to make the pair count as in
  // use.
  void traffic(const std::string& channel, const std::string& model) {
    VerifySample s;
    s.Ts = now();
    s.Channel = channel;
    s.Model = model;
    engine_.Record(s);
  }
};

TEST_F(AutoProbeTest, NothingStartsWithoutTheSettingsTrafficOrIdleTime) {
  // Gives the engine a pair worth probing, so the zeros below come from the settings or the call
  // count and not from a lack of traffic.
  traffic("main", "M1");
  config::Config off = cfg_;
  off.Verify.ProbeOn = false;
  config::Config noInterval = cfg_;
  noInterval.Verify.ProbeMin = 0;
  EXPECT_EQ(prober_.maybeAutoProbe(off, 5), 0);
  EXPECT_EQ(prober_.maybeAutoProbe(noInterval, 5), 0);
  EXPECT_EQ(prober_.maybeAutoProbe(cfg_, 0), 0);  // no client call since start
  VerifyEngine empty;
  probeStore store("");
  Prober idle(store, empty, [](auto&&...) { return ProbeAnswer{}; }, [](const ProbeRun&) {});
  EXPECT_EQ(idle.maybeAutoProbe(cfg_, 5), 0);  // no pair with traffic
  EXPECT_TRUE(store_.history(0).empty());
}

TEST_F(AutoProbeTest, ProbesTheNewestActivePairThenWaitsForIdleTime) {
  // The clock stands still between these three calls, so their order alone makes "spare" the
  // newest pair.
  traffic("main", "M1");
  traffic("side", "m2");
  traffic("spare", "m3");
  cfg_.Channels[2].Enabled = false;  // the newest pair's channel is off: the next one is taken
  // The run is held, so the walk meets a busy store at the next pair and stops there.
  setGate(false);
  ASSERT_EQ(prober_.maybeAutoProbe(cfg_, 3), 1);
  setGate(true);
  ASSERT_TRUE(waitFor([&] { return recorded().size() == 1; }));
  ProbeRun r = recorded()[0];
  // Automatic runs have ids starting with "pa", manual ones with "p".
  EXPECT_EQ(r.ID.rfind("pa1714527000-", 0), 0u) << r.ID;
  EXPECT_EQ(r.Channel, "side");
  EXPECT_EQ(r.Model, "m2");

  // The next run waits for 30 idle minutes after that one ended.
  advance(29min);
  EXPECT_EQ(prober_.maybeAutoProbe(cfg_, 3), 0);
  advance(2min);
  traffic("side", "m2");
  EXPECT_GE(prober_.maybeAutoProbe(cfg_, 3), 1);
  ASSERT_TRUE(waitFor([&] { return recorded().size() >= 2; }));
  // A pair last used 25 hours ago is not probed.
  advance(25h);
  // The idle time is long over by now, so the age of the traffic is what prevents a start.
  EXPECT_EQ(prober_.maybeAutoProbe(cfg_, 3), 0);
}

// Every pair with traffic gets its turn, least recently probed first, and is asked for the
// model as its client spelled it (a case-sensitive upstream knows no other spelling).
TEST_F(AutoProbeTest, RotatesOverThePairsWithTheClientsSpelling) {
  traffic("main", "Model-One");
  advance(1min);
  traffic("side", "m2");
  std::vector<std::pair<std::string, std::string>> order;
  for (int round = 0; round < 4; ++round) {
    // One minute more than the interval. Four rounds add up to about two hours, so both pairs
    // still count as recently used in the last one.
    advance(31min);
    // Two pairs have traffic, yet one call is expected to start exactly one run.
    ASSERT_EQ(prober_.maybeAutoProbe(cfg_, 2), 1) << round;
    ASSERT_TRUE(waitFor([&] { return recorded().size() == size_t(round + 1); }));
    order.emplace_back(recorded().back().Channel, recorded().back().Model);
  }
  // Never probed first (the most recently used of them), then in turn.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                       {"side", "m2"}, {"main", "Model-One"}, {"side", "m2"}, {"main", "Model-One"}}));
  // Each run is recorded under the pair, whatever the spelling.
  auto view = engine_.View(true, true, 30);
  ASSERT_EQ(view.Keys.size(), 2u);
  for (const auto& k : view.Keys) EXPECT_EQ(k.ProbeTotal, 20) << k.Key;
}

TEST_F(ProberTest, InconclusiveAnswersAreNotScoredAndTooManyGiveNoVerdict) {
  // A few questions lost to the network: scored over the rest.
  int asked = 0;
  answer_ = [&asked](const std::string& q) {
    // The trailing true marks the answer as inconclusive: the question was lost on the way and
    // says nothing about the model.
    if (asked++ < 4) return ProbeAnswer{"", "", "", 0, 0, "上游 HTTP 503: busy", true};
    return ProbeAnswer{correct(q), "", "", 0, 0, ""};
  };
  ProbeRun r = runToEnd();
  EXPECT_EQ(r.Skipped, 4);
  EXPECT_FALSE(r.Inconclusive);
  EXPECT_EQ(r.Passed, 16);
  // Skipped questions leave the divisor, so 16 of 16 gives 100. Divided by all 20 questions it
  // would be 80.
  EXPECT_EQ(r.Score, 100);
  EXPECT_TRUE(r.Items[0].Inconclusive);
  EXPECT_EQ(engine_.View(true, true, 0).Keys.at(0).ProbeScore, 100);

  // An outage: no verdict, and the pair keeps the result it had.
  answer_ = [](const std::string&) { return ProbeAnswer{"", "", "", 0, 0, "请求失败: timeout", true}; };
  ProbeRun out = runToEnd();
  EXPECT_TRUE(out.Inconclusive);
  EXPECT_EQ(out.Err, kProbeInconclusive);
  EXPECT_EQ(encode(out).at("inconclusive"), true);
  EXPECT_EQ(decodeProbeRun(encode(out)).Inconclusive, true);
  auto key = engine_.View(true, true, 0).Keys.at(0);
  EXPECT_EQ(key.ProbeScore, 100);
  // The engine still points at the first run, so the outage replaced neither the score nor the run
  // it came from.
  EXPECT_EQ(key.ProbeRunID, r.ID);
  EXPECT_NE(key.Status, "suspect");
}

TEST_F(AutoProbeTest, ABusyStoreStopsTheWalk) {
  traffic("main", "m1");
  setGate(false);
  // A manual run held at the gate occupies the slot that automatic probing shares, so the walk
  // starts nothing, although the pair has traffic and no earlier run has ended.
  ASSERT_TRUE(prober_.startProbe(cfg_, "c1", "m1"));
  EXPECT_EQ(prober_.maybeAutoProbe(cfg_, 1), 0);
  setGate(true);
  // Lets the held run end normally before the fixture is torn down.
  ASSERT_TRUE(waitFor([&] { return recorded().size() == 1; }));
}

}  // namespace
}  // namespace corvane::verify
