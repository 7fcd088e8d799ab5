// The OSNMA trust-bridge controller: it owns the trust bridge, starts it on the active GNSS
// receiver and stops it with the agent. This build has no receiver driver, so Start reports the
// receiver as absent unless a receiver has been registered (tests do).
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "clocksync/clients/osnma/trust_bridge.h"
#include "common/clock.h"
#include "common/result.h"
#include "common/stop_signal.h"
#include "config/config.h"
#include "logging/logger.h"

namespace quorvane::osnma {

// The bridge settings from clock_sync.trust_bridge and the configured signal tokens.
BridgeSettings SettingsFromConfig(const config::Config& cfg);

class Controller {
 public:
  // `bridge` may be null ("trust bridge not initialized"); `receiver` null means the active
  // receiver (the GNSS client registered at Start time).
  Controller(BridgeSettings settings, std::unique_ptr<Bridge> bridge,
             std::shared_ptr<UbloxGNSSDevice> receiver, logging::Logger logger);
  ~Controller();

  // "trust bridge not initialized", "GNSS device not available", or the bridge's start result.
  Status Start();
  // Cancels the controller's context, clears the operator hooks, stops the bridge (its error is
  // returned) and clears the current controller when it is this one. Safe to call twice.
  Status Stop();
  // Switches OSNMA in the receiver; on success the live configuration and the settings follow.
  Status SetEnabled(bool on);

  BridgeSettings settings() const;

 private:
  mutable std::mutex mu_;  // guards settings_
  BridgeSettings settings_;
  logging::Logger logger_;
  // Declared before the bridge: the bridge's loops wait on it until the bridge is gone.
  StopSignal ctx_;
  std::unique_ptr<Bridge> bridge_;
  std::shared_ptr<UbloxGNSSDevice> receiver_;
};

// Builds the controller and its trust bridge from clock_sync.trust_bridge, and registers the
// operator hooks that enable or disable OSNMA through it. "failed to create trust bridge: ..."
// when the bridge cannot be made. `clock` times the bridge (tests pass a manual one).
Result<std::shared_ptr<Controller>> NewController(const config::Config& cfg,
                                                  const logging::Logger& logger,
                                                  Clock& clock = SystemClock());

void SetCurrentController(std::shared_ptr<Controller> controller);
// Clears the slot only when it holds `controller`.
void ClearCurrentController(const Controller* controller);
std::shared_ptr<Controller> CurrentController();

}  // namespace quorvane::osnma
