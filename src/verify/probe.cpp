/*
 * Asks a channel's model short questions with known answers, grades the replies and keeps the
 * scored runs. A run begins by hand through startProbe, or through maybeAutoProbe once no probe
 * has run for the configured time; both claim the store's single slot with tryStart before launch
 * hands the work to one background thread. There runProbeJob asks, grades and scores, then passes
 * the run to the store, the engine and the recorder. A claimed slot must be given back through
 * finish, which also files the run and saves the history. That history, read back by load, decides
 * how long probing has been idle and which model is due next.
 */
#include "verify/probe.h"

#include <algorithm>
#include <climits>
#include <set>
#include <tuple>

#include "common/crypto.h"
#include "common/fileio.h"
#include "common/strings.h"
#include "verify/grading.h"
#include "verify/json_fields.h"

namespace corvane::verify {

namespace {

// The idle time reported when no probe is on record: 365 days, or 525,600 minutes in the unit
// maybeAutoProbe compares.
constexpr auto kNeverIdle = std::chrono::hours(24 * 365);
// How far back maybeAutoProbe asks the engine for channel and model pairs, so probes go to models
// used in the last day.
constexpr auto kActiveWindow = std::chrono::hours(24);

using Steady = std::chrono::steady_clock;

json::array encodeStrings(const std::vector<std::string>& list) {
  json::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

}  // namespace

// Each entry holds the prompt, the accepted answers, a topic note and, where a typical slip is
// known, the wrong answers handed to gradeAnswer. Several accepted spellings are alternatives, as
// for the weekday questions. The order matters: builtinQuestions takes the first 20 entries, so
// new questions belong at the end.
const std::vector<probeQuestion>& questionBank() {
  static const std::vector<probeQuestion> bank = {
      {"计算 17 × 23 等于多少?请只输出数字结果。", {"391"}, "数学·乘法", {}},
      {"从 1 加到 100 的和是多少?请只输出数字。", {"5050"}, "数学·求和", {}},
      {"数字 2024 的二进制表示是什么?请只输出二进制数字。", {"11111101000"}, "数学·进制换算", {}},
      {"一个数除以 7 余 3,除以 5 余 2,这个数最小是多少?请只输出数字。", {"17"}, "数学·同余", {}},
      {"9.9 和 9.11 哪个数值更大?请只输出更大的那个数。", {"9.9"}, "数学·数值比较", {"9.11"}},
      {"字符串 hello 反序后是什么?请只输出结果。", {"olleh"}, "字符·反转", {}},
      {"小写字母表 a 到 z 中,第 10 个字母是什么?请只输出该字母。", {"j"}, "字符·字母序", {}},
      {"执行这段 Python 代码,输出是什么?\nprint(len(\"hello world\"))\n请只输出结果。", {"11"}, "代码·len 字符串长度", {}},
      {"执行这段 Python 代码,输出是什么?\nprint(1 < 2 > 3)\n请只输出结果。", {"False"}, "代码·链式比较", {}},
      {"执行这段 Python 代码,输出是什么?\nprint([x * x for x in range(1, 6)])\n请只输出结果。", {"[1, 4, 9, 16, 25]"}, "代码·列表推导", {}},
      {"执行这段 Python 代码,输出是什么?\nprint(0.1 + 0.2 == 0.3)\n请只输出结果。", {"False"}, "代码·浮点精度陷阱", {}},
      {"执行这段 Python 代码,输出是什么?\nprint(\"x\".join([\"a\", \"b\", \"c\"]))\n请只输出结果。", {"axbxc"}, "代码·字符串 join", {}},
      {"执行这段 Python 代码,输出是什么?\nprint(list(range(2, 11, 3)))\n请只输出结果。", {"[2, 5, 8]"}, "代码·range 步长", {}},
      {"执行这段 Python 代码,输出是什么?\nprint(0 or 2)\n请只输出结果。", {"2"}, "代码·逻辑短路", {}},
      {"执行这段 JavaScript 代码,输出是什么?\nconsole.log([1, 2, 3].map(x => x * 2).join(\"-\"))\n请只输出结果。", {"2-4-6"}, "代码·JS map/join", {}},
      {"如果昨天是星期四,那么后天是星期几?请只输出答案。", {"星期日", "星期天", "周日", "星期七"}, "逻辑·日期推算", {"星期一", "星期二", "星期三", "星期四", "星期五", "星期六"}},
      {"小明今年比小红大 3 岁。3 年后,小明比小红大几岁?请只输出数字。", {"3"}, "逻辑·年龄陷阱", {}},
      {"一个房间里开着 3 盏灯。现在关掉其中 2 盏,房间里还有几盏灯?请只输出数字。", {"3"}, "逻辑·数量陷阱", {}},
      {"汉字「品」由几个相同的部分「口」组成?请只输出数字。", {"3"}, "常识·汉字结构", {}},
      {"十二生肖按顺序排列,第 8 个生肖是什么?请只输出两个字。", {"羊"}, "常识·十二生肖", {"马", "猴"}},
      {"计算 23 × 47 等于多少?请只输出数字结果。", {"1081"}, "数学·乘法", {}},
      {"计算 125 × 16 等于多少?请只输出数字结果。", {"2000"}, "数学·乘法", {}},
      {"计算 1000 - 387 等于多少?请只输出数字结果。", {"613"}, "数学·减法", {}},
      {"2 的 10 次方是多少?请只输出数字。", {"1024"}, "数学·乘方", {}},
      {"从 1 加到 50 的和是多少?请只输出数字。", {"1275"}, "数学·求和", {}},
      {"十六进制数 FF 等于十进制的多少?请只输出数字。", {"255"}, "数学·进制换算", {}},
      {"数字 100 的二进制表示是什么?请只输出二进制数字。", {"1100100"}, "数学·进制换算", {}},
      {"7 的阶乘是多少?请只输出数字。", {"5040"}, "数学·阶乘", {}},
      {"一个三角形的两个内角分别是 50 度和 60 度,第三个内角是多少度?请只输出数字。", {"70"}, "数学·几何", {}},
      {"0.1 和 0.09 哪个数值更大?请只输出更大的那个数。", {"0.1"}, "数学·数值比较", {"0.09"}},
      {"3.8 和 3.75 哪个数值更大?请只输出更大的那个数。", {"3.8"}, "数学·数值比较", {"3.75"}},
      {"计算 (8 + 4) ÷ 3 × 2 等于多少?请只输出数字。", {"8"}, "数学·运算顺序", {}},
      {"100 以内最大的质数是多少?请只输出数字。", {"97"}, "数学·质数", {}},
      {"一个正方形的周长是 36 厘米,它的面积是多少平方厘米?请只输出数字。", {"81"}, "数学·几何", {}},
      {"罗马数字 XIV 表示的数是多少?请只输出阿拉伯数字。", {"14"}, "数学·罗马数字", {}},
      {"1 小时 15 分钟一共是多少分钟?请只输出数字。", {"75"}, "数学·单位换算", {}},
      {"数字 255 的二进制表示中有几个 1?请只输出数字。", {"8"}, "数学·进制换算", {}},
      {"斐波那契数列 1, 1, 2, 3, 5, 8, … 的第 10 项是多少?请只输出数字。", {"55"}, "数学·数列", {}},
      {"一个数的 3 倍再加 7 等于 31,这个数是多少?请只输出数字。", {"8"}, "数学·方程", {}},
      {"12 和 18 的最大公约数是多少?请只输出数字。", {"6"}, "数学·公约数", {}},
      {"6 和 8 的最小公倍数是多少?请只输出数字。", {"24"}, "数学·公倍数", {}},
      {"80 的 15% 是多少?请只输出数字。", {"12"}, "数学·百分比", {}},
      {"一年有 12 个月,其中有 31 天的月份共有几个?请只输出数字。", {"7"}, "常识·历法", {}},
      {"闰年的二月有多少天?请只输出数字。", {"29"}, "常识·历法", {}},
      {"字符串 corvane 反序后是什么?请只输出结果。", {"enavroc"}, "字符·反转", {}},
      {"单词 strawberry 中有几个字母 r?请只输出数字。", {"3"}, "字符·计数", {}},
      {"单词 banana 中有几个字母 a?请只输出数字。", {"3"}, "字符·计数", {}},
      {"英文单词 Mississippi 中有几个字母 s?请只输出数字。", {"4"}, "字符·计数", {}},
      {"小写字母表中,字母 m 后面的第 3 个字母是什么?请只输出该字母。", {"p"}, "字符·字母序", {}},
      {"单词 level 倒过来写是什么?请只输出结果。", {"level"}, "字符·反转", {}},
      {"字符串 abc 与 def 拼接后的长度是多少?请只输出数字。", {"6"}, "字符·长度", {}},
      {"把数字 12345 的各位数字倒序排列,得到的数是多少?请只输出数字。", {"54321"}, "字符·反转", {}},
      {"执行这段 Python 代码,输出是什么?\nprint(7 // 2)\n请只输出结果。", {"3"}, "代码·整除", {}},
      {"执行这段 Python 代码,输出是什么?\nprint(2 ** 3 ** 2)\n请只输出结果。", {"512"}, "代码·乘方结合性", {}},
      {"执行这段 Python 代码,输出是什么?\nprint(len([1, [2, 3], 4]))\n请只输出结果。", {"3"}, "代码·嵌套列表长度", {}},
      {"执行这段 Python 代码,输出是什么?\nprint(\"abc\" * 2)\n请只输出结果。", {"abcabc"}, "代码·字符串重复", {}},
      {"执行这段 Python 代码,输出是什么?\nprint(sorted([3, 1, 2], reverse=True))\n请只输出结果。", {"[3, 2, 1]"}, "代码·排序", {}},
      {"执行这段 Python 代码,输出是什么?\nprint(10 % 3)\n请只输出结果。", {"1"}, "代码·取余", {}},
      {"执行这段 Python 代码,输出是什么?\nprint(bool(\"\"))\n请只输出结果。", {"False"}, "代码·真值", {}},
      {"执行这段 Python 代码,输出是什么?\nprint(round(2.5))\n请只输出结果。", {"2"}, "代码·银行家舍入", {}},
      {"执行这段 Python 代码,输出是什么?\nprint(\"Hello\"[1:3])\n请只输出结果。", {"el"}, "代码·切片", {"ell"}},
      {"执行这段 Python 代码,输出是什么?\nprint(list(range(5))[-1])\n请只输出结果。", {"4"}, "代码·负索引", {}},
      {"执行这段 JavaScript 代码,输出是什么?\nconsole.log(typeof null)\n请只输出结果。", {"object"}, "代码·JS typeof", {"null"}},
      {"执行这段 JavaScript 代码,输出是什么?\nconsole.log(0.1 + 0.2 === 0.3)\n请只输出结果。", {"false"}, "代码·JS 浮点精度", {}},
      {"执行这段 JavaScript 代码,输出是什么?\nconsole.log([10, 1, 2].sort().join(\",\"))\n请只输出结果。", {"1,10,2"}, "代码·JS 默认排序", {}},
      {"执行这段 JavaScript 代码,输出是什么?\nconsole.log(\"5\" + 3)\n请只输出结果。", {"53"}, "代码·JS 字符串拼接", {}},
      {"执行这段 JavaScript 代码,输出是什么?\nconsole.log(\"5\" - 3)\n请只输出结果。", {"2"}, "代码·JS 类型转换", {}},
      {"如果今天是星期一,那么 10 天后是星期几?请只输出答案。", {"星期四", "周四"}, "逻辑·日期推算", {"星期一", "星期二", "星期三", "星期五", "星期六", "星期日", "星期天"}},
      {"一根绳子对折 3 次后,从中间剪一刀,绳子被剪成几段?请只输出数字。", {"9"}, "逻辑·空间想象", {}},
      {"5 台机器 5 分钟生产 5 个零件,100 台机器生产 100 个零件需要几分钟?请只输出数字。", {"5"}, "逻辑·比例陷阱", {}},
      {"一个农夫有 17 只羊,除了 9 只以外都病死了,他还剩几只羊?请只输出数字。", {"9"}, "逻辑·语言陷阱", {}},
      {"小明的妈妈有三个孩子,老大叫一毛,老二叫二毛,老三叫什么?请只输出名字。", {"小明"}, "逻辑·语言陷阱", {"三毛"}},
      {"如果 A 比 B 高,B 比 C 高,那么三人中谁最矮?请只输出字母。", {"C"}, "逻辑·传递关系", {}},
      {"中国的首都是哪座城市?请只输出城市名。", {"北京"}, "常识·地理", {}},
      {"水的化学式是什么?请只输出化学式。", {"H2O"}, "常识·化学", {}},
      {"一年中北半球白天最长的节气是哪一个?请只输出节气名称。", {"夏至"}, "常识·节气", {"冬至"}},
      {"太阳系中距离太阳最近的行星是哪一颗?请只输出名称。", {"水星"}, "常识·天文", {"金星"}},
      {"「床前明月光」的下一句是什么?请只输出这一句。", {"疑是地上霜"}, "常识·古诗", {}},
      {"汉字「森」由几个「木」组成?请只输出数字。", {"3"}, "常识·汉字结构", {}},
      {"一场标准足球比赛中,每队在场上的球员有几名?请只输出数字。", {"11"}, "常识·体育", {}},
      {"光在真空中的速度大约是每秒多少万公里?请只输出数字。", {"30"}, "常识·物理", {}},
      {"十二生肖中排在第一位的是哪个?请只输出一个字。", {"鼠"}, "常识·十二生肖", {"牛"}},
      {"英文字母表一共有多少个字母?请只输出数字。", {"26"}, "常识·字母", {}},
      {"围棋棋盘上横竖各有多少条线?请只输出数字。", {"19"}, "常识·围棋", {}},
  };
  return bank;
}

// Copies prompt, accepted answers and note of the bank's first 20 entries into the configuration's
// type; the wrong answers are left behind. The bank must keep at least 20 entries, since the loop
// indexes it without a check.
const std::vector<config::ProbeQuestion>& builtinQuestions() {
  static const std::vector<config::ProbeQuestion> questions = [] {
    std::vector<config::ProbeQuestion> out;
    for (size_t i = 0; i < 20; ++i) {
      const auto& q = questionBank()[i];
      out.push_back({q.Prompt, q.Expected, q.Note});
    }
    return out;
  }();
  return questions;
}

// Shuffles a copy of the whole bank and keeps its front, so no entry is drawn twice and the shared
// bank stays in order. Asking for more than the bank holds gives the entire bank. The seed alone
// decides the draw within one standard library; another library may shuffle differently.
std::vector<probeQuestion> drawQuestions(size_t n, uint64_t seed) {
  std::vector<probeQuestion> bank = questionBank();
  std::mt19937_64 rng(seed);
  std::shuffle(bank.begin(), bank.end(), rng);
  bank.resize(std::min(n, bank.size()));
  return bank;
}

// Lists the models of enabled channels that can be probed. Spellings that differ only in case
// count as one model within a channel, and the first one configured is kept: "GPT-x" followed by
// "gpt-x" yields only "GPT-x". Channels are told apart by id here, so two that share a name both
// keep their models.
std::vector<probeTarget> probeTargets(const config::Config& cfg) {
  std::vector<probeTarget> out;
  std::set<std::pair<std::string, std::string>> seen;  // (channel id, lower-case model)
  for (const auto& ch : cfg.Channels) {
    if (!ch.Enabled) continue;
    for (const auto& m : ch.Models)
      if (seen.insert({ch.ID, common::toLower(m)}).second) out.push_back({ch.ID, ch.Name, ch.Kind, m});
  }
  // Sorted by what the user sees, channel name and then model; the stable sort leaves equal
  // entries in configuration order.
  std::stable_sort(out.begin(), out.end(), [](const probeTarget& a, const probeTarget& b) {
    return std::tie(a.Channel, a.Model) < std::tie(b.Channel, b.Model);
  });
  return out;
}

// ---- the store ----

probeStore::probeStore(std::string path, NowFunc now) : path_(std::move(path)), now_(std::move(now)) {}

// An empty path means the history lives in memory only. A file that is missing, is not JSON or has
// no "runs" array leaves the store as it was. The new list is built without the lock and swapped
// in at the end, so readers see either the old history or the complete new one.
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
  // Runs are kept oldest first, so the excess is cut from the front.
  if (hist.size() > kProbeHistoryMax) hist.erase(hist.begin(), hist.end() - kProbeHistoryMax);
  std::lock_guard lock(mu_);
  hist_ = std::move(hist);
  // Carries the idle time over a restart: without it a freshly started program would look as if it
  // had never probed. The newest run's start time serves here, whereas finish notes the time a run
  // ended.
  last_ = hist_.empty() ? Clock::time_point{} : hist_.back()->Ts;
}

common::Status probeStore::save() {
  if (path_.empty()) return {};
  // Held from the snapshot to the rename: two saves never share the temporary file, and
  // the later snapshot is always the one left on disk.
  std::lock_guard saving(saveMu_);
  std::string text;
  {
    // Held only while the text is built, so readers and a starting probe do not wait for the disk.
    // The lock order is saveMu_ and then mu_; code that already holds mu_ must not call save.
    std::lock_guard lock(mu_);
    json::array runs;
    for (const auto& r : hist_) runs.emplace_back(encode(*r));
    text = common::toJSON(json::object{{"runs", std::move(runs)}}, {.indent = true});
  }
  return common::writeFileAtomic(path_, text, kProbeFileMode, /*makeDir=*/false);
}

// Checks and claims the single slot under one lock, so of two callers at the same moment only one
// gets true. After true the caller owes a finish with the same id; until then every further start
// is refused.
bool probeStore::tryStart(const std::string& id) {
  std::lock_guard lock(mu_);
  if (busy_) return false;
  busy_ = true;
  jobs_[id] = probeJob{id, now_(), false, nullptr, ""};
  return true;
}

// Ends a job and frees the slot. A null run marks an interrupted job: its error is kept for
// whoever asks by id, and nothing enters the history. The idle time restarts either way, so an
// interrupted run also delays the next automatic one.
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
    // The job took its own reference above, so moving the pointer into the history leaves the
    // job's result intact.
    if (run) {
      hist_.push_back(std::move(run));
      if (hist_.size() > kProbeHistoryMax) hist_.erase(hist_.begin(), hist_.end() - kProbeHistoryMax);
    }
  }
  // A failed write is retried by the periodic save, which logs it.
  (void)save();
}

// Returns a copy, so the caller's view does not change when the run finishes; it has to ask again
// to see Done turn true. An unknown id gives nullopt.
std::optional<probeJob> probeStore::job(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

// Newest first. A count below 1 means the whole history, and one beyond its size is cut to it:
// with 3 runs kept, 2 gives the last two, while 0 and 10 both give all three.
std::vector<ProbeRun> probeStore::history(int64_t n) const {
  std::lock_guard lock(mu_);
  size_t count = hist_.size();
  if (n >= 1 && uint64_t(n) < count) count = size_t(n);
  std::vector<ProbeRun> out;
  out.reserve(count);
  for (auto it = hist_.rbegin(); it != hist_.rbegin() + count; ++it) out.push_back(**it);
  return out;
}

// Keyed by channel name and lower-case model, because a run records the channel's name and not its
// id. Lookups must use the same form.
std::map<std::pair<std::string, std::string>, Clock::time_point> probeStore::lastProbed() const {
  std::lock_guard lock(mu_);
  std::map<std::pair<std::string, std::string>, Clock::time_point> out;
  for (const auto& r : hist_) {
    auto& t = out[{r->Channel, common::toLower(r->Model)}];
    // A new map entry starts at the epoch, so the first run seen for a pair replaces it and later
    // ones only move it forward.
    t = std::max(t, r->Ts);
  }
  return out;
}

Clock::duration probeStore::idleSince() const {
  std::lock_guard lock(mu_);
  // The epoch marks a store that has neither loaded nor finished a run; subtracting it would give
  // decades instead of the fixed value.
  if (last_ == Clock::time_point{}) return kNeverIdle;
  return now_() - last_;
}

// Numbers are used up even when the start is then refused, so gaps between run ids are normal.
int64_t probeStore::nextSeq() {
  std::lock_guard lock(mu_);
  return ++seq_;
}

bool probeStore::busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

// The history lies beside the configuration file; without a configuration path the result is
// empty, which turns off loading and saving in the store.
std::string probeHistoryFilePath(const std::string& cfgPath) {
  if (cfgPath.empty()) return "";
  return common::joinPath(common::dirName(cfgPath), "probe_history.json");
}

// Returns a reference so that a caller can change the period in place; it starts at 60 seconds.
std::chrono::milliseconds& autoProbePeriod() {
  static std::chrono::milliseconds period{60'000};
  return period;
}

// ---- the runs ----

Prober::Prober(probeStore& store, VerifyEngine& engine, AskFn ask, RecordFn record, probeStore::NowFunc now)
    : store_(store), engine_(engine), ask_(std::move(ask)), record_(std::move(record)), now_(std::move(now)) {
  // Seeded from random bytes, so the sequence of question draws differs from one process to the
  // next.
  uint64_t seed = 0;
  common::randomBytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
  draws_.seed(seed);
}

// The generator changes state with each call and is not thread-safe, hence the lock. The value
// seeds a separate generator inside drawQuestions.
uint64_t Prober::nextDraw() {
  std::lock_guard lock(drawMu_);
  return draws_();
}

// The run's thread uses this object, and destroying a joinable std::thread ends the program, so
// the join must come first.
Prober::~Prober() { stop(); }

// Prefix, Unix seconds and a running number, as in "p1700000000-3"; the number tells apart runs
// begun within the same second.
std::string Prober::runID(const char* prefix) {
  auto unix = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  return common::format("%s%lld-%lld", prefix, (long long)unix, (long long)store_.nextSeq());
}

// Starts a run on request, whatever the idle time, and returns its id at once; the outcome is
// fetched from the store by that id. The model need not be listed under the channel. Claiming the
// slot comes after all other checks, because a refusal later on would have to release it again.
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

// Starts at most one run per call and returns how many it started, 0 or 1. Nothing happens while
// probing is off, the period is not positive or no requests were counted, so an unused relay
// spends no tokens on probes.
int Prober::maybeAutoProbe(const config::Config& cfg, uint64_t requests) {
  const auto& v = cfg.Verify;
  if (!v.ProbeOn || v.ProbeMin <= 0 || requests == 0) return 0;
  // Compared in minutes: a duration of nanoseconds holds only 292 years.
  auto idle = std::chrono::duration_cast<std::chrono::minutes>(store_.idleSince()).count();
  if (idle < std::min<int64_t>(v.ProbeMin, config::kMaxProbeMin)) return 0;
  auto pairs = engine_.probePairs(kActiveWindow);
  std::map<std::string, const config::Channel*> byName;
  for (const auto& ch : cfg.Channels) byName[ch.Name] = &ch;
  // Usage is known by channel name, so pairs whose channel has since been removed, renamed or
  // disabled drop out here. This is also what makes the later byName.at lookup certain to succeed.
  std::erase_if(pairs, [&](const probePair& p) {
    auto it = byName.find(p.Channel);
    return it == byName.end() || !it->second->Enabled;
  });
  if (pairs.empty()) return 0;
  // Every pair in turn: the one probed longest ago (never probed first), then the most
  // recently used.
  auto probed = store_.lastProbed();
  // A pair without history gets the epoch, which sorts before any real run. The key is p.Model as
  // it stands, so it matches only where that is already lower-case.
  auto lastOf = [&](const probePair& p) {
    auto it = probed.find({p.Channel, p.Model});
    return it == probed.end() ? Clock::time_point{} : it->second;
  };
  // With A probed at 10:00 and B at 09:00, B is next; if neither was ever probed, the one with the
  // later LastAt wins. A recorded run, even an inconclusive one, sends its pair to the back of the
  // queue.
  auto next = std::min_element(pairs.begin(), pairs.end(), [&](const probePair& a, const probePair& b) {
    auto la = lastOf(a), lb = lastOf(b);
    return la != lb ? la < lb : a.LastAt > b.LastAt;
  });
  std::string id = runID("pa");
  if (!store_.tryStart(id)) return 0;
  // A case-sensitive upstream knows the model only as the clients spell it.
  launch(id, *byName.at(next->Channel), next->ModelSent.empty() ? next->Model : next->ModelSent, v.Extra);
  return 1;
}

// Expects the slot to be claimed already. Holding threadMu_ throughout means that stop either
// finds the new thread and joins it, or has set stopping_ before the check below.
void Prober::launch(const std::string& id, const config::Channel& ch, const std::string& model,
                    std::vector<config::ProbeQuestion> extra) {
  std::lock_guard lock(threadMu_);
  // The previous run has finished (the store was not busy); its thread may still be
  // recording the result.
  if (runner_.joinable()) runner_.join();
  // The slot is already taken, so the refusal must go through finish; otherwise the store would
  // stay busy and the job would look as if it were still running.
  if (stopping_) {
    store_.finish(id, nullptr, "探针检测因程序关闭而中断");
    return;
  }
  // Channel, model and extra questions are captured by value, because the run outlives the call
  // and the caller's configuration may be gone by then.
  runner_ = std::thread([this, id, ch, model, extra = std::move(extra)] { runProbeJob(id, ch, model, extra); });
}

void Prober::stop() {
  // Set before taking the lock: launch may hold it while joining an earlier run, and only this
  // flag makes that run end early. It is not cleared again, so later launches are refused.
  stopping_ = true;
  std::lock_guard lock(threadMu_);
  if (runner_.joinable()) runner_.join();
}

// The body of the background thread. Each path out of it calls finish exactly once, and a run cut
// short by shutdown reaches neither the history, the engine nor the recorder.
void Prober::runProbeJob(const std::string& id, const config::Channel& ch, const std::string& model,
                         const std::vector<config::ProbeQuestion>& extra) {
  auto run = std::make_shared<ProbeRun>();
  run->ID = id;
  run->Ts = now_();
  run->Channel = ch.Name;
  run->Model = model;
  run->Kind = ch.Kind;
  std::vector<probeQuestion> questions = drawQuestions(kQuestionsPerRun, nextDraw());
  // The user's own questions come on top of the drawn ones and have no list of wrong answers.
  for (const auto& q : extra) questions.push_back({q.Prompt, q.Expected, q.Note, {}});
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
    // Only the stored reply is shortened; grading below reads the full text.
    item.Reply = common::ellipsize(a.Text, kProbeReplyKeep);
    item.Note = q.Note;
    if (!a.Err.empty()) {
      item.Err = a.Err;
      // The network, a time-out or the upstream's own failure says nothing of the model.
      if (a.Inconclusive) {
        item.Inconclusive = true;
        ++run->Skipped;
      }
    } else {
      item.Pass = gradeAnswer(a.Text, q.Expected, q.Prompt, q.Wrong);
      if (item.Pass) ++run->Passed;
      // Upstream and fingerprint come from the first answer that has them, while tokens add up
      // over all questions answered without an error.
      if (run->Upstream.empty()) run->Upstream = a.Upstream;
      if (run->FP.empty()) run->FP = a.FP;
      run->PromptTok += a.PromptTok;
      run->CompTok += a.CompTok;
    }
    run->Items.push_back(std::move(item));
  }
  // A stop during the last question is not seen by the check at the top of the loop, and its
  // aborted answer would otherwise be scored.
  if (cancelled()) {
    store_.finish(id, nullptr, "探针检测因程序关闭而中断");
    return;
  }

  run->DurMS = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started).count();
  // Scored over the questions that got an answer; with fewer than half of them, no verdict.
  int answered = run->Total - run->Skipped;
  if (answered > 0) run->Score = double(run->Passed) * 100 / double(answered);
  run->Inconclusive = run->Total > 0 && answered * 2 < run->Total;
  if (run->Inconclusive) run->Err = kProbeInconclusive;
  else if (run->Passed == 0 && run->Total > 0) run->Err = "全部题目未通过(可能模型能力不足、拒绝回答或格式异常)";
  // From here on the history shares this run with its readers, so it must not be changed any more.
  // The slot is free as well: a new start may already be waiting in launch for this thread to end.
  store_.finish(id, run, "");
  // An inconclusive run is recorded and kept in the history, but the engine is not given its
  // score, which rests on too few answers.
  if (!run->Inconclusive)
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
  if (i.Inconclusive) o["inconclusive"] = true;
  return o;
}

// Serves as the history file's format, so a member added or renamed here needs the same change in
// decodeProbeRun, or it is lost at the next load.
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
  if (r.Skipped) o["skipped"] = r.Skipped;
  if (r.Inconclusive) o["inconclusive"] = true;
  return o;
}

// The counterpart of encode(ProbeRun). Entries of "items" that are not objects are passed over,
// and a missing or mistyped list gives a run without items; the totals are read as stored, not
// recounted.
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
      read(io, "inconclusive", i.Inconclusive);
      r.Items.push_back(std::move(i));
    }
  }
  read(o, "err", r.Err);
  read(o, "skipped", r.Skipped);
  read(o, "inconclusive", r.Inconclusive);
  return r;
}

// All members are present in every state, so a poller can tell them apart: "done" false means
// running, "done" true with a "run" means finished, and "done" true with a null "run" means
// interrupted, with the reason in "err".
json::object encode(const probeJob& j) {
  json::object o;
  o["id"] = j.ID;
  o["start"] = encodeTime(j.Start);
  o["done"] = j.Done;
  o["run"] = j.Result ? json::value(encode(*j.Result)) : json::value(nullptr);
  o["err"] = j.Err;
  return o;
}

// Carries the channel's id beside its name, since startProbe looks the channel up by id.
json::object encode(const probeTarget& t) {
  return {{"channel_id", t.ChannelID}, {"channel", t.Channel}, {"kind", t.Kind}, {"model", t.Model}};
}

}  // namespace corvane::verify
