// Filling typed reply records from decoded JSON objects, with the rules of the switch's client
// library: member names match case-insensitively (an exact match preferred), members the record
// does not declare are ignored, members the reply lacks (or sends as null) keep their zero value.
// Integers are taken exactly from the JSON text (never through a double), so values beyond 2^53
// survive; a fraction, an out-of-range number or another JSON type in a declared member is an
// error, after which the remaining members are still filled and the first error is reported.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorvane::eapi {

using Json = nlohmann::ordered_json;

class Mapper {
 public:
  // `record` names the record in error texts ("ShowPTP").
  Mapper(const Json& object, std::string record) : obj_(object), record_(std::move(record)) {}

  void String(std::string_view name, std::string* out);
  void Int(std::string_view name, std::int64_t* out);
  void Float(std::string_view name, double* out);
  // A nested record: `fill` maps the member's object with a Mapper of its own.
  template <typename Fill>
  void Object(std::string_view name, Fill fill) {
    const Json* v = Find(name);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_object()) return Mismatch(name, *v, "object");
    Mapper inner(*v, record_ + "." + std::string(name));
    fill(inner);
    if (error_.empty()) error_ = inner.error_;
  }
  // A map from member name to a nested record.
  template <typename T, typename Fill>
  void MapOf(std::string_view name, std::map<std::string, T>* out, Fill fill) {
    const Json* v = Find(name);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_object()) return Mismatch(name, *v, "map");
    for (const auto& [key, item] : v->items()) {
      T& slot = (*out)[key];
      if (item.is_null()) continue;
      if (!item.is_object()) {
        Mismatch(name, item, "object");
        continue;
      }
      Mapper inner(item, record_ + "." + std::string(name));
      fill(inner, slot);
      if (error_.empty()) error_ = inner.error_;
    }
  }

  // The first mismatch, or empty.
  const std::string& error() const { return error_; }

 private:
  const Json* Find(std::string_view name) const;
  void Mismatch(std::string_view name, const Json& v, std::string_view want);

  const Json& obj_;
  std::string record_;
  std::string error_;
};

}  // namespace quorvane::eapi
