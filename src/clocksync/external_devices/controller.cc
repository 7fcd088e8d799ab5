/*
 * Turns the configured device list into running pollers: Start reads the list, loadConfig picks a
 * factory by vendor, and each device that a factory returns gets a thread. Pollers receive the
 * controller's own stop signal, which follows the caller's through a stop callback. Ending goes
 * stop first, then join. NewController and GetExternalDevicesController share one mutex-guarded
 * instance, which is created but not started here.
 */
#include "clocksync/external_devices/controller.h"

#include <mutex>

#include "clocksync/clients/vendors/arista/device.h"
#include "clocksync/clients/vendors/ocptap/device.h"
#include "clocksync/clients/vendors/orolia/device.h"
#include "config/access.h"

namespace quorvane::extdev {
namespace {

std::mutex g_mu;
Controller* g_controller = nullptr;  // made once, lives for the process

}  // namespace

// Tests the same three vendors as the branches in loadConfig, so a vendor added to one has to be
// added to the other.
std::vector<config::ExternalDevice> RecognisedDevices(
    const std::vector<config::ExternalDevice>& devices) {
  std::vector<config::ExternalDevice> out;
  for (const auto& d : devices) {
    if (d.vendor == kAristaEOS || d.vendor == kOroliaSecureSync ||
        d.vendor == kOcpTapTemperatureSensorV1) {
      out.push_back(d);
    }
  }
  return out;
}

DeviceFactories DefaultDeviceFactories() {
  DeviceFactories f;
  f.arista = [](const StopSignal& done,
                const config::ExternalDevice& entry) -> std::unique_ptr<ExternaLDevice> {
    return vendors::arista::NewDevice(done, entry);
  };
  f.orolia = [](const StopSignal& done,
                const config::ExternalDevice& entry) -> std::unique_ptr<ExternaLDevice> {
    return vendors::orolia::NewDevice(done, entry);
  };
  f.ocptap = [](const StopSignal& done,
                const config::ExternalDevice& entry) -> std::unique_ptr<ExternaLDevice> {
    // The device logs why it could not be made; the controller adds no line of its own.
    auto d = vendors::ocptap::NewOcpTapDevice(done, vendors::ocptap::TEMP_SENSOR_V1, entry);
    // The result may be dereferenced only after this check; nullptr makes loadConfig skip the
    // entry.
    if (!d.ok()) return nullptr;
    return std::move(*d);
  };
  return f;
}

// If `done` has already stopped, the callback runs inside this initialiser, before the later
// members exist. That works because it touches only stop_, which is declared ahead of it.
DeviceController::DeviceController(const StopSignal& done, DeviceFactories factories,
                                   std::function<std::vector<config::ExternalDevice>()> devices)
    : follow_done_(done.token(), std::function<void()>([this] { stop_.Stop(); })),
      factories_(std::move(factories)),
      list_(std::move(devices)) {
  if (!list_) list_ = [] { return config::GetAppConfig().clock_sync.external_devices; };
}

DeviceController::~DeviceController() {
  // Join waits for pollers that run until the signal fires, so reversing these two calls could
  // block forever.
  stop_.Stop();
  Join();
}

void DeviceController::loadConfig() {
  for (const config::ExternalDevice& entry : list_()) {
    const DeviceFactory* make = nullptr;
    if (entry.vendor == kAristaEOS) {
      make = &factories_.arista;
    } else if (entry.vendor == kOroliaSecureSync) {
      make = &factories_.orolia;
    } else if (entry.vendor == kOcpTapTemperatureSensorV1) {
      make = &factories_.ocptap;
    }
    // Unknown vendors and empty factory slots are both skipped without ending the loop.
    if (make == nullptr || !*make) continue;
    if (auto device = (*make)(stop_, entry)) devices_.push_back(std::move(device));
  }
}

// A second call returns early, so devices are not built twice.
void DeviceController::Start() {
  if (started_) return;
  started_ = true;
  loadConfig();
  threads_.reserve(devices_.size());
  for (auto& device : devices_) {
    // The thread borrows the device. devices_ is declared before threads_, so it is destroyed
    // after them.
    threads_.emplace_back([d = device.get()] { d->Start(); });
  }
}

void DeviceController::Join() {
  for (auto& t : threads_) {
    // Lets Join run twice, as when an explicit call is followed by the destructor.
    if (t.joinable()) t.join();
  }
}

void NewController(const StopSignal& done) {
  std::lock_guard lk(g_mu);
  if (g_controller == nullptr) {
    g_controller = new DeviceController(done, DefaultDeviceFactories());
  }
}

Controller* GetExternalDevicesController() {
  std::lock_guard lk(g_mu);
  return g_controller;
}

}  // namespace quorvane::extdev
