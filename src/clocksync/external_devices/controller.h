// The external-device controller: one poller per configured device of a known vendor, each on a
// thread of its own until the agent's stop signal fires. The controller neither talks to devices
// nor publishes: every poller publishes its own events.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "clocksync/external_devices/external_device.h"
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
  // Waits for every poller to end (they end on the stop signal).
  virtual void Join() {}
};

// Makes one vendor's poller for an entry, or nullptr when the entry cannot be polled (the
// factory logs why itself).
using DeviceFactory = std::function<std::unique_ptr<ExternaLDevice>(const StopSignal&,
                                                                    const config::ExternalDevice&)>;

struct DeviceFactories {
  DeviceFactory arista;
  DeviceFactory orolia;
  DeviceFactory ocptap;
};

// The pollers of this build.
DeviceFactories DefaultDeviceFactories();

class DeviceController final : public Controller {
 public:
  // `devices` is read at Start (the process-wide configuration's list by default). `done` is
  // only watched, never kept: the pollers wait on the controller's own signal, which `done`
  // stopping (or the controller's end) stops, so `done` may go away before the controller.
  DeviceController(const StopSignal& done, DeviceFactories factories,
                   std::function<std::vector<config::ExternalDevice>()> devices = {});
  ~DeviceController() override;  // stops its pollers and joins
  DeviceController(const DeviceController&) = delete;
  DeviceController& operator=(const DeviceController&) = delete;

  void Start() override;
  void Join() override;
  // Pollers built by Start.
  std::size_t size() const { return devices_.size(); }

 private:
  // Builds the pollers, in configuration order, by an exact match of the vendor.
  void loadConfig();

  StopSignal stop_;  // what the pollers wait on; outlives them (declared first)
  std::stop_callback<std::function<void()>> follow_done_;
  DeviceFactories factories_;
  std::function<std::vector<config::ExternalDevice>()> list_;
  std::vector<std::unique_ptr<ExternaLDevice>> devices_;
  std::vector<std::jthread> threads_;
  bool started_ = false;
};

// Makes the process-wide controller once (later calls do nothing); its pollers stop when `done`
// does.
void NewController(const StopSignal& done);

// The process-wide controller, or nullptr before NewController.
Controller* GetExternalDevicesController();

}  // namespace quorvane::extdev
