// Conventions shared by every JSON endpoint (the writer, the error body, body decoding) and
// the relayed call's line in the process log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "gateway/http.h"
#include "records/log_entry.h"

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
// "1.50 s" above 999 ms, else "999 ms"; appendDur appends the same.
std::string formatDur(int64_t ms);
void appendDur(std::string& out, int64_t ms);
// The call's line in the process log (its date prefix aside), as
// "[%s] %s %s model=%s channel=%s -> %d (%s) in=%lld out=%lld tok\n" would print the
// arrival's clock time, method, path, model, channel, status, formatDur(DurMS) and the
// tokens. Written for every call, so it is put together without printf.
std::string callLogLine(const records::LogEntry& e);

}  // namespace corvane::gateway
