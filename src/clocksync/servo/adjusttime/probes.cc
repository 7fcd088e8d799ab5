/*
 * Answers questions about the host from /proc/cpuinfo and sysfs, and builds the record for the
 * system clock. The latch check reads sysfs only on a detected compute module, where it compares
 * each interface's driver with a fixed set. Functions that take a path or flag do the work; the
 * short forms feed them the real system locations. Interface names must pass IsSafeInterfaceName
 * before a path built from them is opened or followed.
 */
#include "clocksync/servo/adjusttime/probes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "clocksync/sources/codes.h"

namespace quorvane::adjusttime {
namespace {

const std::set<std::string>& SinglePPSLatchDrivers() {
  static const std::set<std::string> drivers{"bcmgenet", "macb"};
  return drivers;
}

}  // namespace

PHCDevice SystemClockDevice() {
  PHCDevice d;
  d.Interface_name = {sources::kSystemClockName};
  d.ClockID = 0;
  d.Phc_index = -1;
  d.TsInfo.Phc_index = -1;
  return d;
}

// A NUL is refused because c_str() would end there, so the path opened would differ from the one
// built.
bool IsSafeInterfaceName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

ComputeModule ProbeComputeModule(const std::string& cpuinfo_path) {
  ComputeModule cm;
  std::ifstream in(cpuinfo_path);
  if (!in) return cm;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  if (text.find("Compute Module 4") != std::string::npos) cm = {true, CM4};
  // Tested second, so a CM5 wins.
  if (text.find("Compute Module 5") != std::string::npos) cm = {true, CM5};
  return cm;
}

// The static keeps the first result, so the cpuinfo file is read once per process.
bool IsRPIComputeModule() {
  static const ComputeModule cm = ProbeComputeModule("/proc/cpuinfo");
  return cm.detected;
}

bool HasSinglePPSLatchAt(const std::vector<std::string>& names, bool is_compute_module,
                         const std::string& sysfs_net) {
  if (!is_compute_module) return false;
  for (const std::string& name : names) {
    if (!IsSafeInterfaceName(name)) continue;
    std::error_code ec;
    // The link's target ends in the driver's name, so a target of ".../drivers/macb" gives "macb".
    // An interface without such a link sets ec and is skipped, not treated as a failure.
    const std::filesystem::path target = std::filesystem::read_symlink(
        std::filesystem::path(sysfs_net) / name / "device" / "driver", ec);
    if (ec) continue;
    if (SinglePPSLatchDrivers().count(target.filename().string()) != 0) return true;
  }
  return false;
}

bool HasSinglePPSLatch(const std::vector<std::string>& names) {
  return HasSinglePPSLatchAt(names, IsRPIComputeModule(), "/sys/class/net");
}

std::string SetSysfsE810PPS(const PHCDevice& device, int channel, bool enable,
                            const std::string& sysfs_net) {
  const std::string iface = device.GetDeviceName();
  const std::string path =
      fmt::format("{}/{}/device/ptp/ptp{}/period", sysfs_net, iface, device.Phc_index);
  // The name comes from configuration: never let it walk out of the interface's directory.
  if (!IsSafeInterfaceName(iface)) {
    return fmt::format("unable to open {}: {}", path, "invalid interface name");
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return fmt::format("unable to open {}: {}", path, std::strerror(errno));
  const int en = enable ? 1 : 0;
  const std::string line = fmt::format("{} {} 0 {} 0\n", channel, en, en);
  const ssize_t n = ::write(fd, line.data(), line.size());
  // Saved before close(), which may overwrite errno. It has meaning only when n is negative; a
  // short write sets none.
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    return fmt::format("could not set {}: {}", path, n < 0 ? std::strerror(err) : "short write");
  }
  return fmt::format("set pps on {} channel {} ok", iface, channel);
}

}  // namespace quorvane::adjusttime
