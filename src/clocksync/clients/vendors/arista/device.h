// Arista EOS switch poller: once a second one "show ptp" + "show hostname" request through the
// eAPI client, published as one external-device event per tick whatever the request did.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clocksync/external_devices/external_device.h"
#include "common/clock.h"
#include "common/stop_signal.h"
#include "config/config.h"
#include "eapi/eapi.h"
#include "logging/device_events.h"
#include "logging/logger.h"

namespace quorvane::vendors::arista {

// A failing switch is reported once when its polls start failing and once when they work again,
// and at most one such failure report a minute, so a flapping switch cannot flood the log.
inline constexpr std::chrono::seconds kPollFailureLogInterval{60};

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
  // Logs the first failure of a run of failed polls, and the recovery that ends a logged run.
  void NoteOutcome(const Status& call);

  const StopSignal& done_;
  config::ExternalDevice config_;
  AristaOptions options_;
  logging::Logger logger_;
  int failed_polls_ = 0;         // in the current run of failures
  bool failure_logged_ = false;  // the current run's first failure was logged
  std::optional<Clock::Mono> last_failure_line_;
  std::unique_ptr<eapi::Node> node_;
  std::unique_ptr<eapi::EapiReqHandle> handle_;
};

// Always succeeds.
std::unique_ptr<AristaDevice> NewDevice(const StopSignal& done, const config::ExternalDevice& entry,
                                        AristaOptions options = {});

}  // namespace quorvane::vendors::arista
