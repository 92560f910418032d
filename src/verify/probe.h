// Calibration probes: short questions with known answers, drawn afresh for every run from
// a bank (so that an upstream cannot learn a fixed set), plus the user's own, asked of one
// channel-and-model pair, graded, scored, and kept in probe_history.json (the newest 200
// runs). A weak score marks the pair suspect in the verification engine; a run that the
// network or the upstream's own failures left without enough answers gives no verdict.
// One run at a time, on a background thread, started by hand or when the gateway is idle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "config/config.h"
#include "verify/engine.h"

namespace corvane::verify {

inline constexpr size_t kProbeHistoryMax = 200;
inline constexpr size_t kProbeReplyKeep = 400;  // bytes of a reply kept in its item
inline constexpr unsigned kProbeFileMode = 0644;
inline constexpr size_t kQuestionsPerRun = 20;  // drawn from the bank

// The error of a run without enough answers to judge.
inline constexpr const char kProbeInconclusive[] = "上游不可用(网络错误、超时或 5xx),本次检测不作判定";

// A question of the bank.
struct probeQuestion {
  std::string Prompt;
  std::vector<std::string> Expected;  // accepted answers
  std::string Note;                   // its category
  std::vector<std::string> Wrong;     // answers that give a known trap away (graded as wrong)
};

// The outcome of one question.
struct ProbeItem {
  std::string Q;                      // "q": the prompt
  std::vector<std::string> Expected;  // "expected"
  std::string Reply;                  // "reply": the answer, cut after 400 bytes with "…"
  bool Pass = false;                  // "pass"
  std::string Note;                   // "note", left out when empty
  std::string Err;                    // "err", left out when empty: why there is no answer
  bool Inconclusive = false;          // "inconclusive", left out when false: no answer through no fault of the model
};

// One run.
struct ProbeRun {
  std::string ID;              // "id"
  Clock::time_point Ts;        // "ts": start of the run
  std::string Channel;         // "channel": its name
  std::string Model;           // "model"
  std::string Kind;            // "kind": the channel's
  std::string Upstream;        // "upstream", left out when empty: first model name reported
  std::string FP;              // "fp", left out when empty: first fingerprint reported
  int64_t PromptTok = 0;       // "prompt_tokens", over the answered questions
  int64_t CompTok = 0;         // "completion_tokens"
  int64_t DurMS = 0;           // "dur_ms"
  int Total = 0;               // "total"
  int Passed = 0;              // "passed"
  double Score = 0;            // "score": Passed × 100 / Total, not rounded
  std::vector<ProbeItem> Items;  // "items", in question order
  std::string Err;             // "err", left out when empty
  int Skipped = 0;             // "skipped", left out when 0: inconclusive questions, not scored
  bool Inconclusive = false;   // "inconclusive", left out when false: too few answers, no verdict
};

// A started run as the job-status endpoint shows it.
struct probeJob {
  std::string ID;
  Clock::time_point Start;
  bool Done = false;
  std::shared_ptr<const ProbeRun> Result;  // once done
  std::string Err;
};

// A pair that can be probed.
struct probeTarget {
  std::string ChannelID;  // "channel_id"
  std::string Channel;    // "channel"
  std::string Kind;       // "kind"
  std::string Model;      // "model", as the channel lists it
};

// The answer to one question.
struct ProbeAnswer {
  std::string Text;      // the extracted answer
  std::string Upstream;  // model name the reply reported
  std::string FP;        // fingerprint the reply reported
  int64_t PromptTok = 0;
  int64_t CompTok = 0;
  std::string Err;  // why there is no answer; empty on success
  // The failure says nothing of the model: the network, a time-out, 429 or 5xx.
  bool Inconclusive = false;
};

// The bank of questions (arithmetic, character tricks, code output, logic traps, common
// knowledge), each with its accepted answers.
const std::vector<probeQuestion>& questionBank();
// The first twenty of the bank, long the only ones asked.
const std::vector<config::ProbeQuestion>& builtinQuestions();
// `n` distinct questions of the bank in an order that `seed` decides.
std::vector<probeQuestion> drawQuestions(size_t n, uint64_t seed);

// Every model of every enabled channel, once per channel and lower-cased name, sorted by
// channel name, then model.
std::vector<probeTarget> probeTargets(const config::Config& cfg);

// The job table and the history of finished runs. Every operation takes the lock.
class probeStore {
 public:
  using NowFunc = std::function<Clock::time_point()>;

  probeStore(std::string path, NowFunc now = Clock::now);
  probeStore(const probeStore&) = delete;
  probeStore& operator=(const probeStore&) = delete;

  // Reads the history; an unreadable file leaves it empty.
  void load();
  // Writes {"runs": [...]} atomically (".tmp", then rename; 0644). An empty path writes
  // nothing and succeeds.
  common::Status save();

  // False while a run is in progress; otherwise records a new job and marks the store busy.
  bool tryStart(const std::string& id);
  // Ends the run in progress: the job is done with `run` (which goes into the history when
  // present), the store is no longer busy, and the history is written.
  void finish(const std::string& id, std::shared_ptr<const ProbeRun> run, const std::string& err);
  std::optional<probeJob> job(const std::string& id) const;
  // The newest n runs, newest first; n below 1 or above the number held means all.
  std::vector<ProbeRun> history(int64_t n) const;
  // When each pair (channel name, lower-case model) was last probed, from the history.
  std::map<std::pair<std::string, std::string>, Clock::time_point> lastProbed() const;
  // Time since the latest run ended (after a restart: since the newest stored run began);
  // 365 days when there is none.
  Clock::duration idleSince() const;
  int64_t nextSeq();
  bool busy() const;
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  NowFunc now_;
  mutable std::mutex mu_;  // guards everything below
  std::mutex saveMu_;      // one save of the file at a time
  std::map<std::string, probeJob> jobs_;
  std::vector<std::shared_ptr<const ProbeRun>> hist_;  // oldest first
  bool busy_ = false;
  Clock::time_point last_{};
  int64_t seq_ = 0;
};

// probe_history.json beside the configuration file; empty when `cfgPath` is empty.
std::string probeHistoryFilePath(const std::string& cfgPath);

// How often the automatic prober looks for idle time (tests shorten it).
std::chrono::milliseconds& autoProbePeriod();

// Runs probes: validates manual starts, picks pairs for automatic ones, and runs each job
// on its own background thread. The upstream exchange and the recording of a finished run
// in the request log and statistics are handed in by the application.
class Prober {
 public:
  // Asks one question; `cancelled` answers true when the run must stop.
  using AskFn = std::function<ProbeAnswer(const config::Channel& ch, const std::string& model,
                                          const std::string& question, const std::function<bool()>& cancelled)>;
  using RecordFn = std::function<void(const ProbeRun& run)>;

  Prober(probeStore& store, VerifyEngine& engine, AskFn ask, RecordFn record, probeStore::NowFunc now = Clock::now);
  ~Prober();
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // Starts a run for the channel with this id and the model; the run identifier, or the
  // reason for a refusal.
  common::Result<std::string> startProbe(const config::Config& cfg, const std::string& channelID,
                                         const std::string& model);
  // One check of the automatic prober: with probes on, an idle time set and reached, and
  // traffic since start (`requests` above 0), starts one run, for the pair with traffic in
  // the last 24 hours that was probed longest ago (never probed first; then the most
  // recently used), with the model spelled as a client last sent it. Returns the number
  // of runs started.
  int maybeAutoProbe(const config::Config& cfg, uint64_t requests);
  // Cancels a run in progress (it is dropped, not recorded) and waits for its thread; no
  // run starts afterwards.
  void stop();

 private:
  void launch(const std::string& id, const config::Channel& ch, const std::string& model,
              std::vector<config::ProbeQuestion> extra);
  void runProbeJob(const std::string& id, const config::Channel& ch, const std::string& model,
                   const std::vector<config::ProbeQuestion>& extra);
  std::string runID(const char* prefix);
  uint64_t nextDraw();

  probeStore& store_;
  VerifyEngine& engine_;
  AskFn ask_;
  RecordFn record_;
  probeStore::NowFunc now_;
  std::atomic<bool> stopping_{false};
  std::mutex drawMu_;
  std::mt19937_64 draws_;  // seeded from the system's secure random source
  std::mutex threadMu_;  // guards runner_; never held while a store lock is wanted by the run
  std::thread runner_;
};

json::object encode(const ProbeItem& i);
json::object encode(const ProbeRun& r);
ProbeRun decodeProbeRun(const json::object& o);
json::object encode(const probeJob& j);
json::object encode(const probeTarget& t);

}  // namespace corvane::verify
