/*
 * Reads JSON values into typed targets and matches object members to them by key. Every readValue
 * overload leaves its target alone when the value does not fit, so callers set defaults first and
 * need no error path.
 */
#include "records/read_fields.h"

#include <limits>

#include "common/strings.h"

namespace corvane::records::detail {

void readValue(const json::value& v, std::string& out) {
  if (v.is_string()) out = std::string(v.get_string());
}

void readValue(const json::value& v, int64_t& out) {
  // Integers only: a fraction or exponent is not an integer, as for any standard decoder.
  if (v.is_int64()) {
    out = v.get_int64();
  } else if (v.is_uint64() && v.get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    // The check above keeps the cast in range; a larger number is skipped, not wrapped.
    out = int64_t(v.get_uint64());
  }
}

void readValue(const json::value& v, int& out) {
  // A number outside int, such as 3000000000 where int has 32 bits, is skipped instead of being
  // cut down.
  if (v.is_int64() && v.get_int64() >= std::numeric_limits<int>::min() &&
      v.get_int64() <= std::numeric_limits<int>::max())
    out = int(v.get_int64());
}

void readValue(const json::value& v, bool& out) {
  if (v.is_bool()) out = v.get_bool();
}

void readValue(const json::value& v, common::Clock::time_point& out) {
  if (!v.is_string()) return;
  // Parsed into a local first, so a failed parse cannot touch the target.
  common::Clock::time_point t;
  if (common::parseRFC3339(std::string(v.get_string()), t)) out = t;
}

void readValue(const json::value& v, std::shared_ptr<const verify::LogVerify>& out) {
  if (v.is_object()) out = std::make_shared<const verify::LogVerify>(verify::decodeLogVerify(v.get_object()));
}

void readValue(const json::value& v, std::vector<json::object>& out) {
  if (!v.is_array()) return;
  std::vector<json::object> items;
  for (const auto& e : v.get_array())
    if (e.is_object()) items.push_back(e.get_object());
  out = std::move(items);
}

void readMembers(const json::object& obj, std::initializer_list<Member> members) {
  for (const auto& kv : obj) {
    // Skipped before matching, so a null duplicate does not undo an earlier value.
    if (kv.value().is_null()) continue;
    std::string_view key(kv.key().data(), kv.key().size());
    for (const auto& m : members) {
      if (common::equalFold(key, m.key)) {
        m.read(kv.value());
        break;
      }
    }
  }
}

const json::value* findMember(const json::object& obj, std::string_view key) {
  // The loop runs on to the last match; here a later null does win, unlike in readMembers.
  const json::value* found = nullptr;
  for (const auto& kv : obj)
    if (common::equalFold(std::string_view(kv.key().data(), kv.key().size()), key)) found = &kv.value();
  return found;
}

}  // namespace corvane::records::detail
