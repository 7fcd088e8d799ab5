// JSON bytes as Go's encoding/json writes them: integers without ".0", shortest float digits,
// <, > and & escaped, invalid UTF-8 replaced, object keys in the value's own order (nlohmann::json
// sorts them; nlohmann::ordered_json keeps insertion order for records).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/result.h"

namespace quorvane {

struct JsonStyle {
  // Empty: compact. Otherwise the indent unit ("\t" or "  "), as json.MarshalIndent.
  std::string indent;
  std::string prefix;
};

// Fails only on NaN or infinite numbers ("json: unsupported value: NaN").
Result<std::string> ToJSON(const nlohmann::json& v, const JsonStyle& style = {});
Result<std::string> ToJSON(const nlohmann::ordered_json& v, const JsonStyle& style = {});

// Appends compact JSON to `out`; NaN and infinities are written as null (for hot paths where the
// caller has already validated its numbers).
void AppendJSON(std::string& out, const nlohmann::json& v);

// A float32 value stored so that it prints with float32 digits (1.4, not 1.399999976158142).
double Float32ForJSON(float v);

}  // namespace quorvane
