#include "gateway/router.h"

#include "common/strings.h"

namespace corvane::gateway {

namespace {

std::vector<std::string> segmentsOf(const std::string& path) {
  return common::split(std::string_view(path).substr(path.empty() || path[0] != '/' ? 0 : 1), '/');
}

// The same as views into `path`.
std::vector<std::string_view> segmentViews(std::string_view path) {
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  std::vector<std::string_view> out;
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// The length test makes "{}" an ordinary literal segment, as it would have no parameter name.
bool isParam(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

void Router::handle(std::string method, const std::string& pattern, AsyncHandler handler) {
  routes_.push_back({std::move(method), segmentsOf(pattern), std::move(handler)});
}

bool Router::match(const Route& r, Request& req, const std::vector<std::string_view>& segs) const {
  if (req.method() != r.method && !(r.method == "GET" && req.method() == "HEAD")) return false;
  if (segs.size() != r.segments.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (isParam(r.segments[i])) {
      if (segs[i].empty()) return false;
    } else if (segs[i] != r.segments[i]) {
      return false;
    }
  }
  for (size_t i = 0; i < segs.size(); ++i)
    if (isParam(r.segments[i])) req.setParam(r.segments[i].substr(1, r.segments[i].size() - 2), std::string(segs[i]));
  return true;
}

Task<void> Router::serve(Request& req, ResponseWriter& w) const {
  auto segs = segmentViews(req.path());
  for (const auto& r : routes_) {
    if (match(r, req, segs)) {
      co_await r.handler(req, w);
      co_return;
    }
  }
  if (fallback_) co_await fallback_(req, w);
}

}  // namespace corvane::gateway
