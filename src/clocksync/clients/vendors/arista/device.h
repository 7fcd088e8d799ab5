// Arista EOS switch poller: once a second one "show ptp" + "show hostname" request through the
// eAPI client, published as one external-device event per tick whatever the request did.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clocksync/external_devices/external_device.h"
#include "common/clock.h"
#include "common/stop_signal.h"
#include "config/config.h"
#include "eapi/eapi.h"
#include "logging/device_events.h"

namespace quorvane::vendors::arista {

// "0x00:1C:73:FF:FE:00:00:01" -> "001C73FFFE000001": a leading "0x" (on texts longer than one
// character) and every ":" removed; letter case kept.
std::string transformClockId(std::string_view id);

struct AristaOptions {
  Clock* clock = nullptr;        // the ticker's clock; the system clock when null
  eapi::ConnectOptions connect;  // socket path, CA file (tests); stop is set by the device
  // Where the events go; the event log when empty.
  std::function<void(const logging::ExternalDeviceLogEntry&)> publish;
};

class AristaDevice final : public extdev::ExternaLDevice {
 public:
  AristaDevice(const StopSignal& done, config::ExternalDevice entry, AristaOptions options = {});

  // Connects and polls every second until the stop signal fires. When the entry's transport is
  // unknown, logs why and returns at once: the switch cannot be polled, the agent runs on.
  void Start() override;

  // One request and its event. Connect must have succeeded (Start does it first).
  Status Connect();
  void PollOnce();
  // The connection's URL (no credentials), for tests.
  std::string URL() const;

 private:
  const StopSignal& done_;
  config::ExternalDevice config_;
  AristaOptions options_;
  std::unique_ptr<eapi::Node> node_;
  std::unique_ptr<eapi::EapiReqHandle> handle_;
};

// Always succeeds.
std::unique_ptr<AristaDevice> NewDevice(const StopSignal& done, const config::ExternalDevice& entry,
                                        AristaOptions options = {});

}  // namespace quorvane::vendors::arista
