// What the relay remembers of failing channels, so that a channel that just failed costs
// one request rather than every request: after a failure that judges it, a channel is
// tried after the healthy candidates until its cool-down ends; then one call at a time
// tries it first again, and a success clears it. Kept in memory only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::gateway {

class ChannelHealth {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // The cool-down after consecutive failures without a Retry-After: 10 s, doubling, at
  // most 5 minutes; a Retry-After counts as given, at most 10 minutes.
  static constexpr std::chrono::seconds kFirstCoolDown{10};
  static constexpr std::chrono::seconds kLongestCoolDown{300};
  static constexpr std::chrono::seconds kLongestRetryAfter{600};

  explicit ChannelHealth(Now now = Clock::now) : now_(std::move(now)) {}

  // How a request may use a channel now.
  enum class Use {
    normal,   // healthy: its place in the priority order
    trial,    // its cool-down is over and this call is the one that tries it first again
    cooling,  // after the healthy candidates
  };
  // Asks for `channel` serving `model`; a `trial` answer reserves the trial for this call
  // until `succeeded`, `failed` or `released` reports on it.
  Use use(const std::string& channel, const std::string& model);

  // A failure that judges the channel: for one model (a 429 or 5xx answer, empty
  // `model` otherwise: the whole channel). `retryAfter` as the upstream gave it.
  void failed(const std::string& channel, const std::string& model, std::string_view reason,
              std::optional<std::chrono::seconds> retryAfter = std::nullopt);
  // The channel answered this model: its cool-downs for the channel and the model end.
  void succeeded(const std::string& channel, const std::string& model);
  // The call ended in a way that judges nothing (its client left, the shutdown): a trial
  // it held is free again.
  void released(const std::string& channel, const std::string& model);
  // Clears every cool-down of the channel (the console's button).
  void clear(const std::string& channel);

  struct View {
    std::string model;      // empty: the whole channel
    int64_t remainingSec = 0;  // 0: over, waiting for a call to try it again
    std::string lastError;
    int failures = 0;       // consecutive
  };
  // The channel's cool-downs, the whole channel's first.
  std::vector<View> view(const std::string& channel) const;

 private:
  struct State {
    int failures = 0;
    Clock::time_point until;
    std::string lastError;
    bool trialTaken = false;
  };
  using Key = std::pair<std::string, std::string>;  // channel, model ("" for the whole channel)

  // The state's answer for this call; takes the trial when it is free.
  Use useOf(State& s, Clock::time_point now);

  Now now_;
  mutable std::mutex mu_;
  std::map<Key, State> states_;
};

// A Retry-After value: seconds, or an HTTP date (the time left until it). Absent when it
// cannot be read.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

}  // namespace corvane::gateway
