/*
 * Tests an in-memory history of call records capped at 1000, and the JSON file it is saved to and
 * loaded from. Records from the helpers below go in through push and come out of list newest
 * first, while the file holds them oldest first, so index 0 of a list is the last record in the
 * file. The result of save converts to true on failure, so ASSERT_FALSE around it means the write
 * succeeded. loadCalls hands back a history even for input it can't use, and the tests then expect
 * it to be empty.
 */
#include "records/call_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "records/temp_dir.h"

namespace corvane::records {
namespace {

using namespace std::chrono_literals;

// The number goes into the ID so that a test can tell from the IDs which records were dropped and
// in what order the rest came back. Ts, Model, Channel and the optional fields keep their
// defaults.
LogEntry numbered(int i) {
  LogEntry e;
  e.ID = "id" + std::to_string(i);
  e.Method = "POST";
  e.Path = "/v1/chat/completions";
  e.Status = 200;
  return e;
}

// Every field set, with a timestamp that needs all nine fractional digits.
LogEntry full() {
  LogEntry e;
  e.ID = "a1b2c3d4e5f6";
  e.Ts = common::Clock::time_point(1714527000s + 123456789ns);
  e.Method = "POST";
  e.Path = "/v1/chat/completions";
  e.Model = "gpt-4o";
  e.Channel = "main";
  e.Status = 502;
  e.DurMS = 1234;
  e.Bytes = 2048;
  e.TokensIn = 10;
  e.TokensOut = 20;
  e.Masked = 2;
  e.Err = "上游 <b> 失败";
  verify::LogVerify v;
  v.Upstream = "beta-3";
  v.PromptCPT = 3.25;
  v.Flags = {"upstream_mismatch", "suspect"};
  v.Status = "suspect";
  e.Verify = std::make_shared<const verify::LogVerify>(std::move(v));
  e.Probe = true;
  return e;
}

// Boost.JSON iterates an object in insertion order, so comparing this list checks the order of the
// keys as well as their presence.
std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

// Builds the file without going through callHistory, so it can hold more records than the cap
// would let save write. The vector's order becomes the file's order, oldest first.
std::string callsFile(const std::vector<LogEntry>& entries) {
  json::array calls;
  for (const auto& e : entries) calls.emplace_back(encode(e));
  json::object doc;
  doc["calls"] = std::move(calls);
  return common::toJSON(doc, {.indent = true});
}

// 1005 pushes overrun the cap by five, so id1 to id5 are gone and id6 is the oldest left.
TEST(CallHistory, PushKeepsTheLast1000) {
  callHistory h;
  for (int i = 1; i <= 1005; ++i) h.push(numbered(i));
  EXPECT_EQ(h.count(), 1000u);
  auto all = h.list(0);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().ID, "id1005");
  EXPECT_EQ(all.back().ID, "id6");
}

// Zero, a negative n and an n above the count all return the whole history; any other n cuts off
// the older end.
TEST(CallHistory, ListTakesNewestFirst) {
  callHistory h;
  for (int i = 1; i <= 3; ++i) h.push(numbered(i));
  struct Case {
    int n;
    std::vector<std::string> want;
  } cases[] = {
      {0, {"id3", "id2", "id1"}}, {-1, {"id3", "id2", "id1"}}, {5, {"id3", "id2", "id1"}},
      {3, {"id3", "id2", "id1"}}, {2, {"id3", "id2"}},         {1, {"id3"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& e : h.list(c.n)) got.push_back(e.ID);
    EXPECT_EQ(got, c.want) << "n=" << c.n;
  }
}

// An empty config path gives an empty history path, which loadCalls and save accept without
// touching the disk.
TEST(CallHistory, FilePathSitsBesideConfig) {
  EXPECT_EQ(callsFilePath(""), "");
  EXPECT_EQ(callsFilePath("/data/corvane/config.json"), "/data/corvane/call_history.json");
}

// The JSON form of a record: declared order, and exactly the optional keys left out.
TEST(CallHistoryFile, RecordOmitsOnlyEmptyOptionalKeys) {
  // These keys are written even when their value is empty or zero, as the "defaults" case shows.
  const std::vector<std::string> always = {"ts", "method", "path", "model", "channel", "status", "dur_ms", "bytes"};
  auto with = [&](std::vector<std::string> before, std::vector<std::string> after) {
    before.insert(before.end(), always.begin(), always.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  // Sets one of the two token counts and no ID, so the case shows that each optional key is
  // dropped on its own account.
  LogEntry someOptional;
  someOptional.TokensOut = 7;
  someOptional.Probe = true;
  LogEntry negative;
  negative.ID = "x";
  negative.Masked = -1;  // only zero counts as empty

  struct Case {
    const char* name;
    LogEntry entry;
    std::vector<std::string> want;
  } cases[] = {
      {"defaults", LogEntry{}, always},
      {"id only", numbered(1), with({"id"}, {})},
      {"some optional", someOptional, with({}, {"tokens_out", "probe"})},
      {"negative", negative, with({"id"}, {"masked"})},
      {"full", full(), with({"id"}, {"tokens_in", "tokens_out", "masked", "err", "verify", "probe"})},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(encode(c.entry)), c.want) << c.name;
}

using CallHistoryFileTest = testing::TempDirTest;

TEST_F(CallHistoryFileTest, SaveWritesIndentedOldestFirst) {
  callHistory h;
  h.push(full());
  LogEntry second;
  second.Ts = common::Clock::time_point(1714527000s);
  second.Method = "GET";
  second.Path = "/v1/models";
  second.Status = 200;
  h.push(second);
  ASSERT_FALSE(h.save(path("call_history.json")));

  // The expected time comes from the same formatter, so the next check pins its seconds and all
  // nine digits separately; otherwise a lost fraction could go unnoticed on both sides.
  std::string ts = common::rfc3339Nano(full().Ts);
  ASSERT_NE(ts.find(":00.123456789"), std::string::npos) << ts;
  std::string want = R"({
  "calls": [
    {
      "id": "a1b2c3d4e5f6",
      "ts": ")" + ts + R"(",
      "method": "POST",
      "path": "/v1/chat/completions",
      "model": "gpt-4o",
      "channel": "main",
      "status": 502,
      "dur_ms": 1234,
      "bytes": 2048,
      "tokens_in": 10,
      "tokens_out": 20,
      "masked": 2,
      "err": "上游 \u003cb\u003e 失败",
      "verify": {
        "upstream": "beta-3",
        "prompt_cpt": 3.25,
        "flags": [
          "upstream_mismatch",
          "suspect"
        ],
        "status": "suspect"
      },
      "probe": true
    },
    {
      "ts": ")" + common::rfc3339Nano(second.Ts) + R"(",
      "method": "GET",
      "path": "/v1/models",
      "model": "",
      "channel": "",
      "status": 200,
      "dur_ms": 0,
      "bytes": 0
    }
  ]
})";
  // Compares the bytes, so key order, indentation, escaping and the missing final newline are all
  // fixed here.
  EXPECT_EQ(read("call_history.json"), want);
  EXPECT_EQ(mode("call_history.json"), 0644u);
  EXPECT_FALSE(common::fileExists(path("call_history.json.tmp")));
}

TEST_F(CallHistoryFileTest, SaveThenLoadGivesTheSameRecords) {
  callHistory h;
  h.push(numbered(1));
  h.push(full());
  ASSERT_FALSE(h.save(path("call_history.json")));

  auto loaded = loadCalls(path("call_history.json"));
  auto got = loaded->list(0);
  auto want = h.list(0);
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(encode(got[i]), encode(want[i])) << i;
    EXPECT_EQ(got[i].Ts, want[i].Ts) << i;
  }
  // Verify is a shared pointer, so the contents are compared; comparing the pointers would fail
  // after a reload.
  ASSERT_TRUE(got[0].Verify);
  EXPECT_EQ(*got[0].Verify, *want[0].Verify);
}

// Of 1200 records in the file the first 200 are the oldest and get dropped, leaving id201 to
// id1200.
TEST_F(CallHistoryFileTest, LoadKeepsTheLast1000) {
  std::vector<LogEntry> entries;
  for (int i = 1; i <= 1200; ++i) entries.push_back(numbered(i));
  write("call_history.json", callsFile(entries));

  auto h = loadCalls(path("call_history.json"));
  EXPECT_EQ(h->count(), 1000u);
  auto all = h->list(0);
  EXPECT_EQ(all.front().ID, "id1200");
  EXPECT_EQ(all.back().ID, "id201");
}

// A document cut short yields nothing at all: the complete-looking record in the last case is not
// salvaged.
TEST_F(CallHistoryFileTest, UnusableFilesLoadEmpty) {
  const char* cases[] = {
      "",
      "not json",
      "[]",
      "{}",
      R"({"calls": null})",
      R"({"calls": 5})",
      R"({"calls": {"id": "x"}})",
      R"({"calls": [{"id": "x"})",  // cut short
  };
  for (const char* text : cases) {
    write("call_history.json", text);
    EXPECT_EQ(loadCalls(path("call_history.json"))->count(), 0u) << text;
  }
  EXPECT_EQ(loadCalls(path("missing.json"))->count(), 0u);
}

// Names match in any case, unknown members are ignored, and a member of the wrong type
// costs only that member.
TEST_F(CallHistoryFileTest, LoadReadsRecordsLeniently) {
  write("call_history.json", R"({"Calls": [
    {"ID": "x", "Model": "m", "status": "oops", "DUR_MS": 5, "extra": [1], "ts": "yesterday",
     "tokens_in": 1.5, "verify": 3, "probe": true, "err": null},
    null,
    7,
    {"id": "y", "ts": "2024-05-01T09:30:00.5+08:00", "status": 429, "verify": {"status": "ok", "flags": ["upstream_alias", 3], "fp": 7}}
  ]})");
  // The null and the 7 are skipped as records, leaving two of the four array elements.
  auto all = loadCalls(path("call_history.json"))->list(0);
  ASSERT_EQ(all.size(), 2u);

  const LogEntry& y = all[0];
  EXPECT_EQ(y.ID, "y");
  EXPECT_EQ(y.Status, 429);
  // 09:30:00.5 at +08:00 is 01:30:00.5 UTC, which is 1714527000.5 seconds after the Unix epoch.
  EXPECT_EQ(y.Ts, common::Clock::time_point(1714527000s + 500ms));
  ASSERT_TRUE(y.Verify);
  EXPECT_EQ(y.Verify->Status, "ok");
  // The leniency reaches into nested values: the 3 is dropped from the flags and the string beside
  // it is kept.
  EXPECT_EQ(y.Verify->Flags, std::vector<std::string>{"upstream_alias"});
  EXPECT_EQ(y.Verify->FP, "");

  const LogEntry& x = all[1];
  EXPECT_EQ(x.ID, "x");
  EXPECT_EQ(x.Model, "m");
  EXPECT_EQ(x.Status, 0);
  EXPECT_EQ(x.DurMS, 5);
  EXPECT_EQ(x.TokensIn, 0);
  EXPECT_EQ(x.Ts, common::Clock::time_point{});
  // A verify of the wrong type leaves the pointer null, not pointing at an empty result.
  EXPECT_FALSE(x.Verify);
  EXPECT_TRUE(x.Probe);
  EXPECT_EQ(x.Err, "");
}

TEST_F(CallHistoryFileTest, EmptyPathReadsAndWritesNothing) {
  auto h = loadCalls("");
  EXPECT_EQ(h->count(), 0u);
  h->push(numbered(1));
  EXPECT_FALSE(h->save(""));
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(CallHistoryFileTest, FailedSaveKeepsPreviousFileAndRecords) {
  callHistory h;
  h.push(numbered(1));
  ASSERT_FALSE(h.save(path("call_history.json")));
  std::string before = read("call_history.json");

  // A directory in the temporary file's place makes the write fail.
  ASSERT_EQ(::mkdir(path("call_history.json.tmp").c_str(), 0755), 0);
  h.push(numbered(2));
  // The error leaves both sides alone: the file still holds the one record saved earlier, and
  // memory keeps both.
  EXPECT_TRUE(h.save(path("call_history.json")));
  EXPECT_EQ(read("call_history.json"), before);
  EXPECT_EQ(h.count(), 2u);

  // A missing parent directory is an error; save does not create it.
  EXPECT_TRUE(h.save(path("no-such-dir/call_history.json")));
}

// The debounce timer, the periodic loop and shutdown may save at the same moment.
TEST_F(CallHistoryFileTest, ConcurrentSavesEachWriteACompleteFile) {
  callHistory h;
  for (int i = 0; i < 300; ++i) h.push(full());
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  // Keeps changing the history while the savers run, so save has to cope with concurrent pushes as
  // well as with other saves.
  std::thread pusher([&] {
    for (int i = 0; !stop; ++i) h.push(numbered(i));
  });
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (auto err = h.save(path("call_history.json"))) {
          ++failures;
          ADD_FAILURE() << err->message;
        }
    });
  }
  for (auto& s : savers) s.join();
  // Must come after the savers are joined, so that pushes overlap the saves, and before the pusher
  // is joined, since its loop ends only on this flag.
  stop = true;
  pusher.join();

  EXPECT_EQ(failures, 0);
  // Parsed directly first, because loadCalls would turn a damaged file into an empty history
  // without saying why.
  auto parsed = common::parseJSON(read("call_history.json"));
  ASSERT_TRUE(parsed.ok());
  EXPECT_GT(loadCalls(path("call_history.json"))->count(), 0u);
}

}  // namespace
}  // namespace corvane::records
