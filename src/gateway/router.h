// Method-and-pattern routing. A pattern is a path whose "{name}" segments match exactly
// one non-empty path segment; a GET route also answers HEAD. Requests that match no
// route go to the fallback (never a 405).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/http.h"

namespace corvane::gateway {

class Router {
 public:
  void handle(std::string method, const std::string& pattern, AsyncHandler handler);
  void fallback(AsyncHandler handler) { fallback_ = std::move(handler); }
  Task<void> serve(Request& req, ResponseWriter& w) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    AsyncHandler handler;
  };
  // `segs`: the request path's segments, cut once for every route tried.
  bool match(const Route& r, Request& req, const std::vector<std::string_view>& segs) const;

  std::vector<Route> routes_;
  AsyncHandler fallback_;
};

}  // namespace corvane::gateway
