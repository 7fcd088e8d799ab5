/*
 * Each setter looks its member up with Find, leaves the target untouched when the member is absent
 * or null, and checks the JSON type before it writes. A wrong type goes to Mismatch, which keeps
 * the first message, so a caller can run its setters in sequence and read error() once at the end.
 */
#include "eapi/mapping.h"

#include <fmt/format.h>
#include <strings.h>

#include <limits>

namespace quorvane::eapi {
namespace {

std::string_view TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

}  // namespace

// An exact key returns at once, while a case-folded match is only remembered, so an exact key
// further on still wins. The pointer refers into the mapped object and lives no longer than it.
const Json* Mapper::Find(std::string_view name) const {
  if (!obj_.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (const auto& [key, value] : obj_.items()) {
    if (key == name) return &value;
    // Without the size test, the key "host" would match the first four bytes of "hostname".
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0) {
      folded = &value;
    }
  }
  return folded;
}

void Mapper::Mismatch(std::string_view name, const Json& v, std::string_view want) {
  if (!error_.empty()) return;
  error_ = fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", TypeName(v),
                       record_, name, want);
}

void Mapper::String(std::string_view name, std::string* out) {
  const Json* v = Find(name);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return Mismatch(name, *v, "string");
  *out = v->get<std::string>();
}

void Mapper::Int(std::string_view name, std::int64_t* out) {
  const Json* v = Find(name);
  if (v == nullptr || v->is_null()) return;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<std::int64_t>();
  } else if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // 9223372036854775807 still fits; one more would turn negative in the cast below.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Mismatch(name, *v, "int64");
    }
    *out = static_cast<std::int64_t>(u);
  } else {
    // Fractions and numbers too large for any integer arrive as floats: not an int64.
    Mismatch(name, *v, "int64");
  }
}

void Mapper::Float(std::string_view name, double* out) {
  const Json* v = Find(name);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_number()) return Mismatch(name, *v, "float64");
  *out = v->get<double>();
}

}  // namespace quorvane::eapi
