// Conventions shared by every JSON endpoint: the writer, the error body, body decoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "gateway/http.h"

namespace corvane::gateway {

namespace json = boost::json;

constexpr uint64_t kMaxManagementBody = 1 << 20;

// Compact JSON, "application/json; charset=utf-8", a line feed at the end.
void writeJSON(ResponseWriter& w, int status, const json::value& value);
// {"error":{"message":...,"type":...}}
json::value errorBody(std::string_view message, std::string_view type);
void writeError(ResponseWriter& w, int status, std::string_view message, std::string_view type);
// Reads the body through the 1 MiB limit and parses the JSON value it starts with.
common::Result<json::value> decodeJSONBody(Request& req);
// The query parameter as a decimal integer when it parses and is above 0, else `def`.
int64_t queryInt(const Request& req, std::string_view name, int64_t def);
// "1.50 s" above 999 ms, else "999 ms".
std::string formatDur(int64_t ms);

}  // namespace corvane::gateway
