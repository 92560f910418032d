// One real value that masking replaced in a request, as the intercept log and the request
// details keep it.
#pragma once

#include <string>

#include "common/json.h"

namespace corvane::privacy {

struct Hit {
  std::string Value;    // "value": the real value
  std::string Replace;  // "replace": what went upstream instead
  std::string Kind;     // "kind": "list", "ipv4", "ipv6", "email", "phone", "mac", "key" or "host_port"
  bool operator==(const Hit&) const = default;
};

inline common::json::object encode(const Hit& h) {
  return common::json::object{{"value", h.Value}, {"replace", h.Replace}, {"kind", h.Kind}};
}

}  // namespace corvane::privacy
