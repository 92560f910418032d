#include "admin/model_refresh.h"

#include <algorithm>

#include "admin/models.h"
#include "common/log.h"
#include "common/strings.h"

namespace corvane::admin {

namespace {

using namespace std::chrono_literals;

// Names fetched for a channel, with the channel as it was when they were fetched.
struct fetchedList {
  config::Channel asked;
  std::vector<std::string> names;
};

constexpr const char* kNothingChanged = "nothing changed";

}  // namespace

RefreshCounts RefreshModelsAuto(gateway::App& app, const std::function<bool()>& stop) {
  RefreshCounts counts;
  auto snapshot = app.Config();
  std::vector<fetchedList> additions;
  for (const auto& ch : snapshot->Channels) {
    if (!ch.Enabled || ch.CatchAll) continue;
    if (stop && stop()) break;
    auto names = fetchChannelModels(app.client(), ch, stop);
    if (!names) {
      common::logf("[auto-fetch] 渠道 %s 拉取失败: %s", common::quote(ch.Name).c_str(),
                   names.error().message.c_str());
      ++counts.failed;
      continue;
    }
    if (!modelsEqual(ch.Models, mergeModels(ch.Models, names.value())))
      additions.push_back({ch, std::move(names.value())});
  }
  if (additions.empty()) return counts;

  // Merged into the document current at this moment: a channel edited while the lists
  // were being fetched keeps its edit and gains the new names.
  auto err = app.updateConfig([&](config::Config& cfg) -> common::Status {
    for (const auto& add : additions) {
      auto it = std::find_if(cfg.Channels.begin(), cfg.Channels.end(),
                             [&](const config::Channel& c) { return c.ID == add.asked.ID; });
      if (it == cfg.Channels.end()) continue;  // deleted meanwhile
      // Pointed at another upstream meanwhile: these names describe the old one.
      if (it->BaseURL != add.asked.BaseURL || it->Kind != add.asked.Kind || it->APIKey != add.asked.APIKey)
        continue;
      auto merged = mergeModels(it->Models, add.names);
      if (modelsEqual(it->Models, merged)) continue;
      it->Models = std::move(merged);
      ++counts.updated;
    }
    if (counts.updated == 0) return common::fail(kNothingChanged);
    return {};
  });
  if (err && err->message != kNothingChanged) common::logf("[auto-fetch] 配置保存失败: %s", err->message.c_str());
  return counts;
}

AutoFetchTask::AutoFetchTask(gateway::App& app, int64_t minutes) : app_(app) {
  thread_ = std::thread([this, minutes] { run(minutes); });
}

AutoFetchTask::~AutoFetchTask() { stop(); }

void AutoFetchTask::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

bool AutoFetchTask::shouldStop() const { return stop_.load() || app_.stopped(); }

bool AutoFetchTask::pause(std::chrono::milliseconds d) {
  // The application's stop signal has its own wait; our own flag is looked at between
  // short slices of it.
  auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (shouldStop()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    app_.waitStop(std::min<std::chrono::milliseconds>(left, 100ms));
  }
}

void AutoFetchTask::run(int64_t minutes) {
  // Bounded so that the deadline arithmetic cannot overflow (about two years).
  minutes = std::min<int64_t>(minutes, 1'000'000);
  std::chrono::milliseconds wait{0};
  for (;;) {
    if (pause(wait)) return;
    auto counts = RefreshModelsAuto(app_, [this] { return shouldStop(); });
    common::logf("[auto-fetch] 完成:更新 %d 个渠道,失败 %d 个", counts.updated, counts.failed);
    ++rounds_;
    if (minutes <= 0) return;
    wait = std::chrono::minutes(minutes);
  }
}

std::unique_ptr<AutoFetchTask> StartAutoFetch(gateway::App& app) {
  auto cfg = app.Config();
  if (!cfg->AutoFetchModels) return nullptr;
  return std::make_unique<AutoFetchTask>(app, cfg->AutoFetchMinutes);
}

}  // namespace corvane::admin
