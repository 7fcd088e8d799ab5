// The bodies of the telemetry and inventory reports. The collectors take every source they read
// as a parameter (servo snapshot, receiver and clock-generator reports, the temperature root,
// the host inventory, the clock), so tests and benchmarks give them fixed inputs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "clocksync/servo/offsets/telemetry.h"
#include "common/result.h"
#include "hostinventory/inventory.h"

namespace quorvane::configsync {

using TimePoint = std::chrono::system_clock::time_point;

struct TelemetryPPPApplied {
  std::string day;
  std::string tier;
  std::string verdict;
  TimePoint applied_at{};
  bool hp_honoured = false;
};

struct TelemetryPPPCheck {
  TimePoint checked_at{};
  std::string outcome;
  std::string day;
  std::string tier;
};

struct TelemetryPPPReceiver {
  std::string uri;
  std::string device_id;
  std::string source;
  std::optional<TelemetryPPPApplied> applied;
  std::optional<TelemetryPPPCheck> last_check;
};

struct TelemetryGNSSBandsSystem {
  std::string system;
  std::vector<std::string> bands;
  int dual_sats = 0;
};

struct TelemetryGNSSBands {
  std::string uri;
  std::string device_id;
  std::string source;
  TimePoint observed_at{};
  std::string verdict;
  std::vector<TelemetryGNSSBandsSystem> systems;
};

// One DPLL as the clock-generator monitor last saw it.
struct HoldoverReport {
  std::string uri;
  int dpll = 0;
  std::string state;  // "locked", "holdover", "unknown", ...
  bool stale = false;
  TimePoint since{};  // zero: never read
  TimePoint last_read_at{};
  bool since_observed = false;
};

// One receiver's security latches; absent: the receiver has no value.
struct SecurityReport {
  std::optional<bool> jamming;
  std::optional<bool> spoofing;
  std::optional<bool> osnma_failed;
};

struct SatCounts {
  int in_view = 0;
  int used = 0;
};

struct TelemetrySources {
  std::function<servo::offsets::TelemetrySnapshot()> snapshot;
  bool adjust_clock = false;  // clock_sync.adjust_clock, the steering flag before the servo runs
  std::function<std::optional<SatCounts>()> sat_counts;
  // Empty when no receiver is active.
  std::function<std::map<std::string, int>()> sats_by_constellation;
  std::function<std::vector<TelemetryPPPReceiver>()> ppp_reports;
  std::function<std::optional<TelemetryGNSSBands>()> bands_report;
  std::function<std::vector<HoldoverReport>()> holdover_reports;
  // Reading clears the receivers' latches.
  std::function<std::vector<SecurityReport>()> security_reports;
  std::string temperature_root = "/sys";
  std::function<TimePoint()> now;
};

// The telemetry body: always something to send.
std::string CollectTelemetry(const TelemetrySources& sources);

struct InventorySources {
  std::function<hostinventory::Report()> collect;
  std::function<std::vector<hostinventory::GNSSReceiver>()> receiver_identities;
  std::function<TimePoint()> now;
};

// The inventory body; an error when a list cannot be converted (nothing to send then).
Result<std::string> CollectInventory(const InventorySources& sources);

// Roll-ups, exposed for tests: "holdover" over fresh, known reports.
std::optional<bool> HoldoverFrom(const std::vector<HoldoverReport>& reports);

}  // namespace quorvane::configsync
