#include "records/stats.h"

#include <algorithm>
#include <ctime>

#include "common/fileio.h"
#include "common/strings.h"
#include "common/system.h"
#include "records/read_fields.h"

namespace corvane::records {

namespace {

void countInto(std::map<std::string, StatCell>& cells, const std::string& name, Usage usage, int64_t bytes,
               bool isErr) {
  // The cell is created the first time a name is seen.
  StatCell& c = cells[name];
  c.Requests += 1;
  c.TokensIn += usage.Prompt;
  c.TokensOut += usage.Completion;
  c.Bytes += bytes;
  if (isErr) c.Errors += 1;
}

json::object encodeCells(const std::map<std::string, StatCell>& cells) {
  json::object o;
  for (const auto& [name, cell] : cells) o[name] = encode(cell);  // std::map: ascending byte order
  return o;
}

// Cells of a stored map; members that are not objects are passed over.
std::map<std::string, StatCell> decodeCells(const json::value& v) {
  std::map<std::string, StatCell> cells;
  if (!v.is_object()) return cells;
  for (const auto& kv : v.get_object()) {
    // Skipping only the bad member keeps the other names of the same map.
    if (!kv.value().is_object()) continue;
    StatCell c;
    using detail::member;
    detail::readMembers(kv.value().get_object(), {
                                                     member("requests", c.Requests),
                                                     member("errors", c.Errors),
                                                     member("tokens_in", c.TokensIn),
                                                     member("tokens_out", c.TokensOut),
                                                     member("bytes", c.Bytes),
                                                 });
    // Names are kept exactly as stored, although the keys inside a cell match in any letter case.
    cells[std::string(kv.key())] = c;
  }
  return cells;
}

std::vector<namedStat> namedList(const std::map<std::string, StatCell>& total,
                                 const std::map<std::string, StatCell>& today) {
  std::vector<namedStat> out;
  out.reserve(total.size());
  for (const auto& [name, cell] : total) {
    namedStat s{name, cell, {}};
    // A name without traffic today keeps an empty Today cell.
    if (auto it = today.find(name); it != today.end()) s.Today = it->second;
    out.push_back(std::move(s));
  }
  // The list starts in the map's name order and the sort is stable, so names with equal request
  // counts stay in that order and do not swap places between views.
  std::stable_sort(out.begin(), out.end(),
                   [](const namedStat& a, const namedStat& b) { return a.Total.Requests > b.Total.Requests; });
  return out;
}

// Keeps the first `top` entries of a busiest-first list and sums the rest.
std::optional<otherStats> foldTail(std::vector<namedStat>& list, size_t top) {
  // Nothing to fold, so no rest is reported. With 12 entries and a top of 10, the list keeps 10
  // and the rest has a count of 2.
  if (list.size() <= top) return std::nullopt;
  otherStats o;
  for (size_t i = top; i < list.size(); ++i) {
    ++o.Count;
    o.Total += list[i].Total;
    o.Today += list[i].Today;
  }
  list.resize(top);
  return o;
}

// The local dates from the cut-off to today, oldest first.
std::vector<std::string> calendarDays(common::Clock::time_point now) {
  std::vector<std::string> out;
  std::tm tm = common::localTime(common::Clock::to_time_t(now));
  tm.tm_hour = 12;  // midday: a daylight-saving change cannot shift the date
  tm.tm_min = tm.tm_sec = 0;
  // Both ends are included, which gives kStatsRetentionDays + 1 dates.
  for (int back = kStatsRetentionDays; back >= 0; --back) {
    std::tm day = tm;
    day.tm_mday -= back;
    day.tm_isdst = -1;
    // mktime carries a day of the month below 1 into an earlier month: 3 March less 5 days is day
    // -2, which becomes 26 February in a common year. The -1 above lets it work out daylight
    // saving for that date.
    std::mktime(&day);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &day);
    out.emplace_back(buf);
  }
  return out;
}

}  // namespace

StatCell& StatCell::operator+=(const StatCell& o) {
  Requests += o.Requests;
  Errors += o.Errors;
  TokensIn += o.TokensIn;
  TokensOut += o.TokensOut;
  Bytes += o.Bytes;
  return *this;
}

Stats::Stats(NowFunc now) : now_(std::move(now)) {}

void Stats::pruneLocked() {
  // The cut-off moves only with the local date (working it out reads the time zone file),
  // and the date only with the second.
  auto now = now_();
  if (auto second = std::chrono::floor<std::chrono::seconds>(now); second != checkedSecond_) {
    checkedSecond_ = second;
    if (std::string today = common::localDate(now); today != cutoffDay_) {
      cutoff_ = statsCutoff(now);
      cutoffDay_ = std::move(today);
    }
  }
  // Keys are YYYY-MM-DD, so the days before the cut-off are exactly those sorting before it.
  days_.erase(days_.begin(), days_.lower_bound(cutoff_));
}

void Stats::Record(const std::string& day, const std::string& channel, const std::string& model, Usage usage,
                   int64_t bytes, bool isErr) {
  std::lock_guard lock(mu_);
  // Inserts the day only if it is missing; an existing day keeps its cells.
  auto [it, inserted] = days_.try_emplace(day);
  dayStat& d = it->second;
  if (inserted) d.Day = day;
  if (!channel.empty()) countInto(d.ByChannel, channel, usage, bytes, isErr);
  if (!model.empty()) {
    // Model names are counted in lower case, so "Model-A" and "model-a" share one cell.
    std::string name = common::toLower(model);
    // A new name on a full day pushes out the model with the fewest requests, the first by name
    // among equals. Its counts are lost for that day, and DroppedModels grows by one for each such
    // removal, so a name that returns and is pushed out again counts twice. Names already present
    // never cause a removal.
    if (d.ByModel.size() >= kMaxModelsPerDay && !d.ByModel.count(name)) {
      auto least = std::min_element(d.ByModel.begin(), d.ByModel.end(), [](const auto& a, const auto& b) {
        return a.second.Requests < b.second.Requests;
      });
      d.ByModel.erase(least);
      ++d.DroppedModels;
    }
    countInto(d.ByModel, name, usage, bytes, isErr);
  }
  // Runs last because it may erase the very day just written, when that day lies before the
  // cut-off; the reference d must not be used after it.
  pruneLocked();
}

StatsView Stats::View(size_t top) {
  std::lock_guard lock(mu_);
  // Pruned before summing, so expired days do not enter the totals even if nothing was recorded
  // since the date changed.
  pruneLocked();
  std::string today = common::localDate(now_());

  StatsView v;
  std::map<std::string, StatCell> chTotal, chToday, modelTotal, modelToday;
  for (const auto& [key, d] : days_) {
    bool isToday = key == today;
    // The day's total counts traffic that reached a channel; model cells also hold
    // failures that never did.
    StatCell dayTotal;
    for (const auto& [name, cell] : d.ByChannel) {
      dayTotal += cell;
      chTotal[name] += cell;
      if (isToday) chToday[name] += cell;
    }
    for (const auto& [name, cell] : d.ByModel) {
      modelTotal[name] += cell;
      if (isToday) modelToday[name] += cell;
    }
    v.Days.push_back({d.Day, dayTotal.Requests, dayTotal.TokensIn, dayTotal.TokensOut, dayTotal.Errors});
    v.Total += dayTotal;
    if (isToday) v.Today += dayTotal;
    v.ModelsDropped += d.DroppedModels;
  }
  // Newest first, so the cut below drops the oldest days. The totals were summed in the loop above
  // and still cover every day held.
  std::stable_sort(v.Days.begin(), v.Days.end(), [](const dayAgg& a, const dayAgg& b) { return a.Day > b.Day; });
  if (v.Days.size() > kStatsViewDays) v.Days.resize(kStatsViewDays);
  v.ByChannel = namedList(chTotal, chToday);
  v.ByModel = namedList(modelTotal, modelToday);
  // The counts and the chart are taken before the lists are folded: foldTail shortens them, and
  // the chart needs every channel name in busiest-first order.
  v.ChannelCount = v.ByChannel.size();
  v.ModelCount = v.ByModel.size();
  v.Daily = dailyLocked(v.ByChannel);
  // A top of 0 means full lists and no rest entries.
  if (top > 0) {
    v.ChannelOthers = foldTail(v.ByChannel, top);
    v.ModelOthers = foldTail(v.ByModel, top);
  }
  return v;
}

dailyChart Stats::dailyLocked(const std::vector<namedStat>& busiest) const {
  dailyChart c;
  c.Days = calendarDays(now_());  // every day of the period, also those without traffic
  std::map<std::string, size_t> column;
  for (size_t i = 0; i < c.Days.size(); ++i) column[c.Days[i]] = i;
  std::map<std::string, size_t> row;
  for (const auto& s : busiest) {
    // The busiest channels get a series of their own; the others share the one added after the
    // loop.
    if (row.size() == kChartChannels) break;
    row[s.Name] = c.Channels.size();
    c.Channels.push_back({s.Name, false, std::vector<int64_t>(c.Days.size()), std::vector<int64_t>(c.Days.size())});
  }
  if (busiest.size() > kChartChannels)
    c.Channels.push_back({"其他", true, std::vector<int64_t>(c.Days.size()), std::vector<int64_t>(c.Days.size())});
  for (const auto& [key, d] : days_) {
    auto col = column.find(key);
    // A day outside the calendar period, such as a future date, is left out of the chart but still
    // counts in the view's totals.
    if (col == column.end()) continue;
    for (const auto& [name, cell] : d.ByChannel) {
      auto r = row.find(name);
      // A channel without a row goes to the last series. This relies on `busiest` naming every
      // channel in days_: then a row can be missing only when there are more than kChartChannels
      // names, and the last series is the shared one.
      auto& series = c.Channels[r == row.end() ? c.Channels.size() - 1 : r->second];
      series.Requests[col->second] += cell.Requests;
      series.Tokens[col->second] += cell.TokensIn + cell.TokensOut;
    }
  }
  return c;
}

common::Status Stats::Save(const std::string& path) {
  if (path.empty()) return {};
  // Held from the snapshot to the rename: two saves never share the temporary file, and
  // the later snapshot is always the one left on disk.
  std::lock_guard saving(saveMu_);
  std::string text;
  {
    // mu_ is held only while the text is built, so recording does not wait for the disk. It is
    // taken after saveMu_; taking them in the opposite order elsewhere could deadlock.
    std::lock_guard lock(mu_);
    json::object days;
    for (const auto& [key, d] : days_) {
      json::object day;
      day["day"] = d.Day;
      day["by_channel"] = encodeCells(d.ByChannel);
      day["by_model"] = encodeCells(d.ByModel);
      if (d.DroppedModels > 0) day["dropped_models"] = d.DroppedModels;
      days[key] = std::move(day);
    }
    json::object doc;
    doc["days"] = std::move(days);
    text = common::toJSON(doc, {.indent = true});
  }
  return common::writeFileAtomic(path, text, kStatsFileMode, /*makeDir=*/false);
}

std::unique_ptr<Stats> LoadStats(const std::string& path, Stats::NowFunc now) {
  // The result is never null: a missing, unreadable or malformed file gives empty statistics, and
  // counting starts afresh.
  auto s = std::make_unique<Stats>(std::move(now));
  if (path.empty()) return s;
  auto data = common::readFile(path);
  if (!data) return s;
  auto doc = common::parseJSON(data.value());
  if (!doc || !doc->is_object()) return s;
  const json::value* days = detail::findMember(doc->get_object(), "days");
  if (!days || !days->is_object()) return s;
  std::string cutoff = statsCutoff(s->now_());
  for (const auto& kv : days->get_object()) {
    std::string key(kv.key());
    // Plain text comparison is enough because YYYY-MM-DD keys sort by date; a day equal to the
    // cut-off is kept.
    if (!kv.value().is_object() || key < cutoff) continue;
    dayStat d;
    using detail::member;
    const auto& obj = kv.value().get_object();
    detail::readMembers(obj, {member("day", d.Day)});
    // The maps are looked up by hand since their keys are channel and model names, not a fixed set
    // of members. One of the wrong type becomes an empty map without losing the rest of the day.
    if (const json::value* v = detail::findMember(obj, "by_channel")) d.ByChannel = decodeCells(*v);
    if (const json::value* v = detail::findMember(obj, "by_model")) d.ByModel = decodeCells(*v);
    detail::readMembers(obj, {member("dropped_models", d.DroppedModels)});
    s->days_[key] = std::move(d);
  }
  return s;
}

std::string statsFilePath(const std::string& cfgPath) {
  // An empty path switches persistence off: Save then does nothing and LoadStats starts empty.
  if (cfgPath.empty()) return "";
  return common::joinPath(common::dirName(cfgPath), "stats.json");
}

std::string statsCutoff(common::Clock::time_point now) {
  std::tm tm = common::localTime(common::Clock::to_time_t(now));
  // Calendar arithmetic at midday, so a daylight-saving change cannot shift the date.
  tm.tm_mday -= kStatsRetentionDays;
  tm.tm_hour = 12;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  // This has to give the same date as the first entry of calendarDays, so that the oldest day kept
  // still has a column in the chart.
  std::mktime(&tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

json::object encode(const StatCell& c) {
  json::object o;
  o["requests"] = c.Requests;
  o["errors"] = c.Errors;
  o["tokens_in"] = c.TokensIn;
  o["tokens_out"] = c.TokensOut;
  o["bytes"] = c.Bytes;
  return o;
}

json::object encode(const StatsView& v) {
  auto named = [](const std::vector<namedStat>& list) {
    json::array a;
    for (const auto& s : list) {
      json::object o;
      o["name"] = s.Name;
      o["total"] = encode(s.Total);
      o["today"] = encode(s.Today);
      a.emplace_back(std::move(o));
    }
    return a;
  };
  json::object o;
  o["today"] = encode(v.Today);
  o["total"] = encode(v.Total);
  o["by_channel"] = named(v.ByChannel);
  o["by_model"] = named(v.ByModel);
  auto others = [](const otherStats& s) {
    json::object o;
    o["count"] = s.Count;
    o["total"] = encode(s.Total);
    o["today"] = encode(s.Today);
    return o;
  };
  // Present only when foldTail actually cut the list; the count members below still give the full
  // number of names.
  if (v.ChannelOthers) o["by_channel_others"] = others(*v.ChannelOthers);
  if (v.ModelOthers) o["by_model_others"] = others(*v.ModelOthers);
  o["by_channel_count"] = v.ChannelCount;
  o["by_model_count"] = v.ModelCount;
  o["models_dropped"] = v.ModelsDropped;
  json::object daily;
  json::array days, channels;
  for (const auto& d : v.Daily.Days) days.emplace_back(d);
  for (const auto& s : v.Daily.Channels) {
    json::object series;
    series["name"] = s.Name;
    // The flag tells the shared series apart from a real channel that happens to bear the same
    // name.
    if (s.Others) series["others"] = true;
    series["requests"] = json::value_from(s.Requests);
    series["tokens"] = json::value_from(s.Tokens);
    channels.emplace_back(std::move(series));
  }
  daily["days"] = std::move(days);
  daily["channels"] = std::move(channels);
  o["daily"] = std::move(daily);
  if (v.Days.empty()) {
    // Without any day the member is null, whereas the channel and model lists are written as empty
    // arrays.
    o["days"] = nullptr;
  } else {
    json::array days;
    for (const auto& d : v.Days) {
      json::object day;
      day["day"] = d.Day;
      day["requests"] = d.Requests;
      day["tokens_in"] = d.TokensIn;
      day["tokens_out"] = d.TokensOut;
      day["errors"] = d.Errors;
      days.emplace_back(std::move(day));
    }
    o["days"] = std::move(days);
  }
  return o;
}

}  // namespace corvane::records
