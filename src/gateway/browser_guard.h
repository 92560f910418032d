// Requests that a web page can make a browser send. The gateway listens on the loopback
// interface, but any page the user opens can have the browser send requests to it: a form
// post or a "simple" fetch goes out without a preflight, and a page whose host name is
// made to resolve to 127.0.0.1 (DNS rebinding) can even read the answers. So, before
// routing: only loopback host names (and those the user allows) are served; the APIs take
// requests from the gateway's own pages, loopback origins and the origins the user allows
// (with the CORS answers a browser app needs); and a browser's state-changing management
// request must be JSON. Scripts and SDKs send none of the browser's headers and are not
// affected.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::gateway {

struct BrowserRequest {
  std::string_view method;
  std::string_view path;
  std::string_view host;                 // the Host header; empty when absent
  std::optional<std::string_view> origin;  // the Origin header, when present
  std::string_view secFetchSite;         // Sec-Fetch-Site
  bool fetchMetadata = false;            // any Sec-Fetch-* header is present
  std::string_view contentType;
  bool hasBody = false;
};

struct BrowserVerdict {
  int status = 0;  // 0: the request goes on; else it is refused with this status
  std::string message;
  // An allowed cross-origin request: answered with the CORS headers for this origin.
  std::string corsOrigin;
  // A CORS preflight of an allowed origin, answered here without going further.
  bool preflight = false;
};

// Judges a request by its host, origin and content type. `allowed` is the setting
// allowed_origins as the configuration keeps it (lower case, no trailing slash): origins
// ("https://chat.example", "app://…", "null"), or bare host names, which are also
// accepted in the Host header.
BrowserVerdict judgeBrowserRequest(const BrowserRequest& req, const std::vector<std::string>& allowed);

class Request;
class ResponseWriter;

// The facts of `req` that the judgement reads.
BrowserRequest browserRequest(const Request& req);
// The CORS headers for an allowed cross-origin request; for a preflight they echo the
// method and headers the browser asks for.
void addCorsHeaders(const Request& req, ResponseWriter& w, const BrowserVerdict& verdict);

}  // namespace corvane::gateway
