#include <map>

#include "admin/handlers.h"
#include "common/strings.h"
#include "gateway/respond.h"

namespace corvane::admin {

namespace {

// Clean page paths of the console and the files they serve.
const std::map<std::string, std::string> kPageFiles = {
    {"", "index.html"},          {"overview", "index.html"}, {"channels", "channels.html"},
    {"models", "models.html"},   {"usage", "usage.html"},    {"verify", "verify.html"},
    {"privacy", "privacy.html"}, {"settings", "settings.html"}, {"logs", "logs.html"},
};

std::string contentType(const std::string& name) {
  if (common::endsWith(name, ".html")) return "text/html; charset=utf-8";
  if (common::endsWith(name, ".js")) return "text/javascript; charset=utf-8";
  if (common::endsWith(name, ".css")) return "text/css; charset=utf-8";
  if (common::endsWith(name, ".svg")) return "image/svg+xml";
  if (common::endsWith(name, ".png")) return "image/png";
  if (common::endsWith(name, ".ico")) return "image/x-icon";
  return "application/octet-stream";
}

void notFound(ResponseWriter& w) {
  static const std::string body = "404 page not found\n";
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("Content-Length", std::to_string(body.size()));
  w.writeHeader(404);
  w.write(body);
}

}  // namespace

void handleStatic(App& app, Request& req, ResponseWriter& w) {
  const auto* tree = app.web();
  if (!tree) return notFound(w);
  std::string rest = req.path().substr(req.path().empty() || req.path()[0] != '/' ? 0 : 1);
  if (common::startsWith(rest, "api/") || common::startsWith(rest, "v1/")) {
    gateway::writeError(w, 404, "接口不存在: " + req.path(), "not_found");
    return;
  }
  if (common::contains(rest, "/")) return notFound(w);
  auto page = kPageFiles.find(rest);
  std::string name = page != kPageFiles.end() ? page->second : rest;
  auto content = tree->open(name);
  if (!content) return notFound(w);
  w.setHeader("Content-Type", contentType(name));
  w.setHeader("Cache-Control", "no-cache");
  w.setHeader("Content-Length", std::to_string(content->size()));
  w.writeHeader(200);
  w.write(*content);
}

}  // namespace corvane::admin
