#include "clocksync/external_devices/controller.h"

#include <mutex>

#include "config/access.h"

namespace quorvane::extdev {
namespace {

class PollerlessController final : public Controller {
 public:
  explicit PollerlessController(const StopSignal& done) : done_(done) {}
  void Start() override {
    devices_ = RecognisedDevices(config::GetAppConfig().clock_sync.external_devices);
  }

 private:
  const StopSignal& done_;
  std::vector<config::ExternalDevice> devices_;
};

std::mutex g_mu;
Controller* g_controller = nullptr;  // made once, lives for the process

}  // namespace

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

void NewController(const StopSignal& done) {
  std::lock_guard lk(g_mu);
  if (g_controller == nullptr) g_controller = new PollerlessController(done);
}

Controller* GetExternalDevicesController() {
  std::lock_guard lk(g_mu);
  return g_controller;
}

}  // namespace quorvane::extdev
