// The executable's entry: data directory, log file, configuration, then either our own
// gateway on a free loopback port or the instance that already answers there.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin/model_refresh.h"
#include "common/error.h"
#include "gateway/app.h"
#include "gateway/http.h"

namespace corvane::desktop {

enum class Mode { none = 0, own = 1, joined = 2 };

struct AppState {
  Mode mode = Mode::none;
  std::string addr;  // "http://127.0.0.1:<port>", no trailing slash
  std::string cfgPath;
  // The event loops of the server and the application; declared first, so that they
  // outlive both.
  std::unique_ptr<gateway::EventLoops> loops;
  std::unique_ptr<gateway::App> app;
  // Declared after `app`, so that the connection threads, which use the application, are
  // gone before it is.
  std::unique_ptr<gateway::Server> server;
  // Declared after `app`, so that it ends before the application goes away.
  std::unique_ptr<admin::AutoFetchTask> autoFetch;
  std::thread serverThread;
  // Set by Quit; makes the window's close really close it.
  std::atomic<bool> quitting{false};
  // The own gateway is stopped once, whichever way out comes first.
  std::once_flag stopOnce;
};

struct Options {
  std::string dataDir;
  std::string config;
};

// Parses the single-dash options. On a bad option it prints the usage to stderr and
// returns exit status 2; on -h/-help status 0; otherwise -1 (go on).
int parseOptions(const std::vector<std::string>& args, Options& out);

common::Status prepareServer(AppState& st);
// True when an instance of this program answers at "127.0.0.1:<port>".
bool probeOurPage(const std::string& hostPort);
// Shuts the server down gracefully within 3 seconds (the calls in flight finish), then
// closes the application, which makes the final saves.
void shutdownOwn(AppState& st);

int runMain(int argc, char** argv);

}  // namespace corvane::desktop
