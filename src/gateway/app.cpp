/*
 * Builds the application, publishes configuration changes and winds everything down. The
 * constructor loads the stores and only then starts the autosave and probe threads; timers add
 * delayed saves between the periodic ones. A published document is never edited: a change builds a
 * new one and swaps the pointer, so readers keep the one they hold. Close() ends both threads
 * before it makes the final saves.
 */
#include "gateway/app.h"

#include "common/fileio.h"
#include "common/log.h"
#include "common/system.h"
#include "gateway/probing.h"

namespace corvane::gateway {

// Members are built in the order the header declares them, not in the order of this list:
// ownLoops_ before the reference loops_ that may point at it, and loops_ before client_.
App::App(config::Config doc, std::string cfgPath, std::shared_ptr<const webui::FileTree> web, EventLoops* loops)
    : cfgPath_(std::move(cfgPath)),
      web_(std::move(web)),
      ownLoops_(loops ? nullptr : std::make_unique<EventLoops>()),
      loops_(loops ? *loops : *ownLoops_),
      // The history first: every call in it was counted before it was pushed, so the
      // statistics written after it never miss a call that the history holds.
      callsTimer_(persistTimings().callsDelay,
                  [this] {
                    saveCalls();
                    saveStats();
                  }),
      detailTimer_(persistTimings().detailDelay,
                   [this] {
                     saveDetails();
                     releaseMemoryWhenIdle();  // a save builds the file's whole text
                   }),
      memoryTimer_(kIdleMemoryDelay, [this] {
        // Tested when the timer fires, since a new call may have begun during the delay.
        if (inFlight_.load() == 0) common::releaseFreeMemory();
      }) {
  loops_.start();
  callsPath_ = records::callsFilePath(cfgPath_);
  calls_ = records::loadCalls(callsPath_);
  // The ring starts as the newest history records, oldest first.
  auto seed = calls_->list(int(records::kLogRingSize));
  // list() gives the newest first, so the walk runs backwards: c3, c2, c1 is pushed as c1, c2, c3.
  for (auto it = seed.rbegin(); it != seed.rend(); ++it) logs_.Push(*it);
  statsPath_ = records::statsFilePath(cfgPath_);
  if (doc.LogDetailPersist)
    details_ = std::make_shared<records::detailStore>(records::detailsFilePath(cfgPath_), doc.LogDetailKeep);
  else
    details_ = std::make_shared<records::detailStore>("", 0);
  details_->load();
  stats_ = records::LoadStats(statsPath_);
  verifyPath_ = verify::verifyStateFilePath(cfgPath_);
  verify_ = verify::loadVerifyState(verifyPath_);
  probes_ = std::make_unique<verify::probeStore>(verify::probeHistoryFilePath(cfgPath_));
  probes_->load();
  prober_ = std::make_unique<verify::Prober>(
      *probes_, *verify_,
      [this](const config::Channel& ch, const std::string& model, const std::string& question,
             const std::function<bool()>& cancelled) { return probeOne(client_, ch, model, question, cancelled); },
      [this](const verify::ProbeRun& run) { recordProbeRun(run); });
  start_ = std::chrono::steady_clock::now();
  // doc is moved from here, so whatever reads it has to stay above. Setting cfg_ before the
  // threads start spares them a null document.
  cfg_ = std::make_shared<const config::Config>(std::move(doc));
  // Without a configuration path nothing is ever written.
  if (!statsPath_.empty()) autosave_ = std::thread([this, period = persistTimings().autosave] { autosaveLoop(period); });
  autoProbe_ = std::thread([this, period = verify::autoProbePeriod()] { autoProbeLoop(period); });
}

std::unique_ptr<App> App::New(config::Config doc, std::string cfgPath, std::shared_ptr<const webui::FileTree> web,
                              EventLoops* loops) {
  return std::unique_ptr<App>(new App(std::move(doc), std::move(cfgPath), std::move(web), loops));
}

App::~App() {
  Close();
  // Delayed saves still pending are dropped: Close has just saved everything.
  callsTimer_.stop();
  detailTimer_.stop();
  memoryTimer_.stop();
}

common::Status App::SaveConfig(config::Config doc) {
  config::normalize(doc);
  auto published = std::make_shared<const config::Config>(std::move(doc));
  // Held over the swap and the write, so that overlapping saves reach the file in the order they
  // went live. A failed write is returned but does not undo the swap: the new document stays in
  // use.
  std::lock_guard lock(saveMu_);
  {
    std::lock_guard cfgLock(cfgMu_);
    cfg_ = published;
  }
  if (cfgPath_.empty()) return {};
  return config::SaveAtomic(cfgPath_, *published);
}

common::Status App::updateConfig(const std::function<common::Status(config::Config&)>& change) {
  // Locks are taken in the order editMu_, saveMu_, cfgMu_. `change` runs with editMu_ held, so
  // calling updateConfig() from inside it would deadlock. SaveConfig() alone does not take
  // editMu_, so edits based on the live document belong here.
  std::lock_guard lock(editMu_);
  config::Config copy = *Config();
  if (auto err = change(copy)) return err;
  return SaveConfig(std::move(copy));
}

void App::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lock(stopMu_);
      // Set under the mutex, so that waitStop() cannot test the flag, miss the notification and
      // then sleep out its whole period.
      stopped_ = true;
    }
    stopCv_.notify_all();
    if (autosave_.joinable()) autosave_.join();
    if (autoProbe_.joinable()) autoProbe_.join();
    prober_->stop();  // a probe run in progress is dropped
    saveStats();
    saveCalls();
    saveVerify();
    saveDetails();
  });
}

bool App::waitStop(std::chrono::milliseconds d) {
  std::unique_lock lock(stopMu_);
  // The flag is tested before sleeping, so after Close() the wait returns true at once; a plain
  // timeout returns false.
  return stopCv_.wait_for(lock, d, [&] { return stopped_.load(); });
}

}  // namespace corvane::gateway
