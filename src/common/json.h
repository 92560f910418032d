// The one JSON writer of the system, and the parser entry point.
//
// Objects are written in their insertion order, so a record built member by member
// keeps its declared order; generic trees (maps, re-serialised input) are written with
// their keys in ascending byte order by asking for `sortKeys`.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::common {

namespace json = boost::json;

struct JsonStyle {
  bool indent = false;    // two-space indentation (files) instead of compact (API answers)
  bool sortKeys = false;  // every object with its keys in ascending byte order
};

// Serialises a value following the rules: HTML-sensitive characters and U+2028/U+2029
// escaped, invalid UTF-8 as U+FFFD, floats in their shortest round-trip form.
std::string toJSON(const json::value& v, JsonStyle style = {});
void appendJSON(std::string& out, const json::value& v, JsonStyle style = {});
// A JSON string literal, quotes included.
void appendJSONString(std::string& out, std::string_view s);
// Shortest form of a double that reads back to the same value, as JavaScript prints it.
std::string formatFloat(double d);

// Parses one JSON value (invalid UTF-8 in strings is accepted and kept).
Result<json::value> parseJSON(std::string_view text);
// Parses the JSON value at the start of `text` (white space before it is skipped); text
// after the value is not looked at. Empty or blank text is an error.
Result<json::value> parseLeadingJSON(std::string_view text);

}  // namespace corvane::common
