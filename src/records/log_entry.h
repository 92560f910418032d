// The request log record: one relayed call or one calibration probe run, as kept by the
// request log ring and the call history and written to call_history.json.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/json.h"
#include "common/timefmt.h"
#include "verify/log_verify.h"

namespace corvane::records {

namespace json = common::json;

struct LogEntry {
  std::string ID;                // "id", left out when empty
  common::Clock::time_point Ts;  // "ts": arrival of the request
  std::string Method;            // "method"
  std::string Path;              // "path", without query
  std::string Model;             // "model", as requested (trimmed)
  std::string Channel;           // "channel", empty when no channel answered
  int Status = 0;                // "status" returned to the client
  int64_t DurMS = 0;             // "dur_ms"
  int64_t Bytes = 0;             // "bytes" relayed
  int64_t TokensIn = 0;          // "tokens_in", left out when 0
  int64_t TokensOut = 0;         // "tokens_out", left out when 0
  int Masked = 0;                // "masked", left out when 0
  std::string Err;               // "err", left out when empty
  // "verify", left out when absent: the verification annotation of the call. Shared and
  // never changed once the record is made.
  std::shared_ptr<const verify::LogVerify> Verify;
  bool Probe = false;  // "probe", left out when false
};

// The record's JSON object, members in declared order.
json::object encode(const LogEntry& e);
// Reads a record leniently (see records/read_fields.h); members not present keep their defaults.
LogEntry decodeLogEntry(const json::object& obj);

}  // namespace corvane::records
