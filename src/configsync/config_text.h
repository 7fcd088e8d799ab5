// Checks a configuration file delivered by the management backend before it may replace the
// host's own file: well-formed YAML without duplicate keys, no setting written twice with two
// different values (once dotted, once nested), a `quorvane` section, exactly one enabled output,
// and then what the agent itself would make of it at start: the loader and the board check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "clocksync/clients/vendors/hardware.h"
#include "common/result.h"
#include "zell/config_node.h"
#include "zell/yaml.h"

namespace quorvane::configsync {

// The whole configuration file, refusing an empty path, a missing or an empty file.
Result<std::string> ReadConfigFile(const std::string& path);

// Empty text and text the YAML layer refuses (syntax, duplicate keys, size) fail.
Status ValidateYAML(std::string_view data);

// Parses `data` as one document whose top level is a mapping; a text of comments alone is an
// empty mapping. Errors come as "invalid YAML: ...".
Result<zell::ConfigNode> ParseTopMapping(std::string_view data);

// The places a document sets through two spellings (dotted and nested) to different values,
// sorted byte-wise; a place may appear more than once.
std::vector<std::string> DottedKeyConflicts(const zell::ConfigNode& doc);

// Dotted keys expanded and merged into the nested tree, as the loader reads them.
zell::ConfigNode NormalizeDottedKeys(const zell::ConfigNode& doc);

// The structural checks of a delivered file. The error texts travel to the backend.
Status ValidateQuorvaneConfig(std::string_view data);

// Runs the agent's own loader over `data` in memory (parse, dotted keys, ${VAR} expansion, the
// output rule) and then the check `test config` makes (the framework's sections, the `quorvane`
// record, the rules the components start with, the board check): a file that passes would also
// start. Every problem found is named, joined by "; ". The texts go to the backend: a failure that
// only values put in by ${VAR} references cause names their key paths alone, never whether a
// variable is set nor what it holds.
Status CheckWithLoader(std::string_view data, const hardware::HostProbe& probe,
                       const zell::EnvLookup& getenv = zell::ProcessEnv);

}  // namespace quorvane::configsync
