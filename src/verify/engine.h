// The passive verification engine: watches every channel-and-model pair for signs that the
// upstream serves another model than the one named (the reported model name, fingerprints,
// reasoning output that comes and goes, prompt characters per billed token, one prompt
// billed with different counts), raises alerts, and derives each pair's status:
// "collecting", "ok" or "suspect". Calibration probe results feed the same status. Kept in
// verify_state.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "verify/log_verify.h"

namespace corvane::verify {

namespace json = boost::json;
using common::Clock;

inline constexpr size_t kSampleRingSize = 500;
inline constexpr size_t kMaxAlertsPerPair = 16;
inline constexpr size_t kRecentAlerts = 12;
inline constexpr int64_t kOkSamples = 8;
inline constexpr unsigned kVerifyFileMode = 0644;

// One observed call. Listed by the samples endpoint with the field names as keys.
struct VerifySample {
  std::string ID;            // the call's identifier (as its log record)
  Clock::time_point Ts;      // arrival of the request
  std::string Channel;       // channel that served it
  std::string Model;         // model named in the request
  std::string Kind;          // "openai" or "anthropic"
  std::string Upstream;      // model name the answer reported
  std::string FP;            // system fingerprint the answer reported
  int64_t PromptTok = 0;     // prompt tokens billed
  int64_t CompTok = 0;       // completion tokens billed
  int64_t PromptChars = 0;   // prompt characters of the body sent
  int64_t CompChars = 0;     // answer characters
  bool Reasoning = false;    // the answer carried reasoning output
  int64_t DurMS = 0;         // arrival to the end of the relay
  int64_t FirstMS = 0;       // to the first answer byte
  uint64_t PromptHash = 0;   // hash of the body sent; 0: none
};

struct verifyAlert {
  Clock::time_point Ts;  // "ts"
  std::string Msg;       // "msg"
};

// The record of one channel-and-model pair.
struct verifyKey {
  std::string Channel;                    // "channel"
  std::string Model;                      // "model", lower case
  std::string Kind;                       // "kind", of the latest sample
  int64_t Samples = 0;                    // "samples"
  Clock::time_point FirstAt;              // "first_at"
  Clock::time_point LastAt;               // "last_at"; zero until the first sample
  std::map<std::string, int64_t> Upstream;  // "upstream": samples per reported name ("" = none)
  std::map<std::string, int64_t> FPSeen;  // "fp_seen": samples per fingerprint
  int64_t FPTotal = 0;                    // "fp_total": samples with a fingerprint
  int64_t Reasoning = 0;                  // "reasoning"
  int64_t NonReasoning = 0;               // "non_reasoning"
  double CptMean = 0;                     // "cpt_mean": running mean of prompt chars per token
  int64_t DupBad = 0;                     // "dup_bad"
  int64_t Mismatch = 0;                   // "mismatch"
  std::vector<verifyAlert> Alerts;        // "alerts": at most 16, oldest first
  Clock::time_point ProbeAt;              // "probe_at": start of the latest probe run
  double ProbeScore = 0;                  // "probe_score"
  int ProbePass = 0;                      // "probe_pass"
  int ProbeTotal = 0;                     // "probe_total"
  std::string ProbeRunID;                 // "probe_run_id", left out when empty

  // In memory only, reset at load.
  int64_t cptN = 0;     // samples in the running mean
  double cptM2 = 0;     // running sum of squared deviations
  int64_t cptOut = 0;   // consecutive outliers
  std::unordered_map<uint64_t, int64_t> dupPrompt;  // request hash -> first prompt-token count
};

struct verifyKeyView {
  std::string Key, Channel, Model, Kind;
  int64_t Samples = 0;
  std::string Status;
  std::map<std::string, int64_t> Upstream;
  int64_t Fingerprints = 0;  // distinct fingerprints
  double CptMean = 0;
  int64_t Reasoning = 0, NonReasoning = 0, Mismatch = 0, DupBad = 0;
  std::vector<verifyAlert> Alerts;
  Clock::time_point ProbeAt;
  double ProbeScore = 0;
  int ProbePass = 0, ProbeTotal = 0;
  Clock::time_point LastAt;
};

struct verifyOverview {
  bool PassiveOn = false;
  bool ProbeOn = false;
  int64_t ProbeMin = 0;
  std::vector<verifyKeyView> Keys;  // by channel, then model
  int64_t SamplesTotal = 0;
  int Suspects = 0;
  int Collecting = 0;
  std::vector<verifyAlert> RecentAlerts;  // newest first, at most 12
};

// A pair that carries traffic.
struct activePair {
  std::string Channel;
  std::string Model;  // lower case
  bool operator==(const activePair&) const = default;
};

// "alpha-7|Main": the requested model in lower case, a bar, the channel name.
std::string pairKey(const std::string& model, const std::string& channel);

class VerifyEngine {
 public:
  using NowFunc = std::function<Clock::time_point()>;

  // `now` supplies the moment at which statuses and windows are judged.
  explicit VerifyEngine(NowFunc now = Clock::now);
  VerifyEngine(const VerifyEngine&) = delete;
  VerifyEngine& operator=(const VerifyEngine&) = delete;

  // Takes one sample into its pair and returns the call's annotation. Never fails.
  LogVerify Record(const VerifySample& s);
  // The outcome of a calibration probe run; creates the pair when it is new.
  void setProbeResult(const std::string& channel, const std::string& model, Clock::time_point runStart, int passed,
                      double score, int total, const std::string& runID);
  // Every pair with its status, and the totals; copies, safe to write out later.
  verifyOverview View(bool passive, bool probeOn, int64_t probeMin);
  // Up to n recent samples, newest first; n out of range means all that are held.
  std::vector<VerifySample> RecentSamples(int64_t n);
  // Pairs whose latest sample is at most `window` old, the most recently created first.
  std::vector<activePair> activePairs(std::chrono::seconds window);

  // Writes {"keys": {...}} to `path` atomically (".tmp", then rename; 0644). An empty path
  // writes nothing and succeeds.
  common::Status save(const std::string& path);

 private:
  friend std::unique_ptr<VerifyEngine> loadVerifyState(const std::string& path, NowFunc now);

  std::string statusLocked(const verifyKey& k, Clock::time_point now) const;
  verifyKey& pairLocked(const std::string& key, const std::string& channel, const std::string& model,
                        const std::string& kind, Clock::time_point firstAt);

  NowFunc now_;
  std::mutex mu_;      // guards everything below
  std::mutex saveMu_;  // one save of the file at a time; never held by the other operations
  std::map<std::string, verifyKey> keys_;
  std::vector<std::string> order_;  // pair keys in creation order (sorted at load)
  std::vector<VerifySample> ring_;  // made at the first sample
  size_t ringNext_ = 0;
  bool ringFull_ = false;
};

// The engine with the pairs stored at `path`. An empty path, an unreadable file or one that
// is not an object with a "keys" map gives an empty engine, silently.
std::unique_ptr<VerifyEngine> loadVerifyState(const std::string& path, VerifyEngine::NowFunc now = Clock::now);

// verify_state.json beside the configuration file; empty when `cfgPath` is empty.
std::string verifyStateFilePath(const std::string& cfgPath);

json::object encode(const VerifySample& s);
json::object encode(const verifyAlert& a);
json::object encode(const verifyKey& k);
json::object encode(const verifyKeyView& v);
// Without "probe_targets": the status endpoint adds it.
json::object encode(const verifyOverview& o);

}  // namespace corvane::verify
