/*
 * Runs the checks of a configuration tree in sequence and gathers their findings into one
 * SectionCheck, with no early return, so later steps still report after a failure. Logging and
 * pipeline problems become errors, unread top-level keys become warnings, and the agent's callback
 * may add both.
 */
#include "zell/settings_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "zell/logp.h"
#include "zell/outputs.h"
#include "zell/pipeline.h"
#include "zell/scalar.h"

namespace quorvane::zell {

SectionCheck CheckSettings(const ConfigNode& root, const OutputContext& ctx,
                           std::string_view agent_name, const SectionChecker& check_section) {
  SectionCheck found;
  // The parsed logging settings are discarded; only the failure matters, so this step adds at most
  // one error.
  if (auto log = LogConfigFromNode(Lookup(root, "logging"), ctx.paths); !log.ok()) {
    found.errors.push_back(log.message());
  }
  for (auto& e : CheckPipelineSettings(root, ctx)) found.errors.push_back(std::move(e));

  // The framework reads these sections and the agent its own; anything else is ignored by `run`,
  // which is most often a section written one level too high or misspelt.
  static constexpr std::array<std::string_view, 4> kFramework = {"logging", "output", "processors",
                                                                 "queue"};
  if (root.is_map()) {
    for (const auto& [key, value] : root.map) {
      const std::string_view k = key;
      // The prefix test covers dotted output keys only: "output.file" passes, while
      // "logging.level" matches no entry and draws the warning.
      if (k == agent_name || k.starts_with("output.") ||
          std::find(kFramework.begin(), kFramework.end(), k) != kFramework.end()) {
        continue;
      }
      found.warnings.push_back(fmt::format(
          "unknown top-level section {} ignored (read are {}, logging, output, processors and "
          "queue; the agent's own settings go under {})",
          key, agent_name, agent_name));
    }
  }

  // Calling an empty std::function would throw, so without a checker the agent's section goes
  // unchecked.
  if (check_section) {
    static const ConfigNode kNull;
    const ConfigNode* section = root.Find(agent_name);
    SectionCheck agent = check_section(section ? *section : kNull);
    found.errors.insert(found.errors.end(), agent.errors.begin(), agent.errors.end());
    found.warnings.insert(found.warnings.end(), agent.warnings.begin(), agent.warnings.end());
  }
  return found;
}

}  // namespace quorvane::zell
