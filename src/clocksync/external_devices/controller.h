// The external-device controller as the start-up controller sees it: one poller per recognised
// device, each stopping on the agent's stop signal. The vendor pollers are not part of this build
// yet; Start picks out the recognised entries and launches nothing.
#pragma once

#include <string_view>
#include <vector>

#include "common/stop_signal.h"
#include "config/config.h"

namespace quorvane::extdev {

inline constexpr std::string_view kAristaEOS = "arista_eos";
inline constexpr std::string_view kOroliaSecureSync = "orolia_securesync";
inline constexpr std::string_view kOcpTapTemperatureSensorV1 = "ocptap_temperature_sensor_v1";

// The entries whose vendor has a poller, in configuration order; others are ignored.
std::vector<config::ExternalDevice> RecognisedDevices(
    const std::vector<config::ExternalDevice>& devices);

class Controller {
 public:
  virtual ~Controller() = default;
  // Makes and launches the pollers; returns at once.
  virtual void Start() = 0;
};

// Makes the process-wide controller once (later calls do nothing); it keeps `done` for its
// pollers.
void NewController(const StopSignal& done);

// The process-wide controller, or nullptr before NewController.
Controller* GetExternalDevicesController();

}  // namespace quorvane::extdev
