// The mesh controller as the start-up controller sees it. The mesh itself lives behind this
// interface; the controller made here reads the settings, logs the discovery choices and builds
// the mesh's state over the PTP engine; its Start does not run the mesh yet.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "clocksync/clients/ptp/common/message.h"
#include "common/stop_signal.h"
#include "config/config.h"
#include "logging/logger.h"

namespace quorvane::velmesh {

// The mesh's own settings, taken from clock_sync.ptpvelmesh when the controller is made. Written
// during start only (here, by the state and by the host set-up) and read without a lock after.
struct Settings {
  std::int64_t desired_connectedness = 20;
  std::optional<std::chrono::nanoseconds> node_ttl;  // nullopt: peers never expire
  std::vector<std::uint8_t> domains;
  std::string interface;
  std::int64_t seats_to_offer = 0;
  std::int64_t seats_to_fill = 0;
  std::int64_t concurrent_sources = 0;
  std::int64_t preference_score = 0;

  std::string keypath;
  bool debug = false;
  bool mdns = true;
  bool dht = false;
  std::vector<std::string> dht_seed_list;
  std::vector<std::string> capabilities;  // "type-parameter"
  std::int8_t active_sync_interval = -3;
  std::int8_t active_delayrequest_interval = -3;
  std::int8_t monitor_sync_interval = 0;
  std::int8_t monitor_delayrequest_interval = 0;
  std::vector<std::string> reservations;  // "score:percentage[:domain,...]"
  float is_better_factor = 1.4f;
  float eos_weight = 1.0f;
  float base_hop_cost = 0;
  float swts_cost = 0;
  float hwts_cost = 0;
  // The agent's name in the setup messages: the framework's agent handle's host name.
  std::string friendly_name;

  // Filled at start: the domains in configured order (duplicates kept) and as a set, the PTP
  // engine's clock identity, and the host set-up's address and interface.
  std::vector<std::uint32_t> domain_list;
  std::set<std::uint32_t> domain_set;
  ptp::ClockIDField clock_id;
  std::string srcaddr;
  std::string iface;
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
