// Decoding of JSON objects into plain records, with the rules of the configuration file
// that the management endpoints share for their request bodies:
//
//  - member names match case-insensitively (ASCII letters); members are taken in document
//    order, so of two members naming the same field the later one wins;
//  - unknown members are ignored; absent members keep the value the target already has
//    (its default, for a freshly built document); a record that decoding creates (inside
//    an optional, a list or a map) starts from the zero value of every member (false, 0,
//    empty), not from the defaults its type may declare;
//  - `null` empties a list or a map, resets an optional, and leaves anything else alone;
//  - a value of the wrong JSON type, or a number that does not fit (a fraction or an
//    exponent for an integer, an integer outside the signed 64-bit range), is an error
//    whose message names the member, e.g. `json: "channels[0].priority": expected integer,
//    got string`.
//
// A record type takes part by declaring, next to it, a function found by argument-dependent
// lookup that registers its members:
//
//   void describeFields(FieldSet& f, Channel& c) { f.add("id", c.ID); f.add("name", c.Name); ... }
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace corvane::config {

namespace json = common::json;

class FieldSet;

template <class T>
concept Record = requires(FieldSet& f, T& t) { describeFields(f, t); };

// Every overload decodes `v` into `out`; `path` names the member in error messages.
common::Status decodeValue(const json::value& v, int64_t& out, const std::string& path);
common::Status decodeValue(const json::value& v, bool& out, const std::string& path);
common::Status decodeValue(const json::value& v, std::string& out, const std::string& path);
template <class T>
common::Status decodeValue(const json::value& v, std::vector<T>& out, const std::string& path);
template <class T>
common::Status decodeValue(const json::value& v, std::map<std::string, T>& out, const std::string& path);
template <class T>
common::Status decodeValue(const json::value& v, std::optional<T>& out, const std::string& path);
template <Record T>
common::Status decodeValue(const json::value& v, T& out, const std::string& path);

namespace detail {
// `json: "<path>": expected <want>, got <kind of v>` (without the path at the top level).
common::Error typeError(const std::string& path, std::string_view want, const json::value& v);
std::string memberPath(const std::string& parent, std::string_view key);
std::string elementPath(const std::string& parent, size_t index);
}  // namespace detail

// Sets `v` to the zero value of its type; a record member by member.
template <class T>
void zeroValue(T& v) {
  v = T{};
}
template <Record T>
void zeroValue(T& v);

// A value as decoding creates it.
template <class T>
T zeroed() {
  T v{};
  zeroValue(v);
  return v;
}

// The members of one record: JSON key and the target each decodes into.
class FieldSet {
 public:
  template <class T>
  void add(std::string_view key, T& target) {
    fields_.push_back({key,
                       [&target](const json::value& v, const std::string& path) {
                         return decodeValue(v, target, path);
                       },
                       [&target] { zeroValue(target); }});
  }

  // Decodes the members of `obj`, in document order, into the registered targets.
  common::Status decode(const json::object& obj, const std::string& path) const;
  // Sets every registered target to its zero value.
  void zero() const;

 private:
  struct Field {
    std::string_view key;
    std::function<common::Status(const json::value&, const std::string&)> decode;
    std::function<void()> zero;
  };
  std::vector<Field> fields_;
};

template <Record T>
void zeroValue(T& v) {
  FieldSet fields;
  describeFields(fields, v);
  fields.zero();
}

template <class T>
common::Status decodeValue(const json::value& v, std::vector<T>& out, const std::string& path) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return detail::typeError(path, "array", v);
  const auto& arr = v.get_array();
  std::vector<T> items;
  items.reserve(arr.size());
  for (size_t i = 0; i < arr.size(); ++i) {
    T item = zeroed<T>();
    if (auto err = decodeValue(arr[i], item, detail::elementPath(path, i))) return err;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class T>
common::Status decodeValue(const json::value& v, std::map<std::string, T>& out, const std::string& path) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return detail::typeError(path, "object", v);
  std::map<std::string, T> items;
  for (const auto& kv : v.get_object()) {
    T item = zeroed<T>();
    std::string key(kv.key());
    if (auto err = decodeValue(kv.value(), item, detail::memberPath(path, key))) return err;
    items[key] = std::move(item);
  }
  out = std::move(items);
  return {};
}

template <class T>
common::Status decodeValue(const json::value& v, std::optional<T>& out, const std::string& path) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // A value that was absent is created; one already present is decoded into.
  if (!out) out.emplace(zeroed<T>());
  return decodeValue(v, *out, path);
}

template <Record T>
common::Status decodeValue(const json::value& v, T& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return detail::typeError(path, "object", v);
  FieldSet fields;
  describeFields(fields, out);
  return fields.decode(v.get_object(), path);
}

// Decodes a whole document or request body into `out`. A top-level `null` changes nothing;
// on failure `out` may be partly changed, so callers decode into a copy they can drop.
template <Record T>
common::Status decodeInto(const json::value& v, T& out) {
  return decodeValue(v, out, "");
}

// Parses `text` as one JSON value and decodes it into `out` (a whole file: nothing may
// follow the value).
template <Record T>
common::Status decodeJSON(std::string_view text, T& out) {
  auto parsed = common::parseJSON(text);
  if (!parsed) return parsed.error();
  return decodeInto(parsed.value(), out);
}

// Decodes the JSON value at the start of a request body into `out`; whatever follows that
// value is not read, as with a client that streams one value after another.
template <Record T>
common::Status decodeBodyJSON(std::string_view text, T& out) {
  auto parsed = common::parseLeadingJSON(text);
  if (!parsed) return parsed.error();
  return decodeInto(parsed.value(), out);
}

}  // namespace corvane::config
