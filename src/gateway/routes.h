// Pieces of the handler chain that wrap the router.
#pragma once

#include <string>

#include "gateway/http.h"

namespace corvane::gateway {

// Runs `inner`; an exception escaping it is logged with a stack trace and answered 500
// {"error":{"message":"服务内部错误","type":"internal_error"}}; the server keeps serving.
AsyncHandler withFaultGuard(AsyncHandler inner);
// The key a client presents: x-api-key when not empty, else the rest of an
// "Authorization: Bearer <key>" header (scheme word exact); empty when neither.
std::string accessKeyFrom(const Request& req);

}  // namespace corvane::gateway
