// The OCP TAP temperature sensor: readings arrive as text lines on a serial port and are
// published with the frequency adjustment of a network interface's hardware clock. This platform
// has no lookup from an interface to its hardware clock, so the constructor always refuses here;
// the reader is complete for a lookup that finds one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clocksync/external_devices/external_device.h"
#include "clocksync/servo/adjusttime/probes.h"
#include "common/result.h"
#include "common/stop_signal.h"
#include "config/config.h"
#include "logging/device_events.h"
#include "logging/logger.h"

namespace quorvane::vendors::ocptap {

enum DeviceKind { UNKNOWN = 0, TEMP_SENSOR_V1 = 1 };

inline constexpr std::size_t kMaxLineBytes = 4096;

// An interface's hardware clock, or nothing.
using PhcLookup = std::function<std::optional<adjusttime::PHCDevice>(const std::string& iface)>;
// The clock's frequency adjustment in ppb.
using FrequencyReader = std::function<std::int64_t(const adjusttime::PHCDevice&)>;

// This platform's lookup: no interface has a hardware clock.
std::optional<adjusttime::PHCDevice> NoPhcLookup(const std::string& iface);

// One reading: every '.' removed, then a trailing "\r\n" cut; the rest must be a signed decimal
// int64 ("23.45\r\n" -> 2345). Anything else is dropped.
std::optional<std::int64_t> ParseTemperatureLine(std::string_view line);

// Opens a serial port raw, 8N1, at a standard rate; -1 for a rate termios does not know.
int OpenSerialPort(const std::string& path, std::int64_t baud);

// The reader's loop over an open port: hands each line (with its line feed) to `line` until
// `done` fires. A port that hangs up or fails is tried again after a pause.
void ReadLines(int fd, const StopSignal& done, const std::function<void(std::string_view)>& line);

struct DeviceOptions {
  PhcLookup lookup = NoPhcLookup;
  FrequencyReader frequency;  // 0 when empty
  std::function<void(const logging::ExternalDeviceOcpTapTempSensorLogEntry&)> publish;
};

class OcpTapDevice final : public extdev::ExternaLDevice {
 public:
  ~OcpTapDevice() override;
  OcpTapDevice(const OcpTapDevice&) = delete;
  OcpTapDevice& operator=(const OcpTapDevice&) = delete;

  // Reads lines until the stop signal fires.
  void Start() override;

  const std::string& device_name() const { return device_name_; }

 private:
  friend std::unique_ptr<OcpTapDevice> NewDevice(const StopSignal&, const config::ExternalDevice&,
                                                 DeviceOptions);
  OcpTapDevice(const StopSignal& done, config::ExternalDevice entry, DeviceOptions options);
  void Handle(std::string_view line);

  const StopSignal& done_;
  config::ExternalDevice config_;
  DeviceOptions options_;
  std::string device_name_;
  logging::Logger logger_;
  int fd_ = -1;
  adjusttime::PHCDevice phc_;
};

// The device package's constructor: nothing when the port does not open or the interface has no
// hardware clock (each logged on the device's logger).
std::unique_ptr<OcpTapDevice> NewDevice(const StopSignal& done, const config::ExternalDevice& entry,
                                        DeviceOptions options = {});

// The controller's constructor: fails with "Unable to add external device for host: <host>".
Result<std::unique_ptr<OcpTapDevice>> NewOcpTapDevice(const StopSignal& done, DeviceKind kind,
                                                      const config::ExternalDevice& entry,
                                                      DeviceOptions options = {});

}  // namespace quorvane::vendors::ocptap
