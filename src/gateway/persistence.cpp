// Persistence scheduling: which store is written when, and the logging of failed saves.
#include "common/log.h"
#include "gateway/app.h"

namespace corvane::gateway {

PersistTimings& persistTimings() {
  static PersistTimings timings;
  return timings;
}

// ---- CoalescingTimer ----

CoalescingTimer::CoalescingTimer(std::chrono::milliseconds delay, std::function<void()> action)
    : delay_(delay), action_(std::move(action)) {}

CoalescingTimer::~CoalescingTimer() { stop(); }

void CoalescingTimer::schedule() {
  std::lock_guard lock(mu_);
  // A pending run covers this request too; the burst costs no thread switches.
  if (stop_ || deadline_) return;
  deadline_ = std::chrono::steady_clock::now() + delay_;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  cv_.notify_all();
}

void CoalescingTimer::stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    deadline_.reset();
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

void CoalescingTimer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || deadline_; });
    if (stop_) return;
    if (auto due = *deadline_; std::chrono::steady_clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;  // woken early (spuriously or by stop): check again
    }
    deadline_.reset();
    lock.unlock();
    action_();
    lock.lock();
  }
}

// ---- App: the detail store ----

std::shared_ptr<records::detailStore> App::details() {
  std::lock_guard lock(detailMu_);
  return details_;
}

std::optional<records::LogDetail> App::getDetail(const std::string& id) {
  auto store = details();
  if (!store) return std::nullopt;
  return store->get(id);
}

void App::recordDetail(records::LogDetail detail) {
  bool persistent = false;
  {
    // Put under detailMu_, so that a detail never lands in a store that a settings change
    // has already copied and is about to replace.
    std::lock_guard lock(detailMu_);
    if (!details_) return;
    persistent = !details_->path().empty();
    details_->put(std::move(detail));
  }
  // A store that a settings change puts in place later is saved by that change, with
  // this detail in it.
  if (persistent) detailTimer_.schedule();
}

void App::applyDetailConfig(const config::Config& cfg) {
  std::lock_guard applying(applyDetailMu_);
  auto current = details();
  if (!current) return;
  std::string path;
  int64_t keep = 0;
  if (cfg.LogDetailPersist) {
    path = records::detailsFilePath(cfgPath_);
    keep = cfg.LogDetailKeep;
  }
  if (path == current->path() && keep == current->keep()) return;
  // Turning persistence off: the file gets everything up to now one last time.
  if (path.empty()) saveDetails();

  auto next = std::make_shared<records::detailStore>(path, keep);
  next->load();
  {
    std::lock_guard lock(detailMu_);
    // Details recorded since `current` was taken are in it as well: puts wait for detailMu_.
    for (auto& d : details_->snapshot()) next->put(std::move(d));
    details_ = next;
  }
  if (!path.empty())
    if (auto err = next->save()) common::logf("[detail] 详情落盘失败: %s", err->message.c_str());
}

// ---- App: the saves and when they run ----

void App::saveStats() {
  if (statsPath_.empty()) return;
  if (auto err = stats_->Save(statsPath_)) common::logf("[stats] 落盘失败: %s", err->message.c_str());
}

void App::saveCalls() {
  if (callsPath_.empty()) return;
  if (auto err = calls_->save(callsPath_)) common::logf("[calls] 落盘失败: %s", err->message.c_str());
}

void App::saveVerify() {
  if (verifyPath_.empty()) return;
  if (auto err = verify_->save(verifyPath_)) common::logf("[verify] 状态落盘失败: %s", err->message.c_str());
  if (auto err = probes_->save()) common::logf("[verify] 探针历史落盘失败: %s", err->message.c_str());
}

void App::saveDetails() {
  auto store = details();
  if (!store) return;
  if (auto err = store->save()) common::logf("[detail] 详情落盘失败: %s", err->message.c_str());
}

void App::scheduleCallsSave() {
  if (callsPath_.empty() || !calls_) return;
  callsTimer_.schedule();
}

void App::releaseMemoryWhenIdle() {
  if (inFlight_.load() == 0) memoryTimer_.schedule();
}

void App::autosaveLoop(std::chrono::milliseconds period) {
  while (!waitStop(period)) {
    saveStats();
    saveCalls();
    saveVerify();
    saveDetails();
  }
}

}  // namespace corvane::gateway
