/*
 * Helpers that turn values into JSON answers and read JSON bodies and query parameters. Errors
 * take one path, from `writeError` through `errorBody` to `writeJSON`, which writes headers,
 * status and body in that order.
 */
#include "gateway/respond.h"

#include <charconv>

#include "common/strings.h"

namespace corvane::gateway {

void writeJSON(ResponseWriter& w, int status, const json::value& value) {
  std::string body = common::toJSON(value);
  // Added before the length is taken, so Content-Length counts it: an empty object is sent as 3
  // bytes.
  body += '\n';
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.setHeader("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  w.write(body);
}

// The JSON strings copy both texts, so the views need not outlive the call.
json::value errorBody(std::string_view message, std::string_view type) {
  json::object inner;
  inner["message"] = json::string_view(message.data(), message.size());
  inner["type"] = json::string_view(type.data(), type.size());
  json::object outer;
  outer["error"] = std::move(inner);
  return outer;
}

void writeError(ResponseWriter& w, int status, std::string_view message, std::string_view type) {
  writeJSON(w, status, errorBody(message, type));
}

// Waits for the body, so it belongs on a worker thread and not on an event loop.
common::Result<json::value> decodeJSONBody(Request& req) {
  std::string body;
  switch (req.readBodyBlocking(body, kMaxManagementBody)) {
    case Request::BodyResult::ok: break;
    case Request::BodyResult::tooLarge: return common::Error{"http: request body too large"};
    case Request::BodyResult::malformed:
    case Request::BodyResult::failed: return common::Error{"failed to read request body"};
  }
  return common::parseLeadingJSON(body);
}

int64_t queryInt(const Request& req, std::string_view name, int64_t def) {
  std::string v = req.query(name);
  std::string_view digits = v;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);  // from_chars takes only a minus
  int64_t n = 0;
  // Parsing must use up the whole text: "+25" gives 25, while "25x", "-3" and "0" give the
  // default.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Not a whole decimal number, beyond 64 bits, or not above 0: the default.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || n <= 0) return def;
  return n;
}

std::string formatDur(int64_t ms) {
  if (ms > 999) return common::format("%.2f s", double(ms) / 1000.0);
  return common::format("%lld ms", (long long)ms);
}

}  // namespace corvane::gateway
