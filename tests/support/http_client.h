// A small blocking HTTP client for tests (libcurl), and a gateway started on a free port.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
                       const std::vector<std::string>& headers = {}, long timeoutMs = 10000);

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
  // With console files of the test's own (null: no console at all).
  RunningGateway(config::Config doc, std::string cfgPath, std::shared_ptr<const webui::FileTree> web);
  ~RunningGateway();
  gateway::App& app() { return *app_; }
  std::string url(const std::string& path) const;
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<gateway::App> app_;
  std::unique_ptr<gateway::Server> server_;
  std::thread thread_;
};

}  // namespace corvane::testing
