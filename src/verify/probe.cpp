#include "verify/probe.h"

#include <algorithm>
#include <climits>
#include <set>
#include <tuple>

#include "common/fileio.h"
#include "common/strings.h"
#include "verify/grading.h"
#include "verify/json_fields.h"

namespace corvane::verify {

namespace {

constexpr auto kNeverIdle = std::chrono::hours(24 * 365);
constexpr auto kActiveWindow = std::chrono::hours(24);
constexpr int kAutoRunsPerCheck = 2;

using Steady = std::chrono::steady_clock;

json::array encodeStrings(const std::vector<std::string>& list) {
  json::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

}  // namespace

const std::vector<config::ProbeQuestion>& builtinQuestions() {
  static const std::vector<config::ProbeQuestion> questions = {
      {"计算 17 × 23 等于多少?请只输出数字结果。", {"391"}, "数学·乘法"},
      {"从 1 加到 100 的和是多少?请只输出数字。", {"5050"}, "数学·求和"},
      {"数字 2024 的二进制表示是什么?请只输出二进制数字。", {"11111101000"}, "数学·进制换算"},
      {"一个数除以 7 余 3,除以 5 余 2,这个数最小是多少?请只输出数字。", {"17"}, "数学·同余"},
      {"9.9 和 9.11 哪个数值更大?请只输出更大的那个数。", {"9.9"}, "数学·数值比较"},
      {"字符串 hello 反序后是什么?请只输出结果。", {"olleh"}, "字符·反转"},
      {"小写字母表 a 到 z 中,第 10 个字母是什么?请只输出该字母。", {"j"}, "字符·字母序"},
      {"执行这段 Python 代码,输出是什么?\nprint(len(\"hello world\"))\n请只输出结果。", {"11"}, "代码·len 字符串长度"},
      {"执行这段 Python 代码,输出是什么?\nprint(1 < 2 > 3)\n请只输出结果。", {"False"}, "代码·链式比较"},
      {"执行这段 Python 代码,输出是什么?\nprint([x * x for x in range(1, 6)])\n请只输出结果。", {"[1, 4, 9, 16, 25]"}, "代码·列表推导"},
      {"执行这段 Python 代码,输出是什么?\nprint(0.1 + 0.2 == 0.3)\n请只输出结果。", {"False"}, "代码·浮点精度陷阱"},
      {"执行这段 Python 代码,输出是什么?\nprint(\"x\".join([\"a\", \"b\", \"c\"]))\n请只输出结果。", {"axbxc"}, "代码·字符串 join"},
      {"执行这段 Python 代码,输出是什么?\nprint(list(range(2, 11, 3)))\n请只输出结果。", {"[2, 5, 8]"}, "代码·range 步长"},
      {"执行这段 Python 代码,输出是什么?\nprint(0 or 2)\n请只输出结果。", {"2"}, "代码·逻辑短路"},
      {"执行这段 JavaScript 代码,输出是什么?\nconsole.log([1, 2, 3].map(x => x * 2).join(\"-\"))\n请只输出结果。", {"2-4-6"}, "代码·JS map/join"},
      {"如果昨天是星期四,那么后天是星期几?请只输出答案。", {"星期日", "星期天", "周日", "星期七"}, "逻辑·日期推算"},
      {"小明今年比小红大 3 岁。3 年后,小明比小红大几岁?请只输出数字。", {"3"}, "逻辑·年龄陷阱"},
      {"一个房间里开着 3 盏灯。现在关掉其中 2 盏,房间里还有几盏灯?请只输出数字。", {"3"}, "逻辑·数量陷阱"},
      {"汉字「品」由几个相同的部分「口」组成?请只输出数字。", {"3"}, "常识·汉字结构"},
      {"十二生肖按顺序排列,第 8 个生肖是什么?请只输出两个字。", {"羊"}, "常识·十二生肖"},
  };
  return questions;
}

std::vector<probeTarget> probeTargets(const config::Config& cfg) {
  std::vector<probeTarget> out;
  std::set<std::pair<std::string, std::string>> seen;  // (channel id, lower-case model)
  for (const auto& ch : cfg.Channels) {
    if (!ch.Enabled) continue;
    for (const auto& m : ch.Models)
      if (seen.insert({ch.ID, common::toLower(m)}).second) out.push_back({ch.ID, ch.Name, ch.Kind, m});
  }
  std::stable_sort(out.begin(), out.end(), [](const probeTarget& a, const probeTarget& b) {
    return std::tie(a.Channel, a.Model) < std::tie(b.Channel, b.Model);
  });
  return out;
}

// ---- the store ----

probeStore::probeStore(std::string path, NowFunc now) : path_(std::move(path)), now_(std::move(now)) {}

void probeStore::load() {
  if (path_.empty()) return;
  auto data = common::readFile(path_);
  if (!data) return;
  auto doc = common::parseJSON(data.value());
  if (!doc || !doc->is_object()) return;
  auto* runs = doc->get_object().if_contains("runs");
  if (!runs || !runs->is_array()) return;
  std::vector<std::shared_ptr<const ProbeRun>> hist;
  for (const auto& r : runs->get_array())
    if (r.is_object()) hist.push_back(std::make_shared<const ProbeRun>(decodeProbeRun(r.get_object())));
  if (hist.size() > kProbeHistoryMax) hist.erase(hist.begin(), hist.end() - kProbeHistoryMax);
  std::lock_guard lock(mu_);
  hist_ = std::move(hist);
  last_ = hist_.empty() ? Clock::time_point{} : hist_.back()->Ts;
}

common::Status probeStore::save() {
  if (path_.empty()) return {};
  // Held from the snapshot to the rename: two saves never share the temporary file, and
  // the later snapshot is always the one left on disk.
  std::lock_guard saving(saveMu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    json::array runs;
    for (const auto& r : hist_) runs.emplace_back(encode(*r));
    text = common::toJSON(json::object{{"runs", std::move(runs)}}, {.indent = true});
  }
  return common::writeFileAtomic(path_, text, kProbeFileMode, /*makeDir=*/false);
}

bool probeStore::tryStart(const std::string& id) {
  std::lock_guard lock(mu_);
  if (busy_) return false;
  busy_ = true;
  jobs_[id] = probeJob{id, now_(), false, nullptr, ""};
  return true;
}

void probeStore::finish(const std::string& id, std::shared_ptr<const ProbeRun> run, const std::string& err) {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    last_ = now_();
    if (auto it = jobs_.find(id); it != jobs_.end()) {
      it->second.Done = true;
      it->second.Result = run;
      it->second.Err = err;
    }
    if (run) {
      hist_.push_back(std::move(run));
      if (hist_.size() > kProbeHistoryMax) hist_.erase(hist_.begin(), hist_.end() - kProbeHistoryMax);
    }
  }
  // A failed write is retried by the periodic save, which logs it.
  (void)save();
}

std::optional<probeJob> probeStore::job(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

std::vector<ProbeRun> probeStore::history(int64_t n) const {
  std::lock_guard lock(mu_);
  size_t count = hist_.size();
  if (n >= 1 && uint64_t(n) < count) count = size_t(n);
  std::vector<ProbeRun> out;
  out.reserve(count);
  for (auto it = hist_.rbegin(); it != hist_.rbegin() + count; ++it) out.push_back(**it);
  return out;
}

Clock::duration probeStore::idleSince() const {
  std::lock_guard lock(mu_);
  if (last_ == Clock::time_point{}) return kNeverIdle;
  return now_() - last_;
}

int64_t probeStore::nextSeq() {
  std::lock_guard lock(mu_);
  return ++seq_;
}

bool probeStore::busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

std::string probeHistoryFilePath(const std::string& cfgPath) {
  if (cfgPath.empty()) return "";
  return common::joinPath(common::dirName(cfgPath), "probe_history.json");
}

std::chrono::milliseconds& autoProbePeriod() {
  static std::chrono::milliseconds period{60'000};
  return period;
}

// ---- the runs ----

Prober::Prober(probeStore& store, VerifyEngine& engine, AskFn ask, RecordFn record, probeStore::NowFunc now)
    : store_(store), engine_(engine), ask_(std::move(ask)), record_(std::move(record)), now_(std::move(now)) {}

Prober::~Prober() { stop(); }

std::string Prober::runID(const char* prefix) {
  auto unix = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  return common::format("%s%lld-%lld", prefix, (long long)unix, (long long)store_.nextSeq());
}

common::Result<std::string> Prober::startProbe(const config::Config& cfg, const std::string& channelID,
                                               const std::string& model) {
  auto ch = std::find_if(cfg.Channels.begin(), cfg.Channels.end(),
                         [&](const config::Channel& c) { return c.ID == channelID; });
  if (ch == cfg.Channels.end()) return common::Error{"渠道不存在"};
  if (!ch->Enabled) return common::Error{"渠道 " + common::quote(ch->Name) + " 已停用,请先启用"};
  std::string m = common::trimSpace(model);
  if (m.empty()) return common::Error{"请选择要检测的模型"};
  if (!cfg.Verify.ProbeOn) return common::Error{"校准探针未开启:请先在验真页打开「校准探针」开关"};
  std::string id = runID("p");
  if (!store_.tryStart(id)) return common::Error{"已有探针检测正在运行,请稍候"};
  launch(id, *ch, m, cfg.Verify.Extra);
  return id;
}

int Prober::maybeAutoProbe(const config::Config& cfg, uint64_t requests) {
  const auto& v = cfg.Verify;
  if (!v.ProbeOn || v.ProbeMin <= 0) return 0;
  if (store_.idleSince() < std::chrono::minutes(v.ProbeMin) || requests == 0) return 0;
  auto pairs = engine_.activePairs(kActiveWindow);
  if (pairs.empty()) return 0;
  std::map<std::string, const config::Channel*> byName;
  for (const auto& ch : cfg.Channels) byName[ch.Name] = &ch;
  int started = 0;
  for (const auto& p : pairs) {
    auto it = byName.find(p.Channel);
    if (it == byName.end() || !it->second->Enabled) continue;
    std::string id = runID("pa");
    if (!store_.tryStart(id)) break;
    launch(id, *it->second, p.Model, v.Extra);
    if (++started == kAutoRunsPerCheck) break;
  }
  return started;
}

void Prober::launch(const std::string& id, const config::Channel& ch, const std::string& model,
                    std::vector<config::ProbeQuestion> extra) {
  std::lock_guard lock(threadMu_);
  // The previous run has finished (the store was not busy); its thread may still be
  // recording the result.
  if (runner_.joinable()) runner_.join();
  if (stopping_) {
    store_.finish(id, nullptr, "探针检测因程序关闭而中断");
    return;
  }
  runner_ = std::thread([this, id, ch, model, extra = std::move(extra)] { runProbeJob(id, ch, model, extra); });
}

void Prober::stop() {
  stopping_ = true;
  std::lock_guard lock(threadMu_);
  if (runner_.joinable()) runner_.join();
}

void Prober::runProbeJob(const std::string& id, const config::Channel& ch, const std::string& model,
                         const std::vector<config::ProbeQuestion>& extra) {
  auto run = std::make_shared<ProbeRun>();
  run->ID = id;
  run->Ts = now_();
  run->Channel = ch.Name;
  run->Model = model;
  run->Kind = ch.Kind;
  std::vector<config::ProbeQuestion> questions = builtinQuestions();
  questions.insert(questions.end(), extra.begin(), extra.end());
  run->Total = int(questions.size());
  auto started = Steady::now();
  auto cancelled = [this] { return stopping_.load(); };

  for (const auto& q : questions) {
    // Shutting down: the run is dropped rather than recorded with made-up failures.
    if (cancelled()) {
      store_.finish(id, nullptr, "探针检测因程序关闭而中断");
      return;
    }
    ProbeAnswer a = ask_(ch, model, q.Prompt, cancelled);
    ProbeItem item;
    item.Q = q.Prompt;
    item.Expected = q.Expected;
    item.Reply = common::ellipsize(a.Text, kProbeReplyKeep);
    item.Note = q.Note;
    if (!a.Err.empty()) {
      item.Err = a.Err;
    } else {
      item.Pass = gradeReply(a.Text, q.Expected);
      if (item.Pass) ++run->Passed;
      if (run->Upstream.empty()) run->Upstream = a.Upstream;
      if (run->FP.empty()) run->FP = a.FP;
      run->PromptTok += a.PromptTok;
      run->CompTok += a.CompTok;
    }
    run->Items.push_back(std::move(item));
  }
  if (cancelled()) {
    store_.finish(id, nullptr, "探针检测因程序关闭而中断");
    return;
  }

  run->DurMS = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started).count();
  if (run->Total > 0) run->Score = double(run->Passed) * 100 / double(run->Total);
  if (run->Passed == 0 && run->Total > 0) run->Err = "全部题目未通过(可能模型能力不足、拒绝回答或格式异常)";
  store_.finish(id, run, "");
  engine_.setProbeResult(ch.Name, model, run->Ts, run->Passed, run->Score, run->Total, run->ID);
  record_(*run);
}

// ---- JSON forms ----

json::object encode(const ProbeItem& i) {
  json::object o;
  o["q"] = i.Q;
  o["expected"] = encodeStrings(i.Expected);
  o["reply"] = i.Reply;
  o["pass"] = i.Pass;
  if (!i.Note.empty()) o["note"] = i.Note;
  if (!i.Err.empty()) o["err"] = i.Err;
  return o;
}

json::object encode(const ProbeRun& r) {
  json::object o;
  o["id"] = r.ID;
  o["ts"] = encodeTime(r.Ts);
  o["channel"] = r.Channel;
  o["model"] = r.Model;
  o["kind"] = r.Kind;
  if (!r.Upstream.empty()) o["upstream"] = r.Upstream;
  if (!r.FP.empty()) o["fp"] = r.FP;
  o["prompt_tokens"] = r.PromptTok;
  o["completion_tokens"] = r.CompTok;
  o["dur_ms"] = r.DurMS;
  o["total"] = r.Total;
  o["passed"] = r.Passed;
  o["score"] = r.Score;
  json::array items;
  for (const auto& i : r.Items) items.emplace_back(encode(i));
  o["items"] = std::move(items);
  if (!r.Err.empty()) o["err"] = r.Err;
  return o;
}

ProbeRun decodeProbeRun(const json::object& o) {
  ProbeRun r;
  read(o, "id", r.ID);
  read(o, "ts", r.Ts);
  read(o, "channel", r.Channel);
  read(o, "model", r.Model);
  read(o, "kind", r.Kind);
  read(o, "upstream", r.Upstream);
  read(o, "fp", r.FP);
  read(o, "prompt_tokens", r.PromptTok);
  read(o, "completion_tokens", r.CompTok);
  read(o, "dur_ms", r.DurMS);
  read(o, "total", r.Total);
  read(o, "passed", r.Passed);
  read(o, "score", r.Score);
  if (auto* items = o.if_contains("items"); items && items->is_array()) {
    for (const auto& e : items->get_array()) {
      if (!e.is_object()) continue;
      const auto& io = e.get_object();
      ProbeItem i;
      read(io, "q", i.Q);
      read(io, "expected", i.Expected);
      read(io, "reply", i.Reply);
      read(io, "pass", i.Pass);
      read(io, "note", i.Note);
      read(io, "err", i.Err);
      r.Items.push_back(std::move(i));
    }
  }
  read(o, "err", r.Err);
  return r;
}

json::object encode(const probeJob& j) {
  json::object o;
  o["id"] = j.ID;
  o["start"] = encodeTime(j.Start);
  o["done"] = j.Done;
  o["run"] = j.Result ? json::value(encode(*j.Result)) : json::value(nullptr);
  o["err"] = j.Err;
  return o;
}

json::object encode(const probeTarget& t) {
  return {{"channel_id", t.ChannelID}, {"channel", t.Channel}, {"kind", t.Kind}, {"model", t.Model}};
}

}  // namespace corvane::verify
