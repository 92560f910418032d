/*
 * Checks the usage statistics: calls recorded per day, channel and model, the view summed from
 * them, and the file they are saved to and loaded from. Record feeds the per-day counts, View
 * derives totals, top lists and the daily chart, and Save with LoadStats must reproduce the same
 * view. Day totals come from the channel counts, not from the model counts, and several
 * expectations depend on that. Tests read time through a clock function, so retention can be
 * checked on fixed dates.
 */
#include "records/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "records/temp_dir.h"

namespace corvane::records {
namespace {

// The date is in local time. The -1 lets mktime work out whether daylight saving applies, and noon
// is far enough from midnight that a one-hour shift cannot change the day.
common::Clock::time_point localNoon(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return common::Clock::from_time_t(std::mktime(&tm));
}

// The arguments follow the order of the cell's fields; the numbers in the tests below read as
// requests, errors, tokens in, tokens out, bytes.
StatCell cell(int64_t requests, int64_t errors, int64_t in, int64_t out, int64_t bytes) {
  return {requests, errors, in, out, bytes};
}

std::string compact(const StatsView& v) { return common::toJSON(encode(v)); }

std::vector<std::string> names(const std::vector<namedStat>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.Name);
  return out;
}

std::vector<std::string> dayList(const StatsView& v) {
  std::vector<std::string> out;
  for (const auto& d : v.Days) out.push_back(d.Day);
  return out;
}

TEST(Stats, CutoffIs30CalendarDaysBack) {
  struct Case {
    int y, m, d;
    const char* want;
  } cases[] = {
      {2024, 5, 31, "2024-05-01"},
      {2024, 3, 1, "2024-01-31"},   // across a leap February
      {2023, 3, 1, "2023-01-30"},
      {2024, 1, 15, "2023-12-16"},  // across the year
      {2024, 10, 30, "2024-09-30"},
      {2024, 3, 31, "2024-03-01"},  // across a daylight-saving change where there is one
  };
  // The step is 30 calendar days, not one month: from 2024-03-01, 29 days reach 1 February and one
  // more gives 2024-01-31, while the shorter February of 2023 gives 01-30.
  for (const auto& c : cases) EXPECT_EQ(statsCutoff(localNoon(c.y, c.m, c.d)), c.want) << c.want;
}

TEST(Stats, FilePathSitsBesideConfig) {
  EXPECT_EQ(statsFilePath(""), "");
  EXPECT_EQ(statsFilePath("/data/corvane/config.json"), "/data/corvane/stats.json");
}

// The store's clock stands at midday on 2024-05-31 unless a test moves it.
class StatsTest : public testing::TempDirTest {
 protected:
  // Must stay declared before stats_, because members are initialised in declaration order and the
  // clock given to stats_ reads this one.
  common::Clock::time_point now_ = localNoon(2024, 5, 31);
  Stats::NowFunc clock() {
    // Reads now_ at each call, so a test that assigns now_ moves the time for stores that already
    // exist.
    return [this] { return now_; };
  }
  Stats stats_{clock()};
};

TEST_F(StatsTest, ViewWithoutTrafficIsZeroWithNullDays) {
  auto o = encode(stats_.View());
  // Copies only the keys whose exact text matters here; the others are checked one by one below.
  // Without traffic the lists are empty arrays but "days" is null, and a reader of the JSON has to
  // accept both.
  json::object known;
  for (const char* key : {"today", "total", "by_channel", "by_model", "days"}) known[key] = o.at(key);
  EXPECT_EQ(common::toJSON(known),
            R"({"today":{"requests":0,"errors":0,"tokens_in":0,"tokens_out":0,"bytes":0},)"
            R"("total":{"requests":0,"errors":0,"tokens_in":0,"tokens_out":0,"bytes":0},)"
            R"("by_channel":[],"by_model":[],"days":null})");
  EXPECT_EQ(o.at("by_channel_count"), 0);
  EXPECT_EQ(o.at("models_dropped"), 0);
  EXPECT_FALSE(o.contains("by_model_others"));
  // The chart covers today as well as the retained days before it, hence the extra one, and it has
  // its days even without traffic.
  EXPECT_EQ(o.at("daily").at("days").as_array().size(), size_t(kStatsRetentionDays + 1));
  EXPECT_TRUE(o.at("daily").at("channels").as_array().empty());
}

// A client that invents a model name per call cannot grow a day's counts without end:
// the least used name leaves for the new one, and the view says how many left.
TEST_F(StatsTest, ModelNamesPerDayAreBoundedTheLeastUsedLeaveFirst) {
  // Fills the day exactly to its limit, with two calls for each name but "rare", which gets one
  // and so is the single least used name.
  for (size_t i = 0; i < kMaxModelsPerDay; ++i) {
    std::string model = i == 7 ? "rare" : "m" + std::to_string(i);
    stats_.Record("2024-05-31", "main", model, {1, 1}, 1, false);
    if (i != 7) stats_.Record("2024-05-31", "main", model, {1, 1}, 1, false);
  }
  // This call makes room for itself by evicting "rare". It also brings the sum to twice the limit:
  // 2 * limit - 1 from the loop, plus 1.
  stats_.Record("2024-05-31", "main", "newcomer", {1, 1}, 1, false);
  StatsView v = stats_.View();
  EXPECT_EQ(v.ModelCount, kMaxModelsPerDay);
  EXPECT_EQ(v.ModelsDropped, 1);
  auto listed = names(v.ByModel);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "rare"), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "newcomer"), 1);
  // The channel's counts, and so the day's totals, keep every call.
  EXPECT_EQ(v.Total.Requests, int64_t(2 * kMaxModelsPerDay));
  // The number of dropped names is part of the file, so a restart does not reset it.
  ASSERT_FALSE(stats_.Save(path("stats.json")));
  EXPECT_EQ(LoadStats(path("stats.json"), clock())->View().ModelsDropped, 1);
}

// The console asks for the busiest entries only; the rest are summed. The daily chart
// has every day of the period, the busiest channels by name and the others as one series.
TEST_F(StatsTest, TopListsFoldTheRestAndTheChartHasEveryDay) {
  // Channel c gets c + 1 calls, with even n today and odd n yesterday: c9 has 10 calls, 5 on each
  // day. The empty model name adds no model entry.
  for (int c = 0; c < 10; ++c)
    for (int n = 0; n <= c; ++n) stats_.Record(n % 2 ? "2024-05-30" : "2024-05-31", "c" + std::to_string(c), "", {2, 3}, 1, false);
  StatsView v = stats_.View(3);
  EXPECT_EQ(names(v.ByChannel), (std::vector<std::string>{"c9", "c8", "c7"}));
  ASSERT_TRUE(v.ChannelOthers);
  EXPECT_EQ(v.ChannelOthers->Count, 7);
  // The seven channels below the top three are c0 to c6, with 1 to 7 calls.
  EXPECT_EQ(v.ChannelOthers->Total.Requests, 1 + 2 + 3 + 4 + 5 + 6 + 7);
  EXPECT_EQ(v.ChannelCount, 10u);
  EXPECT_FALSE(v.ModelOthers);  // no more models than the top

  const auto& chart = v.Daily;
  ASSERT_EQ(chart.Days.size(), size_t(kStatsRetentionDays + 1));
  EXPECT_EQ(chart.Days.front(), "2024-05-01");
  EXPECT_EQ(chart.Days.back(), "2024-05-31");
  // The chart has its own limit, independent of the 3 passed to View; the additional series
  // gathers the rest.
  ASSERT_EQ(chart.Channels.size(), kChartChannels + 1);
  EXPECT_EQ(chart.Channels[0].Name, "c9");
  EXPECT_EQ(chart.Channels[0].Requests.back(), 5);           // calls 0, 2, 4, 6, 8 today
  EXPECT_EQ(chart.Channels[0].Requests[chart.Days.size() - 2], 5);  // 1, 3, 5, 7, 9 yesterday
  // Input and output tokens are added together: 5 calls of 2 + 3 make 25.
  EXPECT_EQ(chart.Channels[0].Tokens.back(), 25);
  EXPECT_TRUE(chart.Channels.back().Others);
  // Only c0 and c1 fall outside the named series, with 1 and 2 calls over the two days.
  EXPECT_EQ(chart.Channels.back().Requests.back() + chart.Channels.back().Requests[chart.Days.size() - 2], 1 + 2);
}

TEST_F(StatsTest, RecordCountsPerChannelAndLowerCaseModel) {
  stats_.Record("2024-05-31", "main", "GPT-4o", {10, 20}, 100, false);
  // A failed call still counts as a request and adds its tokens and bytes, so "main" ends with 2
  // requests, 1 error, 11 and 22 tokens and 150 bytes.
  stats_.Record("2024-05-31", "main", "gpt-4o", {1, 2}, 50, true);  // e.g. a 404 from the channel
  stats_.Record("2024-05-31", "backup", "claude", {5, 5}, 10, false);

  StatsView v = stats_.View();
  EXPECT_EQ(v.Today, cell(3, 1, 16, 27, 160));
  EXPECT_EQ(v.Total, cell(3, 1, 16, 27, 160));
  ASSERT_EQ(names(v.ByChannel), (std::vector<std::string>{"main", "backup"}));
  EXPECT_EQ(v.ByChannel[0].Total, cell(2, 1, 11, 22, 150));
  EXPECT_EQ(v.ByChannel[0].Today, cell(2, 1, 11, 22, 150));
  ASSERT_EQ(names(v.ByModel), (std::vector<std::string>{"gpt-4o", "claude"}));
  EXPECT_EQ(v.ByModel[0].Total, cell(2, 1, 11, 22, 150));
  ASSERT_EQ(v.Days.size(), 1u);
  EXPECT_EQ(common::toJSON(encode(v).at("days")),
            R"([{"day":"2024-05-31","requests":3,"tokens_in":16,"tokens_out":27,"errors":1}])");
}

TEST_F(StatsTest, FailureWithoutChannelCountsOnlyTheModel) {
  stats_.Record("2024-05-31", "main", "gpt-4o", {10, 20}, 100, false);
  StatsView before = stats_.View();

  // With no channel to charge, the call appears in no channel, day or overall figure. The model
  // still gains one request and one error.
  stats_.Record("2024-05-31", "", "GPT-4o", {}, 0, true);
  StatsView after = stats_.View();
  EXPECT_EQ(after.Today, before.Today);
  EXPECT_EQ(after.Total, before.Total);
  EXPECT_EQ(common::toJSON(encode(after).at("days")), common::toJSON(encode(before).at("days")));
  EXPECT_EQ(common::toJSON(encode(after).at("by_channel")), common::toJSON(encode(before).at("by_channel")));
  ASSERT_EQ(after.ByModel.size(), 1u);
  EXPECT_EQ(after.ByModel[0].Total, cell(2, 1, 10, 20, 100));
}

TEST_F(StatsTest, TodayColumnsCountOnlyToday) {
  for (int i = 0; i < 5; ++i) stats_.Record("2024-05-30", "old", "m-old", {1, 1}, 1, false);
  for (int i = 0; i < 3; ++i) stats_.Record("2024-05-30", "main", "m", {1, 1}, 1, false);
  stats_.Record("2024-05-31", "main", "m", {2, 3}, 4, true);

  StatsView v = stats_.View();
  EXPECT_EQ(v.Today, cell(1, 1, 2, 3, 4));
  EXPECT_EQ(v.Total, cell(9, 1, 10, 11, 12));
  // "old" leads with 5 calls to 4 although it had none today: the order follows the whole period.
  ASSERT_EQ(names(v.ByChannel), (std::vector<std::string>{"old", "main"}));  // by total requests
  EXPECT_EQ(v.ByChannel[0].Today, StatCell{});
  EXPECT_EQ(v.ByChannel[1].Total, cell(4, 1, 5, 6, 7));
  EXPECT_EQ(v.ByChannel[1].Today, cell(1, 1, 2, 3, 4));
  ASSERT_EQ(names(v.ByModel), (std::vector<std::string>{"m-old", "m"}));
  EXPECT_EQ(v.ByModel[1].Today, cell(1, 1, 2, 3, 4));
  EXPECT_EQ(dayList(v), (std::vector<std::string>{"2024-05-31", "2024-05-30"}));
  EXPECT_EQ(v.Days[1].Requests, 8);
}

TEST_F(StatsTest, KeepsTodayAndThe30DaysBefore) {
  // Days are judged against the cutoff for the clock's date, 2024-05-01, which is itself still
  // kept.
  stats_.Record("2024-05-01", "main", "m", {}, 0, false);  // 30 days back: kept
  stats_.Record("2024-04-30", "main", "m", {}, 0, false);  // 31 days back: dropped at once
  EXPECT_EQ(dayList(stats_.View()), std::vector<std::string>{"2024-05-01"});

  // One day later the cutoff is 2024-05-02. The view must leave out the expired day by itself, as
  // no new call arrives to trigger a clean-up.
  now_ = localNoon(2024, 6, 1);
  StatsView v = stats_.View();
  EXPECT_TRUE(v.Days.empty());
  EXPECT_EQ(v.Total, StatCell{});
  EXPECT_TRUE(v.ByModel.empty());
}

TEST_F(StatsTest, ViewListsThe14NewestDays) {
  for (int d = 12; d <= 31; ++d) {
    char day[16];
    std::snprintf(day, sizeof day, "2024-05-%02d", d);
    stats_.Record(day, "main", "m", {}, 0, false);
  }
  auto days = dayList(stats_.View());
  // Twenty days are recorded, 12 to 31 May; the newest 14 run from the 31st back to the 18th.
  ASSERT_EQ(days.size(), 14u);
  EXPECT_EQ(days.front(), "2024-05-31");
  EXPECT_EQ(days.back(), "2024-05-18");
  EXPECT_EQ(stats_.View().Total.Requests, 20);  // the total still spans every retained day
}

TEST_F(StatsTest, SaveWritesMapsInByteOrder) {
  // The calls arrive out of order on purpose: the later day comes first and "b" before "a", so the
  // sorted file cannot be a result of insertion order.
  stats_.Record("2024-05-31", "b", "Zeta", {1, 2}, 3, false);
  stats_.Record("2024-05-30", "B", "", {}, 0, true);
  stats_.Record("2024-05-31", "a", "", {}, 7, false);
  // Save returns an error or nothing, so a false result means success.
  ASSERT_FALSE(stats_.Save(path("stats.json")));

  EXPECT_EQ(read("stats.json"), R"({
  "days": {
    "2024-05-30": {
      "day": "2024-05-30",
      "by_channel": {
        "B": {
          "requests": 1,
          "errors": 1,
          "tokens_in": 0,
          "tokens_out": 0,
          "bytes": 0
        }
      },
      "by_model": {}
    },
    "2024-05-31": {
      "day": "2024-05-31",
      "by_channel": {
        "a": {
          "requests": 1,
          "errors": 0,
          "tokens_in": 0,
          "tokens_out": 0,
          "bytes": 7
        },
        "b": {
          "requests": 1,
          "errors": 0,
          "tokens_in": 1,
          "tokens_out": 2,
          "bytes": 3
        }
      },
      "by_model": {
        "zeta": {
          "requests": 1,
          "errors": 0,
          "tokens_in": 1,
          "tokens_out": 2,
          "bytes": 3
        }
      }
    }
  }
})");
  EXPECT_EQ(mode("stats.json"), 0644u);

  auto loaded = LoadStats(path("stats.json"), clock());
  EXPECT_EQ(compact(loaded->View()), compact(stats_.View()));
}

TEST_F(StatsTest, LoadSkipsNullAndExpiredDaysAndKeepsStoredDayField) {
  // Expiry goes by the map key, not by the stored "day": the entry under 2024-05-01 stays although
  // its field names an earlier date. Days that are null or a number are dropped, as is a null
  // model, while a count of the wrong type becomes 0.
  write("stats.json", R"({"Days": {
    "2024-04-30": {"day": "2024-04-30", "by_channel": {"old": {"requests": 9}}},
    "2024-05-10": null,
    "2024-05-11": 5,
    "2024-05-01": {"day": "2024-04-15", "by_channel": {"main": {"requests": 2, "errors": "x", "bytes": 8}}},
    "2024-05-31": {"by_model": {"m": {"Requests": 1, "tokens_in": 3}, "bad": null}}
  }})");
  auto s = LoadStats(path("stats.json"), clock());
  ASSERT_FALSE(s->Save(path("out.json")));
  // Missing maps come back empty; the stored "day" stays as it was, even when it differs.
  auto out = common::parseJSON(read("out.json"));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(common::toJSON(out.value()),
            R"({"days":{"2024-05-01":{"day":"2024-04-15","by_channel":{"main":{"requests":2,"errors":0,)"
            R"("tokens_in":0,"tokens_out":0,"bytes":8}},"by_model":{}},"2024-05-31":{"day":"","by_channel":{},)"
            R"("by_model":{"m":{"requests":1,"errors":0,"tokens_in":3,"tokens_out":0,"bytes":0}}}}})");

  StatsView v = s->View();
  // The view shows and sorts by the stored field, newest first, so the entry with an empty day
  // comes last although its key is the later one.
  EXPECT_EQ(dayList(v), (std::vector<std::string>{"2024-04-15", ""}));
  // The second day has only model counts, so it adds nothing to the total.
  EXPECT_EQ(v.Total, cell(2, 0, 0, 0, 8));
}

TEST_F(StatsTest, UnusableFilesLoadEmpty) {
  // Covers an empty file, text that is not JSON, wrong types at both levels and a document cut off
  // before its last brace. Each must give a usable empty store.
  const char* cases[] = {"", "garbage", "[1]", "{}", R"({"days": null})", R"({"days": []})",
                         R"({"days": {"2024-05-31": {}})"};
  for (const char* text : cases) {
    write("stats.json", text);
    StatsView v = LoadStats(path("stats.json"), clock())->View();
    EXPECT_EQ(v.Total, StatCell{}) << text;
    EXPECT_TRUE(v.ByChannel.empty() && v.ByModel.empty()) << text;
  }
  EXPECT_TRUE(LoadStats(path("missing.json"), clock())->View().Days.empty());
}

TEST_F(StatsTest, EmptyPathReadsAndWritesNothing) {
  auto s = LoadStats("", clock());
  s->Record("2024-05-31", "main", "m", {}, 0, false);
  // An empty path turns persistence off; saving then succeeds without creating a file.
  EXPECT_FALSE(s->Save(""));
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(StatsTest, ConcurrentRecordsAreAllCounted) {
  constexpr int kThreads = 8, kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Threads share two channels and one model, so they update the same cells and a lost
        // update would show in the sums.
        stats_.Record("2024-05-31", "ch" + std::to_string(t % 2), "m", {1, 2}, 3, i % 10 == 0);
        if (i % 50 == 0) stats_.View();
      }
      // Two threads save to the same path while others may still be recording, so neither save may
      // fail or disturb the counts.
      if (t < 2) {
        EXPECT_FALSE(stats_.Save(path("stats.json")));
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads of 200 calls make 1,600 requests. Every tenth call fails, 20 per thread, which gives
  // 160 errors; tokens and bytes are 1, 2 and 3 per call.
  EXPECT_EQ(stats_.View().Total, cell(1600, 160, 1600, 3200, 4800));
}

}  // namespace
}  // namespace corvane::records
