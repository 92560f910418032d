// Cost of one details save with a full file of big details, as a coding agent's traffic
// leaves it. A measurement, not part of the suite's run: start it with
//   build/tests/corvane_tests --gtest_also_run_disabled_tests --gtest_filter='DetailSaveTiming*'
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"
#include "records/detail_store.h"
#include "records/temp_dir.h"

namespace corvane::records {
namespace {

// Chat-request-like text: words, quoted JSON, newlines and some non-ASCII, as an agent sends.
std::string agentText(std::mt19937& rng, size_t size) {
  static const char* kPieces[] = {"{\"role\": \"user\", \"content\": \"", "function ", "return x;\n",
                                  "\\n", "const ", "// 注释 ", "if (a < b && c > d) ", "\"}, ",
                                  "the quick brown fox ", "\t", "résumé "};
  std::string s;
  s.reserve(size + 64);
  while (s.size() < size) s += kPieces[rng() % std::size(kPieces)];
  s.resize(size);
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  return s;
}

LogDetail bigDetail(std::mt19937& rng, int i) {
  LogDetail d;
  d.ID = "call-" + std::to_string(i);
  d.Ts = common::Clock::now();
  d.Method = "POST";
  d.Path = "/v1/chat/completions";
  d.Model = "agent-model";
  d.Channel = "main";
  d.Status = 200;
  d.DurMS = 1234;
  d.Bytes = 604000;
  d.TokensIn = 150000;
  d.TokensOut = 2000;
  d.RequestText = agentText(rng, 64 * 1024 + rng() % (64 * 1024));     // up to 128 KB kept
  d.ResponseText = agentText(rng, 128 * 1024 + rng() % (128 * 1024));  // up to 256 KB kept
  d.ReqSize = 604000;
  d.RespSize = int64_t(d.ResponseText.size());
  d.ReqTruncated = true;
  return d;
}

double seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

class DetailSaveTiming : public testing::TempDirTest {};

TEST_F(DetailSaveTiming, DISABLED_OneNewDetailIntoAFullFile) {
  std::mt19937 rng(7);
  const int64_t keep = 100;
  const std::string file = path("details.json");
  {
    detailStore first(file, keep);
    for (int i = 0; i < keep; ++i) first.put(bigDetail(rng, i));
    ASSERT_FALSE(first.save());
  }
  // As at start-up: a new store loads the file, then each call adds one detail and saves.
  detailStore s(file, keep);
  s.load();
  std::vector<double> wall, cpu;
  for (int i = 0; i < 8; ++i) {
    s.put(bigDetail(rng, int(keep) + i));
    double w0 = seconds(CLOCK_MONOTONIC), c0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
    ASSERT_FALSE(s.save());
    wall.push_back(seconds(CLOCK_MONOTONIC) - w0);
    cpu.push_back(seconds(CLOCK_PROCESS_CPUTIME_ID) - c0);
  }
  auto doc = common::parseJSON(read("details.json"));
  ASSERT_TRUE(doc.ok());
  const auto& items = doc->at("items").as_array();
  ASSERT_EQ(items.size(), size_t(keep));
  EXPECT_EQ(items.back().at("id").as_string(), "call-" + std::to_string(keep + 7));
  EXPECT_EQ(items.front().at("id").as_string(), "call-8");

  std::printf("file: %.1f MB, %lld items\n", double(read("details.json").size()) / 1e6, (long long)keep);
  std::printf("first save after load: %.1f ms wall, %.1f ms CPU\n", wall[0] * 1e3, cpu[0] * 1e3);
  std::vector<double> w(wall.begin() + 1, wall.end()), c(cpu.begin() + 1, cpu.end());
  std::sort(w.begin(), w.end());
  std::sort(c.begin(), c.end());
  std::printf("later saves (median of %zu): %.1f ms wall, %.1f ms CPU (min %.1f / max %.1f ms CPU)\n", c.size(),
              w[w.size() / 2] * 1e3, c[c.size() / 2] * 1e3, c.front() * 1e3, c.back() * 1e3);
}

}  // namespace
}  // namespace corvane::records
