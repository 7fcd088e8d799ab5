// Turning the framework's YAML tree into the configuration record and back into text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/config.h"
#include "zell/config_node.h"

namespace quorvane::config {

// Unpacks the agent's `quorvane` section over a copy of the defaults. A null section yields the
// defaults. Keys the record lacks are not errors: their dotted paths (with the "quorvane."
// prefix) are appended to `unknown_keys` when it is given, so the caller can warn about them.
Result<Config> Unpack(const zell::ConfigNode& section, std::vector<std::string>* unknown_keys);

// The same over every key: each value that cannot be read is appended to `errors` (its key keeps
// the default), so a check can name all of them at once. The record is complete either way.
Config UnpackAll(const zell::ConfigNode& section, std::vector<std::string>* unknown_keys,
                 std::vector<std::string>& errors);

// The warning for a key the record lacks (a dotted path as Unpack reports it), naming the
// closest known key when one is near: both `run` and `test config` print it.
std::string UnknownKeyWarning(std::string_view dotted_path);

// Every key in record order, as shown by "show startup-config", credentials masked.
std::string DumpConfig(const Config& config);

// The documented reference of every key of the `quorvane` section: type, meaning and default,
// from the same key tables that Unpack and DumpConfig walk. Committed as
// docs/quorvane.reference.yml; loading it gives the defaults back.
std::string ReferenceYaml();

// True when the dotted path (below `quorvane`, list indexes as numbers) names a credential.
bool IsSecretKey(std::string_view dotted_path);

}  // namespace quorvane::config
