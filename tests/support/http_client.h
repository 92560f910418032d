// A small blocking HTTP client for tests (libcurl; it never uses a proxy), and a gateway
// started on a free port.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "config/channel.h"
#include "gateway/app.h"
#include "gateway/http.h"

namespace corvane::testing {

struct HttpResult {
  long status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string error;                                // transport error, if any
  std::string header(const std::string& lowerName) const;
};

HttpResult httpRequest(const std::string& method, const std::string& url, const std::string& body = "",
                       const std::vector<std::string>& headers = {}, long timeoutMs = 30000);

// Raw HTTP over a socket, for what a library client cannot do (stop reading, hang up at
// a chosen moment). A TCP connection to 127.0.0.1:`port`; -1 when it fails.
int connectLoopback(int port);
// Reads from `fd` until `needle` shows up, the peer closes, or `ms` pass.
std::string readUntil(int fd, const std::string& needle, int ms);
// An HTTP/1.1 POST with a JSON body, as the bytes to send.
std::string rawPost(const std::string& path, const std::string& body);

// A normalised, enabled channel with the key "key-<name>".
config::Channel relayChannel(const std::string& name, const std::string& base, std::vector<std::string> models,
                             int64_t priority = 1);

// The JSON value of `text`, or null when it is not JSON.
boost::json::value parseOrNull(std::string_view text);

// Sets (a value) or removes (nullopt) environment variables for the life of the object,
// then restores them. Only while no other thread of the test process reads the
// environment: build the gateway after it and destroy the gateway before it.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::optional<std::string>>>& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A temporary directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An App with its server on 127.0.0.1 and a free port, serving on a background thread.
class RunningGateway {
 public:
  RunningGateway(config::Config doc, std::string cfgPath);
  // With console files of the test's own (null: no console at all), and `loopCount` event
  // loops (0: one per core).
  RunningGateway(config::Config doc, std::string cfgPath, std::shared_ptr<const webui::FileTree> web,
                 size_t loopCount = 0);
  ~RunningGateway();
  gateway::App& app() { return *app_; }
  // Stops the server as the executable does: the calls in flight get `limit` to finish,
  // then their connections are cut. The application stays for the test to read.
  void shutdown(std::chrono::milliseconds limit);
  std::string url(const std::string& path) const;
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<gateway::EventLoops> loops_;
  std::unique_ptr<gateway::App> app_;
  std::unique_ptr<gateway::Server> server_;
  std::thread thread_;
};

}  // namespace corvane::testing
