/*
 * Converts timestamps to and from JSON and reads single members of a JSON object into fields that
 * the caller has already set to their defaults. An absent member leaves its target alone, so the
 * caller's default stays.
 */
#include "verify/json_fields.h"

#include <algorithm>

namespace corvane::verify {

using common::Clock;

json::value encodeTime(Clock::time_point t) {
  // The clock's zero value is written as year 1, which decodeTime maps back to zero.
  if (t == Clock::time_point{}) return "0001-01-01T00:00:00Z";
  return json::value(common::rfc3339Nano(t));
}

Clock::time_point decodeTime(const json::value& v) {
  Clock::time_point t{};
  if (!v.is_string()) return t;
  std::string text(v.get_string());
  // Years before 1970 stand for "never" (the zero time is year 1); the clock cannot hold them.
  if (text.size() < 4 || text.compare(0, 4, "1970") < 0) return Clock::time_point{};
  if (!common::parseRFC3339(text, t)) return Clock::time_point{};
  return t;
}

void read(const json::object& o, std::string_view key, std::string& out) {
  if (auto* v = o.if_contains(key); v && v->is_string()) out = v->get_string();
}

void read(const json::object& o, std::string_view key, int64_t& out) {
  auto* v = o.if_contains(key);
  if (!v) return;
  // A number stored as a double, such as 5.0, is not read, and an unsigned one above INT64_MAX
  // leaves out unchanged.
  if (auto n = v->if_int64()) out = *n;
  else if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) out = int64_t(v->get_uint64());
}

void read(const json::object& o, std::string_view key, int& out) {
  int64_t n = out;
  // n starts from the caller's value, so a missing member changes nothing; a number out of range
  // is clamped, 3000000000 to 2147483647.
  read(o, key, n);
  out = int(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
}

void read(const json::object& o, std::string_view key, double& out) {
  if (auto* v = o.if_contains(key); v && v->is_number()) out = v->to_number<double>();
}

void read(const json::object& o, std::string_view key, bool& out) {
  if (auto* v = o.if_contains(key); v && v->is_bool()) out = v->get_bool();
}

void read(const json::object& o, std::string_view key, Clock::time_point& out) {
  // Unlike in the other overloads, a present but unreadable value resets the target, to the zero
  // time.
  if (auto* v = o.if_contains(key)) out = decodeTime(*v);
}

void read(const json::object& o, std::string_view key, std::vector<std::string>& out) {
  // Strings are appended to what out already holds; other elements are skipped.
  if (auto* v = o.if_contains(key); v && v->is_array())
    for (const auto& e : v->get_array())
      if (e.is_string()) out.emplace_back(e.get_string());
}

void read(const json::object& o, std::string_view key, std::map<std::string, int64_t>& out) {
  auto* v = o.if_contains(key);
  if (!v || !v->is_object()) return;
  for (const auto& kv : v->get_object())
    if (auto n = kv.value().if_int64()) out[std::string(kv.key())] = *n;
}

}  // namespace corvane::verify
