// The config-sync agent as the agent core sees it: Bootstrap at start, Stop at the end.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "logging/logger.h"

namespace quorvane::configsync {

inline constexpr std::chrono::minutes kDefaultPollInterval{5};
inline constexpr std::chrono::seconds kDefaultCommandPollInterval{30};

class Agent {
 public:
  virtual ~Agent() = default;
  // Closes the agent's own stop signal and logs "Config sync agent stopped" on "ConfigSync".
  virtual void Stop() = 0;
};

// Starts the config-sync agent when config_sync.enabled is on; nullptr when it is off or the
// agent cannot start (logged on `logger`).
std::unique_ptr<Agent> Bootstrap(config::Config& cfg, std::string_view version,
                                 const logging::Logger& logger);

}  // namespace quorvane::configsync
