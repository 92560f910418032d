/*
 * Keeps a failure record per channel and model, where an empty model stands for the whole channel,
 * and decides from it how a call may use the channel. A call asks `use` first and later reports
 * through `failed`, `succeeded` or `released`; after a `trial` answer that report is required,
 * since until then other calls see the channel as cooling. One mutex guards the shared map.
 */
#include "gateway/channel_health.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

#include "common/strings.h"

namespace corvane::gateway {

// Only reads the state; `use` marks the trial taken.
ChannelHealth::Use ChannelHealth::useOf(State& s, Clock::time_point now) {
  if (s.until > now || s.trialTaken) return Use::cooling;
  return Use::trial;
}

ChannelHealth::Use ChannelHealth::use(const std::string& channel, const std::string& model) {
  std::lock_guard lock(mu_);
  auto now = now_();
  std::vector<State*> found;
  for (const auto& key : {Key{channel, ""}, Key{channel, model}}) {
    auto it = states_.find(key);
    if (it != states_.end()) found.push_back(&it->second);
    // Without a model both keys are the same, so one lookup is enough.
    if (model.empty()) break;
  }
  if (found.empty()) return Use::normal;
  for (auto* s : found)
    if (useOf(*s, now) == Use::cooling) return Use::cooling;
  // Reserved only after no record was cooling; otherwise a refused call would leave a trial taken
  // that it never reports on.
  for (auto* s : found) s->trialTaken = true;
  return Use::trial;
}

void ChannelHealth::failed(const std::string& channel, const std::string& model, std::string_view reason,
                           std::optional<std::chrono::seconds> retryAfter) {
  std::lock_guard lock(mu_);
  if (!model.empty()) {
    // An answer came back: the channel itself is reachable.
    states_.erase(Key{channel, ""});
  } else {
    // The failed call may have held a trial under a model's key, which is not named here, so the
    // trials of all the channel's models are freed.
    for (auto& [key, s] : states_)
      if (key.first == channel) s.trialTaken = false;
  }
  State& s = states_[Key{channel, model}];
  s.failures = std::min(s.failures + 1, 30);
  s.trialTaken = false;
  s.lastError = std::string(reason);
  std::chrono::seconds wait;
  if (retryAfter) {
    // Clamping before the addition below keeps a huge value from overflowing the time point.
    wait = std::clamp(*retryAfter, std::chrono::seconds(0), kLongestRetryAfter);
  } else {
    wait = kFirstCoolDown;
    // The third failure in a row gives 10, 20, 40 s; the sixth reaches 320 and is cut to 300.
    for (int i = 1; i < s.failures && wait < kLongestCoolDown; ++i) wait *= 2;
    wait = std::min(wait, kLongestCoolDown);
  }
  s.until = now_() + wait;
}

void ChannelHealth::succeeded(const std::string& channel, const std::string& model) {
  std::lock_guard lock(mu_);
  states_.erase(Key{channel, ""});
  states_.erase(Key{channel, model});
}

void ChannelHealth::released(const std::string& channel, const std::string& model) {
  std::lock_guard lock(mu_);
  for (const auto& key : {Key{channel, ""}, Key{channel, model}}) {
    auto it = states_.find(key);
    if (it != states_.end()) it->second.trialTaken = false;
  }
}

void ChannelHealth::clear(const std::string& channel) {
  std::lock_guard lock(mu_);
  std::erase_if(states_, [&](const auto& entry) { return entry.first.first == channel; });
}

std::vector<ChannelHealth::View> ChannelHealth::view(const std::string& channel) const {
  std::lock_guard lock(mu_);
  auto now = now_();
  std::vector<View> out;
  // The empty model sorts first, so the scan starts at the whole channel's record.
  for (auto it = states_.lower_bound(Key{channel, ""}); it != states_.end() && it->first.first == channel; ++it) {
    const State& s = it->second;
    // Rounded up, so 0.2 s left shows as 1 and not as over.
    auto left = std::chrono::ceil<std::chrono::seconds>(s.until - now).count();
    out.push_back(View{it->first.second, std::max<int64_t>(left, 0), s.lastError, s.failures});
  }
  return out;
}

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  std::string text = common::trimSpace(value);
  if (text.empty()) return std::nullopt;
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec == std::errc() && end == text.data() + text.size()) {
    if (secs < 0) return std::nullopt;
    return std::chrono::seconds(secs);
  }
  // Too many digits for the integer still ask for a wait; `failed` cuts it to its limit.
  if (ec == std::errc::result_out_of_range) return std::chrono::seconds(INT64_MAX / 2);
  time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  auto left = std::chrono::system_clock::from_time_t(at) - now;
  // A date already past gives zero.
  return std::max(std::chrono::ceil<std::chrono::seconds>(left), std::chrono::seconds(0));
}

}  // namespace corvane::gateway
