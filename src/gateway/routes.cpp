// The HTTP interface: fault guard -> browser guard -> access check -> router.
#include <exception>

#include "admin/handlers.h"
#include "common/crypto.h"
#include "common/log.h"
#include "common/strings.h"
#include "gateway/app.h"
#include "gateway/browser_guard.h"
#include "gateway/os.h"
#include "gateway/respond.h"
#include "gateway/router.h"
#include "gateway/routes.h"

namespace corvane::gateway {

namespace {

// Holds `inner` by reference across the suspension, so the handler object that owns it must live
// until the task has finished.
Task<void> recoverPanic(const AsyncHandler& inner, Request& req, ResponseWriter& w) {
  std::string what;
  try {
    co_await inner(req, w);
    co_return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  common::logf("[panic] %s\n%s", what.c_str(), os::stackTrace().c_str());
  // Once the head is out the status can no longer become 500, and an error body would be mixed
  // into the answer already begun.
  if (w.headerWritten()) {
    w.closeAfter();  // the answer is broken half-way: the client must not wait for the rest
    co_return;
  }
  writeError(w, 500, "服务内部错误", "internal_error");
}

}  // namespace

AsyncHandler withFaultGuard(AsyncHandler inner) {
  return [inner = std::move(inner)](Request& req, ResponseWriter& w) { return recoverPanic(inner, req, w); };
}

// A non-empty x-api-key decides alone: if it is wrong, the Authorization header is not tried as a
// second chance. "Bearer abc" yields "abc", the prefix being 7 characters long.
std::string accessKeyFrom(const Request& req) {
  if (auto k = req.header("x-api-key"); !k.empty()) return std::string(k);
  auto auth = req.header("Authorization");
  if (common::startsWith(auth, "Bearer ")) return std::string(auth.substr(7));
  return {};
}

// Builds the router once and returns the handler that every request passes through. The handler
// shares ownership of the router but holds a plain pointer to this App, which must therefore
// outlive it. The fault guard wraps the whole chain, so an exception from the browser guard or the
// access check is answered like one from a route.
AsyncHandler App::Routes() {
  auto router = std::make_shared<Router>();
  // The management handlers may wait (files, upstream calls): they run on the workers.
  auto bind = [this](void (*fn)(App&, Request&, ResponseWriter&)) {
    // Captures the function pointer by value, since `bind` and its argument are gone by the time a
    // request arrives.
    return offLoop(workers_, [this, fn](Request& req, ResponseWriter& w) { fn(*this, req, w); });
  };
  // No two routes below can match the same request, so their order is free. A new pattern that
  // overlaps another must be registered first if it is to win, because the router takes the first
  // match.
  router->handle("GET", "/api/status", bind(admin::handleStatus));
  router->handle("GET", "/api/settings", bind(admin::handleGetSettings));
  router->handle("PUT", "/api/settings", bind(admin::handlePutSettings));
  router->handle("GET", "/api/channels", bind(admin::handleListChannels));
  router->handle("POST", "/api/channels", bind(admin::handleCreateChannel));
  // Handlers find the segment under the name between the braces, so renaming "{id}" here means
  // changing the handler as well.
  router->handle("PUT", "/api/channels/{id}", bind(admin::handleUpdateChannel));
  router->handle("DELETE", "/api/channels/{id}", bind(admin::handleDeleteChannel));
  router->handle("POST", "/api/channels/{id}/test", bind(admin::handleTestChannel));
  router->handle("DELETE", "/api/channels/{id}/cooldown", bind(admin::handleClearCooldown));
  router->handle("GET", "/api/models", bind(admin::handleModelsView));
  router->handle("GET", "/api/logs", bind(admin::handleLogs));
  router->handle("GET", "/api/logs/{id}", bind(admin::handleLogDetail));
  router->handle("GET", "/api/calls", bind(admin::handleCalls));
  router->handle("GET", "/api/calls/{id}", bind(admin::handleCallDetail));
  router->handle("GET", "/api/stats", bind(admin::handleStats));
  router->handle("POST", "/api/channels/{id}/fetch-models", bind(admin::handleFetchModels));
  router->handle("GET", "/api/verify/status", bind(admin::handleVerifyStatus));
  router->handle("GET", "/api/verify/samples", bind(admin::handleVerifySamples));
  router->handle("PUT", "/api/verify/settings", bind(admin::handlePutVerifySettings));
  router->handle("POST", "/api/verify/probe", bind(admin::handleStartProbe));
  router->handle("GET", "/api/verify/probe/{id}", bind(admin::handleProbeJobStatus));
  router->handle("GET", "/api/verify/probes", bind(admin::handleProbeHistory));
  router->handle("POST", "/api/verify/pairs/relearn", bind(admin::handleRelearnPair));
  router->handle("POST", "/api/verify/pairs/reset", bind(admin::handleResetPairVerdict));
  router->handle("GET", "/api/verify/pairs/series", bind(admin::handlePairSeries));
  router->handle("GET", "/api/privacy", bind(admin::handleGetPrivacy));
  router->handle("PUT", "/api/privacy", bind(admin::handlePutPrivacy));
  router->handle("POST", "/api/privacy/preview", bind(admin::handlePrivacyPreview));
  router->handle("GET", "/api/privacy/intercepts", bind(admin::handleGetIntercepts));
  router->handle("DELETE", "/api/privacy/intercepts", bind(admin::handleClearIntercepts));
  router->handle("GET", "/api/resources", bind(admin::handleListResources));
  router->handle("POST", "/api/resources", bind(admin::handleCreateResource));
  router->handle("PUT", "/api/resources/{id}", bind(admin::handleUpdateResource));
  router->handle("DELETE", "/api/resources/{id}", bind(admin::handleDeleteResource));
  // The relay runs on the connection's loop.
  auto relay = [this](std::string kind, std::string path) {
    // Each handler keeps its own copies of both strings, as the parameters of `relay` end with the
    // registration.
    return [this, kind, path](Request& req, ResponseWriter& w) { return relayJSON(req, w, kind, path); };
  };
  router->handle("POST", "/v1/chat/completions", relay("openai", "chat/completions"));
  router->handle("POST", "/v1/responses", relay("openai", "responses"));
  router->handle("POST", "/v1/embeddings", relay("openai", "embeddings"));
  router->handle("POST", "/v1/messages", relay("anthropic", "messages"));
  // Runs directly on the connection's loop, unlike the management handlers, so it must not block.
  router->handle("GET", "/v1/models", [this](Request& req, ResponseWriter& w) -> Task<void> {
    handleV1Models(req, w);
    co_return;
  });
  // Gets whatever no route matched, including an unknown path under /api/ or a known path with
  // another method; those have passed the access check by then.
  router->fallback(bind(admin::handleStatic));

  // The key is read from the live document on every request, so a change applies at once.
  return withFaultGuard([this, router](Request& req, ResponseWriter& w) -> Task<void> {
    // One configuration is held for the whole request, so the allowed origins and the access key
    // come from the same document even if the settings change meanwhile.
    auto cfg = Config();
    // What a web page could make the browser send is judged before anything else.
    BrowserVerdict verdict = judgeBrowserRequest(browserRequest(req), cfg->AllowedOrigins);
    // A status other than 0 is a refusal. It is answered without CORS headers, and the connection
    // is closed afterwards.
    if (verdict.status != 0) {
      w.closeAfter();
      writeError(w, verdict.status, verdict.message, verdict.status == 403 ? "permission_error" : "invalid_request_error");
      co_return;
    }
    // Set before the access check so that a page from an allowed origin can also read a 401.
    addCorsHeaders(req, w, verdict);
    // Browsers send a preflight without the access key, so it has to be answered before the key is
    // checked; otherwise no page of another origin could ever make its real request.
    if (verdict.preflight) {
      w.setHeader("Content-Length", "0");
      w.writeHeader(204);
      co_return;
    }
    const auto& path = req.path();
    // With no key configured the check is off. Other paths, such as the static files of the
    // fallback, are served without a key, so a route added outside these two prefixes would be
    // too.
    if (!cfg->AccessKey.empty() && (common::startsWith(path, "/api/") || common::startsWith(path, "/v1/"))) {
      std::string key = accessKeyFrom(req);
      // A missing and a wrong key get the same answer.
      if (key.empty() || !common::constantTimeEqual(key, cfg->AccessKey)) {
        writeError(w, 401, "未授权:访问 Key 缺失或不正确", "authentication_error");
        co_return;
      }
    }
    co_await router->serve(req, w);
  });
}

}  // namespace corvane::gateway
