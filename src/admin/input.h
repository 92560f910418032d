// Request bodies of the management endpoints: read under the 1 MiB limit and decoded
// into an input record with the configuration file's decoding rules.
#pragma once

#include "config/decode.h"
#include "gateway/http.h"
#include "gateway/respond.h"

namespace corvane::admin {

inline constexpr const char* kBodyParseFailed = "请求体解析失败";

// Decodes the JSON value that the body starts with into `out`. On failure (too large,
// unreadable, empty, not JSON, a member of the wrong type) it answers 400 and returns
// false; `out` must then be dropped.
template <config::Record T>
bool readInput(gateway::Request& req, gateway::ResponseWriter& w, T& out) {
  std::string text;
  bool ok = req.readBodyBlocking(text, gateway::kMaxManagementBody) == gateway::Request::BodyResult::ok;
  if (ok) ok = !config::decodeBodyJSON(text, out);
  if (!ok) {
    gateway::writeError(w, 400, kBodyParseFailed, "invalid_request_error");
    return false;
  }
  return true;
}

// 400/404/500 answers of the management endpoints all carry this type.
inline void writeInvalid(gateway::ResponseWriter& w, int status, std::string_view message) {
  gateway::writeError(w, status, message, "invalid_request_error");
}

}  // namespace corvane::admin
