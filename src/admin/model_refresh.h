// Automatic refresh of the channels' model lists: once after start-up and, when
// configured, every `auto_fetch_minutes` minutes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "gateway/app.h"

namespace corvane::admin {

struct RefreshCounts {
  int updated = 0;
  int failed = 0;
};

// Fetches the list of every enabled, non-catch-all channel, one after another, and adds
// the names that are new to the channel's stored list. The additions are applied to the
// document that is current when they are saved, so edits made meanwhile are kept.
// `stop` (optional) cuts the refresh short: fetches in flight are aborted and the
// channels not yet asked are skipped.
RefreshCounts RefreshModelsAuto(gateway::App& app, const std::function<bool()>& stop = {});

// The background refresh task. Destroying the handle (or `stop`) ends the task promptly
// and waits for it; it also ends on its own once the application's stop signal is given.
class AutoFetchTask {
 public:
  // `minutes` above 0: the interval between refreshes; otherwise a single refresh.
  AutoFetchTask(gateway::App& app, int64_t minutes);
  ~AutoFetchTask();
  AutoFetchTask(const AutoFetchTask&) = delete;
  AutoFetchTask& operator=(const AutoFetchTask&) = delete;

  void stop();
  // Number of refresh rounds finished so far.
  int rounds() const { return rounds_.load(); }

 private:
  void run(int64_t minutes);
  bool shouldStop() const;
  // Waits up to `d`; true when the task must end.
  bool pause(std::chrono::milliseconds d);

  gateway::App& app_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

// Reads `auto_fetch_models` and `auto_fetch_minutes` once. Off: nothing is started and the
// result is empty. On: the first refresh starts at once. The caller keeps the handle until
// shutdown.
std::unique_ptr<AutoFetchTask> StartAutoFetch(gateway::App& app);

}  // namespace corvane::admin
