// Host probes and the clock device record. The agent has one device, the system clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::adjusttime {

inline constexpr int NOT_CM4 = 0;
inline constexpr int CM4 = 4;
inline constexpr int CM5 = 5;

// The kernel's hardware time-stamping capability record.
struct PhcTsInfo {
  uint32_t cmd = 0;
  uint32_t so_timestamping = 0;
  int32_t Phc_index = -1;
  uint32_t tx_types = 0;
  uint32_t tx_reserved[3] = {0, 0, 0};
  uint32_t rx_filters = 0;
  uint32_t rx_reserved[3] = {0, 0, 0};
};

// The record behind every host clock.
struct PHCDevice {
  int32_t Phc_index = -1;
  std::vector<std::string> Interface_name;  // the first entry is the clock's name
  int32_t Fd = -1;
  uint32_t ClockID = 0;
  PhcTsInfo TsInfo;

  std::string GetDeviceName() const { return Interface_name.empty() ? "" : Interface_name[0]; }
  uint32_t GetDeviceClockID() const { return ClockID; }
  int64_t GetMaxAdjust() const { return 0; }  // none reported for the system clock
};

// The system clock's device: name "system", ClockID 0, Phc_index -1.
PHCDevice SystemClockDevice();

// True for a name that may be joined into a sysfs path: not empty, no "/", not "." or "..".
bool IsSafeInterfaceName(std::string_view name);

// Compute-module probe over the cpuinfo file (default /proc/cpuinfo). The process-wide probe runs
// once; the parameterised form is for tests.
struct ComputeModule {
  bool detected = false;
  int type = NOT_CM4;
};
ComputeModule ProbeComputeModule(const std::string& cpuinfo_path);
bool IsRPIComputeModule();

// True when some interface's network driver latches only one PPS edge ("bcmgenet", "macb").
// Only compute modules are probed. `sysfs_net` is the /sys/class/net directory.
bool HasSinglePPSLatch(const std::vector<std::string>& names);
bool HasSinglePPSLatchAt(const std::vector<std::string>& names, bool is_compute_module,
                         const std::string& sysfs_net);

// Writes "<channel> <en> 0 <en> 0\n" to <sysfs_net>/<iface>/device/ptp/ptp<index>/period and
// returns the status text. No caller on this platform.
std::string SetSysfsE810PPS(const PHCDevice& device, int channel, bool enable,
                            const std::string& sysfs_net = "/sys/class/net");

}  // namespace quorvane::adjusttime
