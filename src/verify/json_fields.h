// Members of the verification files and annotations: their timestamps, and the reading of
// our own output, member by member, where a member of the wrong type keeps its default.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/timefmt.h"

namespace corvane::verify {

namespace json = boost::json;

// RFC 3339 with fractional seconds; the zero time (never probed, no sample yet) as
// "0001-01-01T00:00:00Z".
json::value encodeTime(common::Clock::time_point t);
common::Clock::time_point decodeTime(const json::value& v);

void read(const json::object& o, std::string_view key, std::string& out);
void read(const json::object& o, std::string_view key, int64_t& out);
void read(const json::object& o, std::string_view key, int& out);
void read(const json::object& o, std::string_view key, double& out);
void read(const json::object& o, std::string_view key, bool& out);
void read(const json::object& o, std::string_view key, common::Clock::time_point& out);
void read(const json::object& o, std::string_view key, std::vector<std::string>& out);
void read(const json::object& o, std::string_view key, std::map<std::string, int64_t>& out);

}  // namespace corvane::verify
