// When the stores are written: the periodic save, the delayed saves after relayed calls,
// and the timer that runs the delayed ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace corvane::gateway {

// A delayed save starts this long after the first change it covers, however many follow,
// so that steady traffic cannot postpone it. The half second short of the promise (call
// history and statistics on disk within 3 s of a call, details within 5 s) is left for
// the write itself.
struct PersistTimings {
  std::chrono::milliseconds autosave{60'000};    // period of the periodic save
  std::chrono::milliseconds callsDelay{2'500};   // call history and statistics
  std::chrono::milliseconds detailDelay{4'500};  // details
};

// How long the gateway must have been idle before it hands free memory back.
inline constexpr std::chrono::milliseconds kIdleMemoryDelay{1000};

// The timings an App takes when it is made. Tests shorten them; production never changes them.
PersistTimings& persistTimings();

// A one-shot timer that gathers requests: schedule() starts the countdown unless one is
// pending, and `action` runs on the timer's own thread once the delay has passed. So every
// request is served by a run that starts at most `delay` after it, however many follow. A
// schedule() during a run starts a new countdown (the run may have missed that change).
// The thread starts with the first schedule() and ends in stop() or the destructor, which
// drop a pending run and wait for a running one.
class CoalescingTimer {
 public:
  CoalescingTimer(std::chrono::milliseconds delay, std::function<void()> action);
  ~CoalescingTimer();
  CoalescingTimer(const CoalescingTimer&) = delete;
  CoalescingTimer& operator=(const CoalescingTimer&) = delete;

  void schedule();
  void stop();

 private:
  void run();

  const std::chrono::milliseconds delay_;
  const std::function<void()> action_;
  std::mutex mu_;  // guards deadline_, stop_ and thread_
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // a pending run
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace corvane::gateway
