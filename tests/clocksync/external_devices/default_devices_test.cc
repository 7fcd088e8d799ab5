// The controller with this build's pollers: one entry of each vendor gives an Arista and a
// SecureSync poller; the OCP TAP entry is dropped after its device logs why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "clocksync/clients/vendors/securesync_fake.h"
#include "clocksync/external_devices/controller.h"
#include "support/log_events.h"

namespace quorvane::extdev {
namespace {

using namespace std::chrono_literals;

TEST(DefaultDevices, OnePollerPerVendorOcpTapRefused) {
  for (const char* v :
       {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"}) {
    unsetenv(v);
  }
  int leader = -1, follower = -1;
  char pty_name[256] = {};
  ASSERT_EQ(::openpty(&leader, &follower, pty_name, nullptr, nullptr), 0);
  test_support::FakeSecureSync gm;
  test_support::ClearLogEvents();

  config::ExternalDevice arista;
  arista.vendor = "arista_eos";
  arista.host = "127.0.0.1";
  arista.port = 1;  // nothing listens: the poller keeps trying
  arista.transport = "http";
  config::ExternalDevice orolia;
  orolia.vendor = "orolia_securesync";
  orolia.host = "127.0.0.1";
  orolia.port = static_cast<std::uint16_t>(gm.port());
  orolia.transport = "http";
  config::ExternalDevice tap;
  tap.vendor = "ocptap_temperature_sensor_v1";
  tap.host = "tap1";
  tap.device = pty_name;
  tap.baud = 9600;
  tap.interface = "eth7";
  std::vector<config::ExternalDevice> list = {arista, orolia, tap};

  StopSignal done;
  DeviceController c(done, DefaultDeviceFactories(), [list] { return list; });
  c.Start();
  EXPECT_EQ(c.size(), 2u);
  EXPECT_THAT(
      test_support::TakeLogMessages(),
      testing::Contains("[ExternalDevice/ocptap_temperature_sensor_v1/" + std::string(pty_name) +
                        "/eth7]: Unable to find PHC for interface eth7"));
  // The SecureSync poller's first tick comes after a second on the real ticker.
  bool polled = false;
  for (int i = 0; i < 300 && !polled; ++i) {
    for (const auto& s : gm.TakeSeen()) polled = polled || s.path == "/Oscillators/status.json";
    if (!polled) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(polled);
  const auto t0 = std::chrono::steady_clock::now();
  done.Stop();
  c.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ::close(leader);
  ::close(follower);
}

// A poller that runs until the signal it was handed fires.
class WaitingDevice final : public ExternaLDevice {
 public:
  explicit WaitingDevice(const StopSignal& stop) : stop_(stop) {}
  void Start() override {
    while (!stop_.stopped()) stop_.SleepUntil(std::chrono::steady_clock::now() + 1s);
  }

 private:
  const StopSignal& stop_;
};

// The controller only watches the agent's signal: its pollers wait on one the controller owns,
// so they stop with the agent's signal, and neither they nor the controller touch it after it
// is gone (the agent may end it first).
TEST(DeviceControllerStop, PollersNeverHoldTheAgentsSignal) {
  config::ExternalDevice entry;
  entry.vendor = "arista_eos";
  DeviceFactories f;
  std::vector<const StopSignal*> handed;
  f.arista = [&handed](const StopSignal& s, const config::ExternalDevice&) {
    handed.push_back(&s);
    return std::unique_ptr<ExternaLDevice>(new WaitingDevice(s));
  };
  auto list = [entry] { return std::vector<config::ExternalDevice>{entry, entry}; };

  auto done = std::make_unique<StopSignal>();
  {
    DeviceController c(*done, f, list);
    c.Start();
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_NE(handed[0], done.get());
    done->Stop();
    c.Join();
  }
  // The agent's signal goes first, never stopped: the controller's end still ends its pollers.
  done = std::make_unique<StopSignal>();
  auto c = std::make_unique<DeviceController>(*done, f, list);
  c->Start();
  done.reset();
  const auto t0 = std::chrono::steady_clock::now();
  c.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

}  // namespace
}  // namespace quorvane::extdev
