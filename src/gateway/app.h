// The application object: the live configuration, the stores and the HTTP interface.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "config/config.h"
#include "gateway/channel_health.h"
#include "gateway/http.h"
#include "gateway/loops.h"
#include "gateway/persistence.h"
#include "gateway/upstream.h"
#include "privacy/intercepts.h"
#include "privacy/shield.h"
#include "records/call_history.h"
#include "records/detail_store.h"
#include "records/log_detail.h"
#include "records/log_ring.h"
#include "records/stats.h"
#include "verify/engine.h"
#include "verify/probe.h"
#include "webui/webui.h"

namespace corvane::gateway {

class App {
 public:
  using ConfigPtr = std::shared_ptr<const config::Config>;

  // Builds the application around a loaded (or default) document; `cfgPath` empty means
  // nothing is persisted. Never fails: unreadable record files start empty. Calls run on
  // `loops` (started here; they must outlive the application), or on loops of its own.
  static std::unique_ptr<App> New(config::Config doc, std::string cfgPath,
                                  std::shared_ptr<const webui::FileTree> web, EventLoops* loops = nullptr);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The live document; callers treat it as read-only and may keep it as long as they need.
  ConfigPtr Config() const {
    std::lock_guard lock(cfgMu_);
    return cfg_;
  }
  // Normalises the document, makes it live, then writes it (when there is a path).
  common::Status SaveConfig(config::Config doc);
  // Copy-on-write change of the live document: `change` edits a copy of the current
  // document, which is then saved. Changes are serialised from the read to the end of the
  // save, so that overlapping edits never lose one another. An error from `change`
  // aborts without saving.
  common::Status updateConfig(const std::function<common::Status(config::Config&)>& change);

  // Stops the background loops and makes the final saves; later calls do nothing.
  void Close();
  // The HTTP handler of the whole interface: fault guard, access check, router. Serve it
  // on `loops()`, where the relay runs.
  AsyncHandler Routes();

  const std::string& cfgPath() const { return cfgPath_; }
  std::chrono::steady_clock::time_point startTime() const { return start_; }
  uint64_t requestCount() const { return requests_.load(); }
  const webui::FileTree* web() const { return web_.get(); }
  webui::AssetCache& assets() { return assets_; }

  // The event loops that connections and upstream calls run on.
  EventLoops& loops() { return loops_; }
  UpstreamClient& client() { return client_; }
  ChannelHealth& health() { return health_; }
  records::LogRing& logs() { return logs_; }
  records::callHistory& calls() { return *calls_; }
  records::Stats& stats() { return *stats_; }
  verify::VerifyEngine& verifier() { return *verify_; }
  verify::probeStore& probes() { return *probes_; }
  verify::Prober& prober() { return *prober_; }
  privacy::InterceptStore& intercepts() { return intercepts_; }
  // The current detail store; a change of the persistence settings replaces it.
  std::shared_ptr<records::detailStore> details();
  // A call's detail: from memory, else from details.json while persistence is on.
  std::optional<records::LogDetail> getDetail(const std::string& id);
  // Brings the detail store in line with the document's log_detail_persist and
  // log_detail_keep (after each successful settings save); details in memory survive.
  void applyDetailConfig(const config::Config& cfg);

  // The privacy rules of the live document (their collisions, or why they cannot be built).
  common::Result<std::shared_ptr<const privacy::Rules>> privacyRules() { return shield_.rules(Config()); }

  // The client endpoints: read, mask, relay with failover, meter, record.
  Task<void> relayJSON(Request& req, ResponseWriter& w, const std::string& kind, const std::string& path);
  void handleV1Models(Request& req, ResponseWriter& w);

  // Waits up to `d` for the stop signal; true when it was given.
  bool waitStop(std::chrono::milliseconds d);
  bool stopped() const { return stopped_.load(); }

 private:
  App(config::Config doc, std::string cfgPath, std::shared_ptr<const webui::FileTree> web, EventLoops* loops);
  // Reads the body under max_body; on failure it has answered 413.
  Task<bool> readBody(Request& req, ResponseWriter& w, std::string& body);
  // Hands a finished call's detail record to the detail store, and with persistence on
  // starts its delayed save.
  void recordDetail(records::LogDetail detail);
  // Delayed saves: the call history (with the statistics) and the details reach their
  // files within 3 s and 5 s of a call, also while calls keep coming.
  void scheduleCallsSave();
  // Once no relayed call is in flight, the memory that a burst of calls left free goes
  // back to the system (after kIdleMemoryDelay, if the gateway is still idle then).
  void releaseMemoryWhenIdle();
  // Each writes its store's file when it has one and logs a failure.
  void saveStats();
  void saveCalls();
  void saveVerify();
  void saveDetails();
  // Saves every store once a period until the stop signal.
  void autosaveLoop(std::chrono::milliseconds period);
  // Lets the prober look for idle time once a period until the stop signal.
  void autoProbeLoop(std::chrono::milliseconds period);
  // A finished probe run in the request log, the call history and the statistics.
  void recordProbeRun(const verify::ProbeRun& run);

  // The live document. Readers only copy the pointer under the lock, so it is never held
  // for longer than that; libstdc++'s atomic<shared_ptr> would do the same but hides its
  // lock from ThreadSanitizer.
  mutable std::mutex cfgMu_;
  ConfigPtr cfg_;
  std::string cfgPath_;
  std::shared_ptr<const webui::FileTree> web_;
  webui::AssetCache assets_;  // versions and entity tags of the console files
  std::mutex editMu_;  // one configuration change at a time, read to save
  std::mutex saveMu_;  // one write of config.json at a time (they share the ".tmp" name)
  std::chrono::steady_clock::time_point start_;
  std::atomic<uint64_t> requests_{0};
  std::atomic<int> inFlight_{0};  // relayed calls past their body read and not yet recorded
  std::unique_ptr<EventLoops> ownLoops_;  // before the client, which closes its handles on them
  EventLoops& loops_;
  UpstreamClient client_{loops_};
  ChannelHealth health_;  // cool-downs of failing channels
  WorkerPool workers_{64, std::chrono::seconds(10)};  // management handlers
  privacy::Shield shield_;
  privacy::InterceptStore intercepts_;
  std::unique_ptr<records::callHistory> calls_;
  std::string callsPath_;
  records::LogRing logs_;
  std::unique_ptr<records::Stats> stats_;
  std::string statsPath_;
  std::mutex detailMu_;  // guards the details_ reference, and puts against its replacement
  std::shared_ptr<records::detailStore> details_;
  std::mutex applyDetailMu_;  // one persistence-settings change at a time
  std::unique_ptr<verify::VerifyEngine> verify_;
  std::string verifyPath_;
  std::unique_ptr<verify::probeStore> probes_;
  std::unique_ptr<verify::Prober> prober_;  // uses the engine and the probe store

  std::once_flag closeOnce_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  std::atomic<bool> stopped_{false};
  std::thread autosave_;
  std::thread autoProbe_;
  CoalescingTimer callsTimer_;
  CoalescingTimer detailTimer_;
  CoalescingTimer memoryTimer_;
};

}  // namespace corvane::gateway
