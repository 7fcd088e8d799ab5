// The servo telemetry snapshot: the group of sources that disciplines the master host clock,
// condensed into one record for remote management.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "clocksync/servo/offsets/offsets.h"

namespace quorvane::servo::offsets {

struct SourceTelemetry {
  std::string Protocol{};
  std::string Ifname{};  // left out of JSON when empty
  std::int64_t OffsetNs = 0;
  std::string Role{};  // left out of JSON when empty
  bool Used = false;
  bool operator==(const SourceTelemetry&) const = default;
};

struct TelemetrySnapshot {
  std::int64_t MedianOffsetNs = 0;
  std::string SourceProtocol{};
  int SourcesActive = 0;
  std::vector<SourceTelemetry> Sources{};
  bool UsingSecondary = false;
  bool Steering = false;
  bool Valid = false;
  bool operator==(const TelemetrySnapshot&) const = default;
};

nlohmann::ordered_json SourceTelemetryJSON(const SourceTelemetry& s);

// What the servo controller knows; read fresh for every snapshot.
struct TelemetryInputs {
  bool ready = false;  // the controller finished its construction
  int pool = 0;        // source pool in use: 1 primary, 2 secondary
  Offsets* store = nullptr;
  std::string master_clock_name{};  // empty: none
  bool steering = false;            // clock_sync.adjust_clock
  // Host clock for an interface when it has one; empty: "system".
  std::function<std::string(const std::string& ifname)> clock_for_ifname{};
};

TelemetrySnapshot BuildTelemetrySnapshot(const TelemetryInputs& in);

// Process-wide: the controller installs its provider once it exists; before that (or with none)
// the snapshot is empty. Safe from any thread.
using TelemetryProvider = std::function<TelemetryInputs()>;
void SetTelemetryProvider(TelemetryProvider provider);
TelemetrySnapshot GetTelemetrySnapshot();

}  // namespace quorvane::servo::offsets
