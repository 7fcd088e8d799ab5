// Typed reads of YAML scalars with the YAML 1.2 core-schema rules the loader uses everywhere, so
// `1`, `1.0` and `"1"` stay different (a quoted scalar is always a string; y/n/on/off are strings).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "zell/config_node.h"

namespace quorvane::zell {

// The resolved type of a node, in the loader's error texts: "null", "bool", "int", "float",
// "string", "object" (map), "[]interface {}" (sequence).
enum class ScalarType { kNull, kBool, kInt, kFloat, kString };
ScalarType ResolveScalar(const ConfigNode& node);  // maps and sequences: kString (never null)
std::string_view TypeName(const ConfigNode& node);

// Each fails with a text naming the found type and the wanted one, e.g.
// "can not convert 'float' into 'int8'"; callers add the key path and position.
Result<bool> AsBool(const ConfigNode& node);
Result<std::int64_t> AsInt64(const ConfigNode& node);
Result<std::uint64_t> AsUint64(const ConfigNode& node);
Result<double> AsDouble(const ConfigNode& node);
Result<std::string> AsString(const ConfigNode& node);  // any scalar, text as written
Result<std::vector<std::string>> AsStringList(const ConfigNode& node);  // null: empty list

// Integer reads narrowed to a record field's type; `type_name` ("int8", "uint16", ...) is the
// wanted type in the error texts. A value outside [min, max] fails with
// "value 300 out of range for 'int8'"; a float such as 1.0 is never an integer.
Result<std::int64_t> AsIntRange(const ConfigNode& node, std::int64_t min, std::int64_t max,
                                std::string_view type_name);
Result<std::uint64_t> AsUintRange(const ConfigNode& node, std::uint64_t max,
                                  std::string_view type_name);
// A float or an integer, as a double; `type_name` as above ("float32", "float64").
Result<double> AsFloat(const ConfigNode& node, std::string_view type_name);

// Walks a dotted path of map keys ("output.file.path"); nullptr when any step is absent.
const ConfigNode* Lookup(const ConfigNode& root, std::string_view dotted_path);

}  // namespace quorvane::zell
