// Lenient reading of record files. A stored file is our own output, but it may come from an
// older or newer build or have been edited by hand, so a member is read the way a standard
// JSON decoder reads it: names match case-insensitively (the later of two duplicates wins),
// unknown members are ignored, `null` leaves the target alone. Unlike the configuration
// decoder, a member of the wrong type is skipped instead of failing the whole file: one bad
// value must not cost the user every other record.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/timefmt.h"
#include "verify/log_verify.h"

namespace corvane::records::detail {

namespace json = common::json;

void readValue(const json::value& v, std::string& out);
void readValue(const json::value& v, int64_t& out);
void readValue(const json::value& v, int& out);
void readValue(const json::value& v, bool& out);
// RFC 3339 text; anything else leaves the time alone.
void readValue(const json::value& v, common::Clock::time_point& out);
// A verification annotation, shared.
void readValue(const json::value& v, std::shared_ptr<const verify::LogVerify>& out);
// A list of JSON objects; other elements are skipped.
void readValue(const json::value& v, std::vector<json::object>& out);

// One member of a record: its JSON key and what to do with its value.
struct Member {
  std::string_view key;
  std::function<void(const json::value&)> read;
};

template <class T>
Member member(std::string_view key, T& target) {
  return {key, [&target](const json::value& v) { readValue(v, target); }};
}

// Applies the members of `obj`, in document order, to the matching entries of `members`.
void readMembers(const json::object& obj, std::initializer_list<Member> members);

// The value of the member named `key` (case-insensitively, the last one), or nullptr.
const json::value* findMember(const json::object& obj, std::string_view key);

}  // namespace corvane::records::detail
