// The check of a whole configuration tree without starting anything: what `test config` prints
// and what a configuration delivered by the management backend must pass before it is written.
// Both go through CheckSettings, so a file one of them accepts the other accepts too.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zell/config_node.h"
#include "zell/zell.h"

namespace quorvane::zell {

struct OutputContext;

// What a check found: errors stop `run` (or make a setting that can never work), warnings are
// what `run` would log and carry on without.
struct SectionCheck {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// The agent's check of its own section (a null node when the file has none).
using SectionChecker = std::function<SectionCheck(const ConfigNode& section)>;

// In order: the framework's sections as `run` reads them (logging, queue, output, processors),
// top-level sections nobody reads (warnings), then the agent's section `agent_name` through
// `check_section`. Each problem is one entry; one bad section never hides another.
SectionCheck CheckSettings(const ConfigNode& root, const OutputContext& ctx,
                           std::string_view agent_name, const SectionChecker& check_section);

}  // namespace quorvane::zell
