// The ways a JSON encoder may write a string value inside a request body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::privacy {

// `value` as JSON string content: quotes, backslashes and control characters escaped.
std::string jsonEscape(std::string_view value);
// Every distinct way common encoders write `value` other than the raw bytes: the escapes
// above, with non-ASCII as \uXXXX (lower or upper case hex), "/" as "\/", and "<", ">",
// "&" as \u003c, \u003e, \u0026. Empty when the value needs none of them.
std::vector<std::string> jsonForms(std::string_view value);

}  // namespace corvane::privacy
