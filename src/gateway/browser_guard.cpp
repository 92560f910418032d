/*
 * Decides whether a request that may come from a web page is accepted, and which CORS headers its
 * answer gets. browserRequest() copies the relevant headers, judgeBrowserRequest() tests host,
 * then origin, then content type, and the first failure settles status and message.
 * addCorsHeaders() turns an accepted verdict into response headers. The judge works from its
 * arguments alone and holds no state between requests.
 */
#include "gateway/browser_guard.h"

#include <algorithm>

#include "common/strings.h"
#include "gateway/http.h"

namespace corvane::gateway {

namespace {

bool isLoopbackName(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

// "Host: [::1]:8787" -> "[::1]", "LocalHost:1" -> "localhost".
std::string hostName(std::string_view hostPort) {
  std::string h = common::toLower(common::trimSpaceView(hostPort));
  // An IPv6 literal has colons of its own, so it is cut after the bracket. Without a closing
  // bracket the text stays whole and matches no loopback name.
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return close == std::string::npos ? h : h.substr(0, close + 1);
  }
  auto colon = h.find(':');
  return colon == std::string::npos ? h : h.substr(0, colon);
}

// An entry without a scheme names a host.
bool isHostEntry(const std::string& entry) { return entry != "null" && entry.find("://") == std::string::npos; }

bool hostAllowed(std::string_view host, const std::vector<std::string>& allowed) {
  if (isLoopbackName(host)) return true;
  // The port is already gone from host, so an entry has to be a bare lower-case name: nas.lan
  // admits nas.lan:8080 and every other port.
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& e) { return isHostEntry(e) && e == host; });
}

// http://127.0.0.1, http://localhost or http://[::1], with any port, or http(s) on a host
// the user allows.
bool originOfAllowedHost(std::string_view origin, const std::vector<std::string>& allowed) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!origin.starts_with(scheme)) continue;
    std::string host = hostName(origin.substr(scheme.size()));
    // Loopback passes unlisted over http only; https on localhost needs an entry.
    if (scheme == "http://" && isLoopbackName(host)) return true;
    return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& e) { return isHostEntry(e) && e == host; });
  }
  return false;
}

bool stateChanging(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::string_view mediaType(std::string_view contentType) {
  return common::trimSpaceView(contentType.substr(0, contentType.find(';')));
}

BrowserVerdict refuse(int status, std::string message) {
  BrowserVerdict v;
  v.status = status;
  v.message = std::move(message);
  return v;
}

}  // namespace

BrowserVerdict judgeBrowserRequest(const BrowserRequest& req, const std::vector<std::string>& allowed) {
  // Tested ahead of the path, so it covers the console's pages too: a site whose name resolves to
  // this machine still sends its own name in Host.
  std::string host = hostName(req.host);
  if (!req.host.empty() && !hostAllowed(host, allowed))
    return refuse(403, "拒绝访问:主机名 " + common::quote(host) +
                           " 不是本机地址。本网关只接受 127.0.0.1、localhost 或 [::1];其他主机名需加入设置 allowed_origins");
  bool api = req.path.starts_with("/api/") || req.path.starts_with("/v1/");
  if (!api) return {};

  BrowserVerdict v;
  if (req.origin) {
    std::string origin = common::toLower(common::trimSpaceView(*req.origin));
    while (origin.size() > 1 && origin.back() == '/') origin.pop_back();
    // The gateway's own pages come from a loopback origin or an allowed host.
    bool listed = std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
    if (!listed && !originOfAllowedHost(origin, allowed))
      return refuse(403, "拒绝跨站请求:来源 " + common::quote(std::string(common::trimSpaceView(*req.origin))) +
                             " 不在允许之列;如需允许,请把它加入设置 allowed_origins");
    // Kept as the browser wrote it, not in the lowered form, because the browser compares the
    // answer with its own origin exactly.
    v.corsOrigin = std::string(common::trimSpaceView(*req.origin));
    v.preflight = req.method == "OPTIONS";
  } else if (common::equalFold(req.secFetchSite, "cross-site")) {
    return refuse(403, "拒绝跨站请求:浏览器标明这是跨站访问(Sec-Fetch-Site: cross-site);如需允许,请把来源加入设置 allowed_origins");
  }

  // A page could otherwise send a management change as a form or as plain text, which
  // needs no preflight.
  bool fromBrowser = req.origin.has_value() || req.fetchMetadata;
  // Clients that send neither Origin nor a Sec-Fetch header are not held to this, nor are paths
  // under /v1/. Parameters are cut off first, so "application/json; charset=utf-8" passes.
  if (fromBrowser && req.hasBody && stateChanging(req.method) && req.path.starts_with("/api/") &&
      !common::equalFold(mediaType(req.contentType), "application/json"))
    return refuse(415, "浏览器发来的修改请求须为 Content-Type: application/json");
  return v;
}

BrowserRequest browserRequest(const Request& req) {
  BrowserRequest b;
  b.method = req.method();
  b.path = req.path();
  b.host = req.header("Host");
  // Absent and empty differ: an empty Origin is still judged as an origin, while an absent one
  // leaves the decision to Sec-Fetch-Site.
  if (req.hasHeader("Origin")) b.origin = req.header("Origin");
  b.secFetchSite = req.header("Sec-Fetch-Site");
  for (const auto& f : req.headers())
    if (common::startsWith(common::toLower(std::string_view(f.name_string().data(), f.name_string().size())), "sec-fetch-"))
      b.fetchMetadata = true;
  b.contentType = req.header("Content-Type");
  auto length = req.header("Content-Length");
  // A chunked body carries no length, so Transfer-Encoding counts as well. A POST with
  // Content-Length: 0 has no body and needs no content type.
  b.hasBody = (!length.empty() && length != "0") || req.hasHeader("Transfer-Encoding");
  return b;
}

void addCorsHeaders(const Request& req, ResponseWriter& w, const BrowserVerdict& verdict) {
  if (verdict.corsOrigin.empty()) return;
  w.setHeader("Access-Control-Allow-Origin", verdict.corsOrigin);
  // The answer names a single origin, so a cache must not hand it to a page of another.
  w.setHeader("Vary", "Origin");
  if (!verdict.preflight) {
    w.setHeader("Access-Control-Expose-Headers", "*");
    return;
  }
  // What the browser asks for is what the app sends (the SDKs add x-stainless-* and
  // anthropic-dangerous-direct-browser-access headers).
  if (auto m = req.header("Access-Control-Request-Method"); !m.empty()) w.setHeader("Access-Control-Allow-Methods", m);
  if (auto h = req.header("Access-Control-Request-Headers"); !h.empty()) w.setHeader("Access-Control-Allow-Headers", h);
  if (common::equalFold(req.header("Access-Control-Request-Private-Network"), "true"))
    w.setHeader("Access-Control-Allow-Private-Network", "true");
  // In seconds: for up to ten minutes the browser may reuse this answer instead of sending another
  // preflight.
  w.setHeader("Access-Control-Max-Age", "600");
}

}  // namespace corvane::gateway
