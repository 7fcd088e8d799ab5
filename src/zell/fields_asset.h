// Field-definition assets: YAML lists of field groups, kept in the executable as Base64 text of a
// zlib stream and registered by name at start-up (the index template and `export` read them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvane::zell {

struct FieldsAsset {
  std::string name;       // "quorvane"
  std::string file_name;  // "fields.yml"
  int priority = 0;       // lower first when assets are combined
  std::string base64;
};

// Adds an asset to the process-wide registry. Fails when `name`/`file_name` is already registered
// or when the text does not unpack.
Status RegisterFields(std::string_view name, std::string_view file_name, int priority,
                      std::string_view base64);

// The registered assets, ordered by priority, then name, then file name.
std::vector<FieldsAsset> RegisteredFields();

// The agent's own field definitions (Base64 of a zlib stream; see fields.yml next to this file).
std::string_view AssetFieldsYml();

// Registers AssetFieldsYml() as "quorvane", "fields.yml", priority 50. Called once at start-up; an
// error there aborts start-up.
Status RegisterQuorvaneFields();

// Decodes Base64 (whitespace ignored) and inflates the zlib stream.
Result<std::string> InflateAsset(std::string_view base64);

// Test support: empties the registry.
void ClearFieldsRegistryForTest();

}  // namespace quorvane::zell
