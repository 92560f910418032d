// When the stores are written: the periodic save, the delayed (debounced) saves after
// relayed calls, and the timer that runs the delayed ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace corvane::gateway {

struct PersistTimings {
  std::chrono::milliseconds autosave{60'000};    // period of the periodic save
  std::chrono::milliseconds callsDelay{3'000};   // call history, after the latest call
  std::chrono::milliseconds detailDelay{5'000};  // details, after the latest call
};

// The timings an App takes when it is made. Tests shorten them; production never changes them.
PersistTimings& persistTimings();

// A restartable one-shot timer: schedule() (re)starts the countdown, and `action` runs on
// the timer's own thread once the delay has passed without another schedule(). A schedule()
// during a run counts down again after it. The thread starts with the first schedule() and
// ends in stop() or the destructor, which drop a pending run and wait for a running one.
class Debouncer {
 public:
  Debouncer(std::chrono::milliseconds delay, std::function<void()> action);
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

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
