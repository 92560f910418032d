// A stored request detail: the call's metadata with its request and response texts, as
// shown by the call inspector and written to details.json.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/timefmt.h"
#include "privacy/hit.h"

namespace corvane::records {

namespace json = common::json;

struct LogDetail {
  std::string ID;                // "id"
  common::Clock::time_point Ts;  // "ts": arrival of the request
  std::string Method;            // "method"
  std::string Path;              // "path"
  std::string Model;             // "model"
  std::string Channel;           // "channel", empty when no channel answered
  int Status = 0;                // "status" sent to the client
  int64_t DurMS = 0;             // "dur_ms"
  int64_t Bytes = 0;             // "bytes"
  int64_t TokensIn = 0;          // "tokens_in", left out when 0
  int64_t TokensOut = 0;         // "tokens_out", left out when 0
  int Masked = 0;                // "masked", left out when 0
  std::string Err;               // "err", left out when empty
  std::string RequestText;       // "request_text": as received, before masking
  std::string ReqToChannel;      // "req_to_channel", left out when empty
  std::string RespFromChannel;   // "resp_from_channel", left out when empty
  std::string ResponseText;      // "response_text": as delivered to the client
  int64_t ReqSize = 0;           // "req_size"
  int64_t RespSize = 0;          // "resp_size"
  bool ReqTruncated = false;     // "req_truncated"
  bool RespTrunc = false;        // "resp_truncated"
  // "verify", left out when absent: the same annotation as the call's LogEntry, kept as
  // its JSON object until the verification engine's record type exists here.
  std::shared_ptr<const json::object> Verify;
  // "replacements", left out when empty: the values masked in the request.
  std::vector<privacy::Hit> Replacements;
};

// The detail's JSON object, members in declared order.
json::object encode(const LogDetail& d);
// Reads a detail leniently (see records/read_fields.h); members not present keep their defaults.
LogDetail decodeLogDetail(const json::object& obj);

}  // namespace corvane::records
