// The passive verification engine: watches every channel-and-model pair for signs that the
// upstream serves another model than the one named (the reported model name, fingerprints,
// reasoning output that comes and goes, prompt and answer characters per billed token,
// timing, one prompt billed with different counts), raises alerts, and derives each pair's
// status: "collecting", "ok" or "suspect". Each trait has a reference learned from the
// pair's first samples (and later from samples judged normal) that outliers cannot move,
// and a sequential change test of the recent samples against it. Calibration probe results
// feed the same status. Kept in verify_state.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

  // The traits added to the long-standing ones (listed after them).
  int64_t PromptCJK = 0;       // CJK characters among PromptChars
  int64_t PromptMsgs = 0;      // messages of the request
  bool PromptTools = false;    // the request defines tools (billed, not counted as characters)
  bool PromptMedia = false;    // the request carries images, files or audio (the same)
  int64_t CacheTok = 0;        // prompt tokens billed apart as cache writes and reads
  int64_t AnswerChars = 0;     // answer text however the API carries it (capped)
  int64_t AnswerCJK = 0;       // CJK characters among them
  int64_t ReasoningChars = 0;  // visible reasoning text
  int64_t ReasoningCJK = 0;    // CJK characters among them
  int64_t ReasoningTok = 0;    // reasoning tokens billed
  bool ReasoningSeen = false;  // reasoning text, a reasoning item or reasoning tokens
  int64_t TTFTMS = 0;          // arrival to the first answer or reasoning text; 0: not measured
  double DecodeTPS = 0;        // completion tokens per second after the first; 0: not measured

  std::string BaseURL;  // of the channel that served it; not listed
};

struct verifyAlert {
  Clock::time_point Ts;  // "ts"
  std::string Msg;       // "msg"
};

// The reference of one numeric trait in one kind of text, on the natural log of its values.
struct traitRef {
  int64_t N = 0;             // samples learned
  double Center = 0;         // median of the first values, then a slowly following estimate
  double Scale = 0;          // robust spread, never below the trait's floor
  std::vector<double> Seed;  // the first values learned, while there are few
};

// A numeric trait: references per kind of text ("latin", "cjk", "mixed"; timing has one,
// "") and a two-sided CUSUM of the samples' deviations from them. A run is the stretch of
// samples over which one side's sum stayed above zero.
struct numericTrait {
  std::map<std::string, traitRef> Refs;
  double Up = 0, Down = 0;                 // the one-sided sums, in units of the reference's spread
  Clock::time_point UpStart, DownStart;    // first sample of each side's current run
  double UpShift = 0, DownShift = 0;       // sum of log deviations over that run
  int64_t UpN = 0, DownN = 0;              // its samples
  int Dir = 0;                             // the side that crossed: +1 up, -1 down, 0 no change
};

// Reasoning output seen, or not, sample by sample.
struct reasoningTrait {
  int64_t RefYes = 0, RefNo = 0;  // learned samples with and without reasoning
  uint32_t Recent = 0;            // the last samples, newest in bit 0 (1: reasoning seen)
  int RecentN = 0;
  bool Changed = false;
  Clock::time_point Since;
};

// Fingerprints the pair is known to show, and how many recent samples show another.
struct fingerprintTrait {
  std::vector<std::string> Known;
  int64_t RefN = 0;                // fingerprinted samples learned
  uint32_t Recent = 0;             // the last fingerprinted samples (1: unknown fingerprint)
  int RecentN = 0;
  std::map<std::string, int64_t> Fresh;  // unknown fingerprint -> fingerprinted samples since first seen
  bool Changed = false;
  int64_t ChangedN = 0;            // fingerprinted samples since the change
  Clock::time_point Since;
};

// One recent sample of a pair as its chart shows it; NaN where a trait was not measured,
// and a deviation (relative to the reference) only where the reference was ready.
struct seriesPoint {
  Clock::time_point Ts;
  float PromptDensity, PromptDev, AnswerDensity, AnswerDev, FirstTokenMS, FirstTokenDev, DecodeSpeed, DecodeDev;
  int8_t Reasoning = 0;         // reasoning seen
  int8_t FingerprintKnown = -1;  // -1: no fingerprint, 0: unknown to the reference, 1: known
};

// A trait that changed, as the status view lists it.
struct traitEvidence {
  // "prompt_density", "answer_density", "density" (both at once), "reasoning", "fingerprint",
  // "first_token", "decode_speed"
  std::string Trait;
  double Weight = 0;  // its part of the pair's evidence score
  double Ref = 0;     // the reference: characters per token, ms, tokens/s, share of samples with reasoning, known fingerprints
  double Now = 0;     // the same over the changed samples (fingerprint: share of recent samples with an unknown one)
  double Change = 0;  // relative change (Now / Ref − 1); reasoning: the difference of the shares
  Clock::time_point Since;
  int64_t Samples = 0;  // samples since the change began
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

  // Added members (a file without them loads as a pair that learns from its next samples).
  int64_t cptN = 0;                       // "cpt_n": samples in the running mean
  std::string BaseURL;                    // "base_url": of the channel; a new one relearns the pair
  std::string ModelSent;                  // "model_sent": the model as a client last spelled it
  Clock::time_point LearnedFrom;          // "learned_from": when the references were last cleared
  Clock::time_point ResetAt;              // "verdict_reset_at": what came before does not count
  int64_t MismatchAtReset = 0;            // "mismatch_at_reset": Mismatch at that moment
  bool EvidenceAlerted = false;           // "evidence_alerted": the current evidence raised its alert
  numericTrait PromptDensity, AnswerDensity, FirstToken, DecodeSpeed;  // "traits"
  numericTrait Density;  // both densities in one test (no references of its own)
  reasoningTrait ReasoningT;
  fingerprintTrait FingerprintT;

  // In memory only.
  std::unordered_map<uint64_t, int64_t> dupPrompt;  // request hash -> first prompt-token count
  std::vector<seriesPoint> series;  // the recent samples, a ring of kSeriesMax
  size_t seriesNext = 0;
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
  double Score = 0;                     // "score": weighted traits that changed; 2 or more is suspect
  bool Learning = false;                // "learning": no density reference is ready yet
  std::vector<traitEvidence> Evidence;  // "evidence": the traits that changed
  Clock::time_point ResetAt;            // "verdict_reset_at", left out when never
  Clock::time_point LearnedFrom;        // "learned_from", left out when never
  std::string ProbeRunID;               // "probe_run_id", left out when empty: the latest scored run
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
  int64_t PairsDropped = 0;               // pairs dropped to keep within kMaxPairs
};

// A pair that carries traffic.
struct activePair {
  std::string Channel;
  std::string Model;  // lower case
  bool operator==(const activePair&) const = default;
};

// A pair the automatic prober may probe.
struct probePair {
  std::string Channel;
  std::string Model;      // lower case
  std::string ModelSent;  // as a client last spelled it; empty for pairs loaded from an older file
  Clock::time_point LastAt;
};

inline constexpr size_t kSeriesMax = 64;
// Pairs kept at most: a new pair beyond it drops the least recently used one.
inline constexpr size_t kMaxPairs = 5000;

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
  // The same, with the model as the clients spell it and the time of the latest sample.
  std::vector<probePair> probePairs(std::chrono::seconds window);

  // Forgets the pair's references (they are learned again from its next samples) and
  // resets its verdict. False when there is no such pair.
  bool relearn(const std::string& key);
  // Clears the pair's verdict: earlier alerts, mismatches and probe scores no longer count
  // and the change tests start afresh against the references it keeps.
  bool resetVerdict(const std::string& key);
  // One pair as the status view shows it.
  std::optional<verifyKeyView> pairView(const std::string& key);
  // Up to n recent samples of the pair, oldest first; nothing when there is no such pair.
  std::optional<std::vector<seriesPoint>> series(const std::string& key, size_t n);

  // Writes {"keys": {...}} to `path` atomically (".tmp", then rename; 0644). An empty path
  // writes nothing and succeeds.
  common::Status save(const std::string& path);

 private:
  friend std::unique_ptr<VerifyEngine> loadVerifyState(const std::string& path, NowFunc now);

  std::string statusLocked(const verifyKey& k, Clock::time_point now) const;
  verifyKeyView viewLocked(const std::string& key, const verifyKey& k, Clock::time_point now) const;
  verifyKey& pairLocked(const std::string& key, const std::string& channel, const std::string& model,
                        const std::string& kind, Clock::time_point firstAt);
  // Drops least recently used pairs until at most `keep` remain.
  void dropPairsLocked(size_t keep);

  NowFunc now_;
  std::mutex mu_;      // guards everything below
  std::mutex saveMu_;  // one save of the file at a time; never held by the other operations
  std::map<std::string, verifyKey> keys_;
  std::vector<std::string> order_;  // pair keys in creation order (sorted at load)
  std::vector<VerifySample> ring_;  // made at the first sample
  size_t ringNext_ = 0;
  bool ringFull_ = false;
  int64_t pairsDropped_ = 0;  // "pairs_dropped" of the file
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
json::object encode(const traitEvidence& e);
json::object encode(const seriesPoint& p);
// Without "probe_targets": the status endpoint adds it.
json::object encode(const verifyOverview& o);

}  // namespace corvane::verify
