// The board-composition check of the `hardware` section. `Check` is a pure function over a
// configuration and a host probe: it returns the lines to log, in order, and the message that stops
// start-up, if any. The agent calls `Init` once at start-up (it logs the lines on "Hardware");
// remote management runs `Check` on a delivered configuration before applying it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/config.h"

namespace quorvane::hardware {

// One resolved GNSS receiver of the time card.
struct Receiver {
  std::string Name;
  std::int64_t Priority = 0;  // N of "gnss<N>"
  std::string Chip;
  std::string Device;
  std::int64_t Baud = 0;
  bool MonitorOnly = false;
  bool operator==(const Receiver&) const = default;
};

enum class LineLevel { kInfo, kWarn, kError };

struct CheckLine {
  LineLevel level = LineLevel::kInfo;
  std::string text;
  bool operator==(const CheckLine&) const = default;
};

// What the check asks of the host. Called only on the legacy path (no `hardware` section).
struct HostProbe {
  std::function<bool()> is_compute_module;
};

// The probe of this host (/proc/cpuinfo, read once per process).
HostProbe SystemHostProbe();
// A probe over another cpuinfo file, read on each call.
HostProbe CpuinfoHostProbe(std::string cpuinfo_path);

struct CheckResult {
  // Every line the check logs, in order; a stop's own line is the last one.
  std::vector<CheckLine> lines;
  // The message that stops start-up (without the "hardware config: " prefix).
  std::optional<std::string> stop;
  std::set<std::string> features;   // ordered by bytes
  std::vector<Receiver> receivers;  // ascending priority
  bool strict = false;
};

CheckResult Check(const config::Config& cfg, const HostProbe& probe);

// The boards whose name a quick_config may give, in the order the refusal lists them.
const std::vector<std::string_view>& KnownVariants();
// The receiver chips the time card accepts.
bool IsReceiverChip(std::string_view chip);

// Runs the check once per process, logs its lines on the "Hardware" logger and returns the stop as
// "hardware config: <message>". Later calls return the first result without logging.
Status Init(const config::Config& cfg);

// The same with a probe of the caller's and no run-once guard (tests).
Status RunCheck(const config::Config& cfg, const HostProbe& probe);

}  // namespace quorvane::hardware
