#include "gateway/app.h"

#include "common/fileio.h"
#include "common/log.h"

namespace corvane::gateway {

App::App(config::Config doc, std::string cfgPath, std::shared_ptr<const webui::FileTree> web)
    : cfgPath_(std::move(cfgPath)), web_(std::move(web)) {
  callsPath_ = records::callsFilePath(cfgPath_);
  calls_ = records::loadCalls(callsPath_);
  // The ring starts as the newest history records, oldest first.
  auto seed = calls_->list(int(records::kLogRingSize));
  for (auto it = seed.rbegin(); it != seed.rend(); ++it) logs_.Push(*it);
  statsPath_ = records::statsFilePath(cfgPath_);
  stats_ = records::LoadStats(statsPath_);
  start_ = std::chrono::steady_clock::now();
  cfg_.store(std::make_shared<const config::Config>(std::move(doc)));
}

std::unique_ptr<App> App::New(config::Config doc, std::string cfgPath, std::shared_ptr<const webui::FileTree> web) {
  return std::unique_ptr<App>(new App(std::move(doc), std::move(cfgPath), std::move(web)));
}

App::~App() { Close(); }

common::Status App::SaveConfig(config::Config doc) {
  config::normalize(doc);
  auto published = std::make_shared<const config::Config>(std::move(doc));
  std::lock_guard lock(saveMu_);
  cfg_.store(published);
  if (cfgPath_.empty()) return {};
  return config::SaveAtomic(cfgPath_, *published);
}

common::Status App::updateConfig(const std::function<common::Status(config::Config&)>& change) {
  std::lock_guard lock(editMu_);
  config::Config copy = *Config();
  if (auto err = change(copy)) return err;
  return SaveConfig(std::move(copy));
}

void App::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lock(stopMu_);
      stopped_ = true;
    }
    stopCv_.notify_all();
    saveStats();
    saveCalls();
  });
}

void App::saveStats() {
  if (auto err = stats_->Save(statsPath_)) common::logf("[stats] 落盘失败: %s", err->message.c_str());
}

void App::saveCalls() {
  if (auto err = calls_->save(callsPath_)) common::logf("[calls] 落盘失败: %s", err->message.c_str());
}

void App::scheduleCallsSave() {
  // Saved by Close for now; the delayed save joins with the persistence scheduler.
}

void App::recordDetail(records::LogDetail) {
  // Dropped until the detail store exists.
}

bool App::waitStop(std::chrono::milliseconds d) {
  std::unique_lock lock(stopMu_);
  return stopCv_.wait_for(lock, d, [&] { return stopped_.load(); });
}

}  // namespace corvane::gateway
