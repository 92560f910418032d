/*
 * Checks that LogRing keeps the newest entries up to its size, lists them newest first and returns
 * copies, and that it and callHistory lose nothing when threads push at once. Entries carry their
 * push number in the identifier, so an expected list shows directly which pushes survived. The
 * sizes vary from zero to the default, which makes wrap-around cheap to reach.
 */
#include "records/log_ring.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "records/call_history.h"

namespace corvane::records {
namespace {

LogEntry entry(int i) {
  LogEntry e;
  e.ID = "id" + std::to_string(i);
  e.Status = 200;
  return e;
}

std::vector<std::string> ids(const std::vector<LogEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.ID);
  return out;
}

TEST(LogRing, EmptyRingHoldsNothing) {
  LogRing ring;
  EXPECT_EQ(ring.Count(), 0u);
  EXPECT_TRUE(ring.List(10).empty());
  EXPECT_TRUE(ring.List(0).empty());
}

// A ring of 4 slots shows the order before, at and after the first wrap-around.
TEST(LogRing, ListsNewestFirstAcrossWrapAround) {
  struct Case {
    int pushes;
    int n;
    size_t wantCount;
    std::vector<std::string> want;
  } cases[] = {
      {3, 0, 3, {"id3", "id2", "id1"}},
      {3, 2, 3, {"id3", "id2"}},
      {3, 10, 3, {"id3", "id2", "id1"}},
      {4, -1, 4, {"id4", "id3", "id2", "id1"}},
      {5, 0, 4, {"id5", "id4", "id3", "id2"}},
      {6, 3, 4, {"id6", "id5", "id4"}},
      {9, 0, 4, {"id9", "id8", "id7", "id6"}},
      {9, 1, 4, {"id9"}},
  };
  // A limit of zero or less means everything held, and one above the count is cut to it. With 6
  // pushes into 4 slots, id3 to id6 remain, so n=3 gives id6, id5, id4.
  for (const auto& c : cases) {
    LogRing ring(4);
    for (int i = 1; i <= c.pushes; ++i) ring.Push(entry(i));
    EXPECT_EQ(ring.Count(), c.wantCount) << c.pushes << " pushes";
    EXPECT_EQ(ids(ring.List(c.n)), c.want) << c.pushes << " pushes, n=" << c.n;
  }
}

TEST(LogRing, FullSizeRingDropsOldestAfter500) {
  LogRing ring;
  // One push more than the default size evicts exactly id1, which leaves id2 as the oldest.
  for (int i = 1; i <= 501; ++i) ring.Push(entry(i));
  EXPECT_EQ(ring.Count(), 500u);
  auto all = ring.List(0);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().ID, "id501");
  EXPECT_EQ(all.back().ID, "id2");
  EXPECT_EQ(ids(ring.List(1)), std::vector<std::string>{"id501"});
}

TEST(LogRing, ListReturnsCopies) {
  LogRing ring(2);
  ring.Push(entry(1));
  auto list = ring.List(0);
  list[0].ID = "changed";
  EXPECT_EQ(ring.List(0)[0].ID, "id1");
}

// A ring without slots must accept a push and drop it, not fail.
TEST(LogRing, ZeroSizedRingKeepsNothing) {
  LogRing ring(0);
  ring.Push(entry(1));
  EXPECT_EQ(ring.Count(), 0u);
  EXPECT_TRUE(ring.List(5).empty());
}

// Request threads push to both stores and list them at the same time.
TEST(LogRing, ConcurrentPushesToRingAndHistory) {
  constexpr int kThreads = 8, kPerThread = 150;
  // The ring has room for all 1,200 pushes, so a missing entry can only mean a lost push.
  LogRing ring(kThreads * kPerThread);
  callHistory history;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread t uses the numbers from t * 150 to t * 150 + 149, so no two threads share an
        // identifier.
        LogEntry e = entry(t * kPerThread + i);
        ring.Push(e);
        history.push(e);
        if (i % 25 == 0) {
          ring.List(10);
          history.list(10);
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(ring.Count(), size_t(kThreads * kPerThread));
  auto inRing = ids(ring.List(0));
  // The set removes duplicates: a full count together with a full set means each push was stored
  // once.
  EXPECT_EQ(std::set<std::string>(inRing.begin(), inRing.end()).size(), size_t(kThreads * kPerThread));
  // The history keeps the last 1,000 of the 1,200 pushes, each once.
  auto inHistory = ids(history.list(0));
  EXPECT_EQ(history.count(), kCallHistoryMax);
  EXPECT_EQ(std::set<std::string>(inHistory.begin(), inHistory.end()).size(), kCallHistoryMax);
}

}  // namespace
}  // namespace corvane::records
