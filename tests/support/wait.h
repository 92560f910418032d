// Waiting in tests: for a condition that stays true once reached, never for a moment.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace corvane::testing {

// How long a test waits for something that normally takes milliseconds. Generous, so
// that a loaded machine (sanitizers, other processes) never fails a test by slowness;
// a wait that ends here is a failure, so passing tests never pay it.
inline constexpr std::chrono::milliseconds kPatience{30'000};

// Polls `cond` until it holds (true) or `timeout` passes (false).
inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace corvane::testing
