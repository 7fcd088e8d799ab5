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

// The resolved type of a node, in the loader's error texts: "null", "bool", "int", "float", "string",
// "object" (map), "[]interface {}" (sequence).
enum class ScalarType { kNull, kBool, kInt, kFloat, kString };
ScalarType ResolveScalar(const ConfigNode& node);
std::string_view TypeName(const ConfigNode& node);

// Each fails with a text naming the found type and the wanted one, e.g.
// "can not convert 'float' into 'int8'"; callers add the key path and position.
Result<bool> AsBool(const ConfigNode& node);
Result<std::int64_t> AsInt64(const ConfigNode& node);
Result<std::uint64_t> AsUint64(const ConfigNode& node);
Result<double> AsDouble(const ConfigNode& node);
Result<std::string> AsString(const ConfigNode& node);  // any scalar, text as written
Result<std::vector<std::string>> AsStringList(const ConfigNode& node);

// Walks a dotted path of map keys ("output.file.path"); nullptr when any step is absent.
const ConfigNode* Lookup(const ConfigNode& root, std::string_view dotted_path);

}  // namespace quorvane::zell
