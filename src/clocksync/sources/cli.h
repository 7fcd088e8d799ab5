// The operator command that lists the configured time sources.
#pragma once

#include <string>
#include <vector>

#include "clocksync/sources/store.h"
#include "interactive/registry/registry.h"

namespace quorvane::sources {

// Text of "show configuration timesources"; the arguments are not used.
std::string GetConfigurationTimeSources(const TimeSourceStore& store,
                                        const std::vector<std::string>& args);

// Registers "show configuration timesources" over `store`, which must outlive `registry`'s use.
void RegisterConfigurationCommands(registry::Registry& registry, const TimeSourceStore& store);

}  // namespace quorvane::sources
