// The mesh controller as the start-up controller sees it. The mesh itself lives behind this
// interface; until it is built, the controller made here reads its discovery settings, logs them
// and starts nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/stop_signal.h"
#include "config/config.h"
#include "logging/logger.h"

namespace quorvane::velmesh {

// The mesh's own settings, taken from clock_sync.ptpvelmesh when the controller is made.
struct Settings {
  std::int64_t desired_connectedness = 20;
  std::optional<std::chrono::nanoseconds> node_ttl;  // nullopt: peers never expire
  std::vector<std::uint8_t> domains;
  std::string interface;
  std::int64_t seats_to_offer = 0;
  std::int64_t seats_to_fill = 0;
  std::int64_t concurrent_sources = 0;
  std::int64_t preference_score = 0;
};

inline constexpr std::int64_t kDefaultDesiredConnectedness = 20;

// Reads the settings, logging the discovery choices on `logger` ("PTPVelmesh/Controller").
Settings SettingsFromConfig(const config::Config& cfg, const logging::Logger& logger);

class Controller {
 public:
  virtual ~Controller() = default;
  // Runs the mesh set-up and launches the mesh's tasks; returns at once.
  virtual void Start() = 0;
};

// Makes the process-wide mesh controller once (later calls do nothing). The PTP controller must
// exist already: the mesh takes its clock identity and mesh state.
void NewController(const StopSignal& done);

// The process-wide controller, or nullptr when none was made.
Controller* GetPTPVelmeshController();

}  // namespace quorvane::velmesh
