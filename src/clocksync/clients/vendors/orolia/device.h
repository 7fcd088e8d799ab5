// The SecureSync poller: logs in to the device's REST interface, finds its PTP and GNSS cards and
// its host name, and publishes one grandmaster event a second (oscillator state every tick, PTP
// and GNSS state every 15th). One poller per configured device, run on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "clocksync/external_devices/external_device.h"
#include "common/clock.h"
#include "common/http/client.h"
#include "common/stop_signal.h"
#include "config/config.h"
#include "logging/device_events.h"
#include "logging/logger.h"

namespace quorvane::vendors::orolia {

inline constexpr std::string_view kDeviceType = "gm_orolia_securesync";
inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr std::int64_t kCardReadEvery = 15;

struct DeviceOptions {
  Clock* clock = nullptr;  // the ticker's clock; the system's when null
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  std::string ca_file;  // trust anchors (tests); system store otherwise
  // Where each tick's entry goes; the event log when empty.
  std::function<void(const logging::ExternalGMDeviceLogEntry&)> publish;
  std::ostream* out = nullptr;  // standard output when null
};

struct ClientState {
  bool authenticationCompleted = false;
  bool featuresLoaded = false;
  bool EthernetServiceLoaded = false;
};

class OroliaDevice final : public extdev::ExternaLDevice {
 public:
  OroliaDevice(const StopSignal& done, config::ExternalDevice entry, DeviceOptions options = {});

  // The tick loop; returns when the stop signal fires.
  void Start() override;

  // One tick (the loop's body).
  void DoPeriodic();

  const ClientState& state() const { return state_; }
  const std::string& base_url() const { return base_url_; }

 private:
  http::Reply Send(std::string method, const std::string& path, std::string body);
  void DoLogin();
  void DoLoadFeatures();
  void DoLoadEthernetService();
  void GetOscillatorStatus(logging::ExternalGMDeviceLogEntry& entry);
  void GetPTPGbStatus(logging::ExternalGMDeviceLogEntry& entry);
  void GetGNSSStatus(logging::ExternalGMDeviceLogEntry& entry);

  const StopSignal& done_;
  config::ExternalDevice config_;
  DeviceOptions options_;
  logging::Logger logger_;
  http::Client client_;
  std::string base_url_;
  ClientState state_;
  logging::ExternalGMDeviceLogEntry log_entry_;  // the template of every tick's entry
  std::string ptp_gb_feature_id_;
  std::string gnss_feature_id_;
  std::int64_t counter_ = 0;
};

// "<transport>://<host>[:<port>]": an IPv6 host in brackets; port 0 leaves the scheme's default.
std::string BaseURL(const config::ExternalDevice& entry);

// The controller's constructor: always succeeds.
std::unique_ptr<OroliaDevice> NewDevice(const StopSignal& done, const config::ExternalDevice& entry,
                                        DeviceOptions options = {});

}  // namespace quorvane::vendors::orolia
