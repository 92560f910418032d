/*
 * Decodes JSON scalars and matches object members to the fields a record has registered. FieldSet
 * walks the object, finds the field for each member and calls its stored decoder, which leads back
 * to a decodeValue overload and so handles nested records by recursion. The path string grows on
 * the way down, so an error raised deep inside names its exact place. The first error ends the
 * walk.
 */
#include "config/decode.h"

#include <limits>

#include "common/strings.h"

namespace corvane::config {

namespace detail {

namespace {

const char* kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

common::Error memberError(const std::string& path, const std::string& what) {
  // An empty path means the top-level value, which has no member name to quote.
  if (path.empty()) return {"json: " + what};
  return {"json: \"" + path + "\": " + what};
}

}  // namespace

common::Error typeError(const std::string& path, std::string_view want, const json::value& v) {
  return memberError(path, "expected " + std::string(want) + ", got " + kindName(v));
}

// Path building alternates with elementPath: "channels" becomes "channels[0]", then
// "channels[0].priority".
std::string memberPath(const std::string& parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return parent + "." + std::string(key);
}

std::string elementPath(const std::string& parent, size_t index) {
  return parent + "[" + std::to_string(index) + "]";
}

}  // namespace detail

common::Status decodeValue(const json::value& v, int64_t& out, const std::string& path) {
  switch (v.kind()) {
    // Null succeeds without touching out, so the target keeps its earlier value or default.
    case json::kind::null: return {};
    case json::kind::int64: out = v.get_int64(); return {};
    case json::kind::uint64:
      // The parser only produces uint64 for values above the signed range.
      if (v.get_uint64() > uint64_t(std::numeric_limits<int64_t>::max()))
        return detail::memberError(path, "number " + std::to_string(v.get_uint64()) + " overflows a 64-bit integer");
      // The range check above makes this cast lossless.
      out = int64_t(v.get_uint64());
      return {};
    case json::kind::double_:
      // 1.0 and 1e3 are written as non-integers; the document never holds them in an integer.
      return detail::memberError(path, "expected integer, got number " + common::formatFloat(v.get_double()) +
                                           " with a fraction or exponent");
    default: return detail::typeError(path, "integer", v);
  }
}

common::Status decodeValue(const json::value& v, bool& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return detail::typeError(path, "bool", v);
  out = v.get_bool();
  return {};
}

common::Status decodeValue(const json::value& v, std::string& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return detail::typeError(path, "string", v);
  out = std::string(v.get_string());
  return {};
}

common::Status FieldSet::decode(const json::object& obj, const std::string& path) const {
  for (const auto& kv : obj) {
    std::string_view name(kv.key().data(), kv.key().size());
    for (const auto& f : fields_) {
      // Fields are tried in registration order and the first match ends the search. A name that
      // matches none falls out of the loop and is ignored.
      if (!common::equalFold(name, f.key)) continue;
      // The path uses the registered key, so a member written "PORT" is reported as "port".
      // Members decoded before a failure keep their new values.
      if (auto err = f.decode(kv.value(), detail::memberPath(path, f.key))) return err;
      break;
    }
  }
  return {};
}

void FieldSet::zero() const {
  // Each callback zeroes its target through zeroValue, so nested records are cleared member by
  // member instead of returning to their declared defaults.
  for (const auto& f : fields_) f.zero();
}

}  // namespace corvane::config
