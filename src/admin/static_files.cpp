/*
 * Answers requests for the console's pages and assets out of the app's web file tree. handleStatic
 * turns the path into a file name, through the page table or as it stands, and has asset versions
 * put into HTML pages. The final bytes and their ETag go to serveContent, which settles
 * If-None-Match first, then a byte range, and otherwise sends the whole file. Headers are set
 * before writeHeader, and the body follows it.
 */
#include <charconv>
#include <map>
#include <optional>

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
  // An ending not listed above is sent as generic binary data.
  return "application/octet-stream";
}

void plainText(ResponseWriter& w, int status, const std::string& body) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  w.write(body);
}

void notFound(ResponseWriter& w) { plainText(w, 404, "404 page not found\n"); }

// True when the If-None-Match list ("*" or quoted tags, weak or not) names `etag`.
bool noneMatchHits(std::string_view header, std::string_view etag) {
  // A lone "*" matches whatever the current tag is, so it is tested before the list is split.
  if (common::trimSpace(header) == "*") return true;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t comma = header.find(',', pos);
    if (comma == std::string_view::npos) comma = header.size();
    std::string tag = common::trimSpace(header.substr(pos, comma - pos));
    // The weak mark is dropped before comparing: for the header "a", W/"b" and the etag "b", the
    // second piece matches. The quotes stay on both sides.
    if (common::startsWith(tag, "W/")) tag.erase(0, 2);
    if (tag == etag) return true;
    pos = comma + 1;
  }
  return false;
}

struct ByteRange {
  uint64_t first, last;  // inclusive
};

// Accepts plain decimal digits only. Empty text, a sign, trailing characters or a number too large
// for 64 bits give nullopt, which parseRange treats as a malformed header.
std::optional<uint64_t> parseCount(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One "bytes=" range of a Range header, resolved against `size`. `valid` is false for a
// header this server ignores (malformed, another unit, or several ranges: then the whole
// file is served); `range` is empty for a valid range that the file cannot satisfy.
struct RangeRequest {
  bool valid = false;
  std::optional<ByteRange> range;
};

// With a size of 1000, "bytes=900-2000" gives 900 to 999, "bytes=-200" gives 800 to 999,
// "bytes=1000-" is valid but has no range, and "bytes=5-2" is not valid.
RangeRequest parseRange(std::string_view header, uint64_t size) {
  RangeRequest out;
  std::string spec = common::trimSpace(header);
  if (!common::startsWith(spec, "bytes=")) return out;
  spec.erase(0, 6);
  if (common::contains(spec, ",")) return out;
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return out;
  std::string from = common::trimSpace(std::string_view(spec).substr(0, dash));
  std::string to = common::trimSpace(std::string_view(spec).substr(dash + 1));
  if (from.empty()) {  // suffix: the last N bytes
    auto n = parseCount(to);
    if (!n) return out;
    out.valid = true;
    // The min keeps the subtraction from wrapping below zero when more bytes are asked for than
    // the file has. "bytes=-0" and an empty file leave the range unset, which ends in a 416.
    if (*n > 0 && size > 0) out.range = ByteRange{size - std::min(*n, size), size - 1};
    return out;
  }
  auto first = parseCount(from);
  if (!first) return out;
  // The 0 for an empty file only avoids an underflow; the test against size below then leaves the
  // range unset.
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    auto l = parseCount(to);
    if (!l || *l < *first) return out;
    // An end past the file is cut to the last byte, not refused.
    last = std::min(*l, last);
  }
  out.valid = true;
  if (*first < size) out.range = ByteRange{*first, last};
  return out;
}

// Serves `content` with the conditional and partial request rules: If-None-Match (304),
// If-Range and a single byte Range (206, or 416 when unsatisfiable). HEAD gets the headers
// only (the writer drops the body).
void serveContent(Request& req, ResponseWriter& w, const std::string& name, std::string_view content,
                  const std::string& etag) {
  w.setHeader("ETag", etag);
  w.setHeader("Cache-Control", "no-cache");
  w.setHeader("Accept-Ranges", "bytes");
  bool readOnly = req.method() == "GET" || req.method() == "HEAD";
  // Checked before any range, so a client with the current copy gets 304 even when it also asks
  // for a part. Content-Type is not yet set at this point.
  if (req.hasHeader("If-None-Match") && noneMatchHits(req.header("If-None-Match"), etag)) {
    if (!readOnly) return plainText(w, 412, "412 precondition failed\n");
    w.writeHeader(304);
    return;
  }
  w.setHeader("Content-Type", contentType(name));
  uint64_t size = content.size();
  // If-Range must equal the current ETag exactly. A date, a weak tag or an old tag fails the
  // comparison, and the whole file is sent with 200, so parts of two versions are not joined.
  bool rangeApplies = readOnly && req.hasHeader("Range") &&
                      (!req.hasHeader("If-Range") || common::trimSpace(req.header("If-Range")) == etag);
  if (rangeApplies) {
    RangeRequest r = parseRange(req.header("Range"), size);
    if (r.valid && !r.range) {
      w.setHeader("Content-Range", "bytes */" + std::to_string(size));
      // The file's type no longer applies, because plainText sends its own short text as the body.
      w.removeHeader("Content-Type");
      return plainText(w, 416, "416 requested range not satisfiable\n");
    }
    if (r.valid) {
      // Both ends are inclusive, hence the 1: bytes 900 to 999 make 100.
      uint64_t len = r.range->last - r.range->first + 1;
      w.setHeader("Content-Range", "bytes " + std::to_string(r.range->first) + "-" + std::to_string(r.range->last) +
                                       "/" + std::to_string(size));
      w.setHeader("Content-Length", std::to_string(len));
      w.writeHeader(206);
      w.write(content.substr(r.range->first, len));
      return;
    }
  }
  w.setHeader("Content-Length", std::to_string(size));
  w.writeHeader(200);
  w.write(content);
}

}  // namespace

void handleStatic(App& app, Request& req, ResponseWriter& w) {
  const auto* tree = app.web();
  if (!tree) return notFound(w);
  // Drops the leading slash, so "/models" becomes "models" and "/" becomes the empty key that maps
  // to index.html.
  std::string rest = req.path().substr(req.path().empty() || req.path()[0] != '/' ? 0 : 1);
  // Unknown API paths get a JSON-style API error here, not the plain text 404 of a missing page.
  if (common::startsWith(rest, "api/") || common::startsWith(rest, "v1/")) {
    gateway::writeError(w, 404, "接口不存在: " + req.path(), "not_found");
    return;
  }
  // Files are served from the top level only; a name with a further slash does not reach the tree.
  if (common::contains(rest, "/")) return notFound(w);
  auto page = kPageFiles.find(rest);
  // A name missing from the table, such as "app.js", is looked up unchanged.
  std::string name = page != kPageFiles.end() ? page->second : rest;
  auto file = tree->open(name);
  if (!file) return notFound(w);
  std::string_view content = *file;
  // Must outlive serveContent, since content becomes a view of this string for HTML pages.
  std::string injected;
  if (common::endsWith(name, ".html")) {
    auto& assets = app.assets();
    injected = webui::injectAssetVersion(std::string(content), assets.version(*tree, "style.css"),
                                         assets.version(*tree, "app.js"), assets.version(*tree, "chart.js"));
    content = injected;
  }
  // The ETag is asked for with the bytes after injection, the ones really sent.
  serveContent(req, w, name, content, app.assets().etag(name, content));
}

}  // namespace corvane::admin
