// Usage statistics: requests, errors, tokens and bytes per local day, by channel and by
// model, for today and the 30 days before it; stored in stats.json.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "records/usage.h"

namespace corvane::records {

namespace json = common::json;

inline constexpr int kStatsRetentionDays = 30;  // days kept before today
inline constexpr size_t kStatsViewDays = 14;    // days listed by the view
// Model names counted per day: a client that invents a name per call cannot grow the
// file without end; past this, the day's least used model leaves to make room.
inline constexpr size_t kMaxModelsPerDay = 2000;
inline constexpr size_t kChartChannels = 8;  // channels drawn by name in the daily chart
inline constexpr unsigned kStatsFileMode = 0644;

struct StatCell {
  int64_t Requests = 0;   // "requests"
  int64_t Errors = 0;     // "errors"
  int64_t TokensIn = 0;   // "tokens_in"
  int64_t TokensOut = 0;  // "tokens_out"
  int64_t Bytes = 0;      // "bytes"

  StatCell& operator+=(const StatCell& o);
  bool operator==(const StatCell&) const = default;
};

// One day's counters.
struct dayStat {
  std::string Day;                              // "day", YYYY-MM-DD
  std::map<std::string, StatCell> ByChannel;    // "by_channel": channel name -> counters
  std::map<std::string, StatCell> ByModel;      // "by_model": lower-case model -> counters
  int64_t DroppedModels = 0;                    // "dropped_models": left to make room
};

// A channel's or model's counters in the view.
struct namedStat {
  std::string Name;  // "name"
  StatCell Total;    // "total", over the retained days
  StatCell Today;    // "today", zeros without traffic today
};

// One day's totals in the view (no byte count).
struct dayAgg {
  std::string Day;        // "day"
  int64_t Requests = 0;   // "requests"
  int64_t TokensIn = 0;   // "tokens_in"
  int64_t TokensOut = 0;  // "tokens_out"
  int64_t Errors = 0;     // "errors"
};

// What a view's top list leaves out, summed.
struct otherStats {
  int64_t Count = 0;  // "count": entries folded in
  StatCell Total;     // "total"
  StatCell Today;     // "today"
};

// Requests and tokens per day and channel, for a chart: the busiest channels by name, the
// rest as one series.
struct dailyChart {
  std::vector<std::string> Days;  // "days": oldest first, the retained days and today
  struct Series {
    std::string Name;               // "name"
    bool Others = false;            // "others": the channels not drawn by name
    std::vector<int64_t> Requests;  // "requests", one per day
    std::vector<int64_t> Tokens;    // "tokens": input and output, one per day
  };
  std::vector<Series> Channels;  // "channels", busiest first
};

struct StatsView {
  StatCell Today;                    // "today": traffic that reached a channel today
  StatCell Total;                    // "total": the same over the retained days
  std::vector<namedStat> ByChannel;  // "by_channel", most requests first
  std::vector<namedStat> ByModel;    // "by_model", most requests first
  std::vector<dayAgg> Days;          // "days": newest first, at most kStatsViewDays
  // With a top count: what the two lists leave out, and how long they were.
  std::optional<otherStats> ChannelOthers, ModelOthers;  // "by_channel_others", "by_model_others"
  size_t ChannelCount = 0, ModelCount = 0;                // "by_channel_count", "by_model_count"
  int64_t ModelsDropped = 0;  // "models_dropped": model counts that left to make room
  dailyChart Daily;           // "daily"
};

class Stats {
 public:
  using NowFunc = std::function<common::Clock::time_point()>;

  // `now` supplies the current moment for retention and for "today".
  explicit Stats(NowFunc now = common::Clock::now);
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // Counts one call on `day` (YYYY-MM-DD) for the channel and for the lower-cased model,
  // each when not empty, then drops the days past retention. Never saves.
  void Record(const std::string& day, const std::string& channel, const std::string& model, Usage usage,
              int64_t bytes, bool isErr);
  // Today, total, per-channel and per-model lists and the newest days, as copies. With
  // `top` above 0 each list keeps its busiest `top` entries and sums the rest.
  StatsView View(size_t top = 0);
  // Writes {"days": {...}} to `path` atomically (".tmp", then rename; 0644). An empty path
  // writes nothing and succeeds.
  common::Status Save(const std::string& path);

 private:
  friend std::unique_ptr<Stats> LoadStats(const std::string& path, NowFunc now);

  void pruneLocked();
  dailyChart dailyLocked(const std::vector<namedStat>& busiest) const;

  NowFunc now_;
  std::mutex mu_;      // guards days_ and the cut-off
  std::mutex saveMu_;  // one save of the file at a time; never held by Record or View
  std::map<std::string, dayStat> days_;
  std::string cutoffDay_;  // the local date for which cutoff_ was worked out
  std::string cutoff_;     // the first day kept
  // The second in which the local date was last looked at; none before the first look.
  std::optional<std::chrono::time_point<common::Clock, std::chrono::seconds>> checkedSecond_;
};

// The statistics stored at `path`, without the days past retention. An empty path, an
// unreadable file or one that is not an object with a "days" map gives empty statistics,
// silently.
std::unique_ptr<Stats> LoadStats(const std::string& path, Stats::NowFunc now = common::Clock::now);

// stats.json beside the configuration file; empty when `cfgPath` is empty.
std::string statsFilePath(const std::string& cfgPath);

// The oldest day kept at the moment `now`: its local date moved back by 30 calendar days.
std::string statsCutoff(common::Clock::time_point now);

json::object encode(const StatCell& c);
// The view's JSON form; "days" is null when there is no day at all.
json::object encode(const StatsView& v);

}  // namespace corvane::records
