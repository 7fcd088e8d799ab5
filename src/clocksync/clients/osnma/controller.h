// The OSNMA trust-bridge controller: it fetches trust material through the bridge and feeds it to
// the GNSS receiver. This build has no receiver driver, so Start always reports the receiver as
// absent; the bridge and the receiver are interfaces that the GNSS subsystem fills in.
#pragma once

#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/config.h"
#include "logging/logger.h"

namespace quorvane::osnma {

// The bridge's own defaults, kept when the configuration leaves a value empty or non-positive.
inline constexpr const char* kDefaultProxyURL = "http://127.0.0.1:8080";
inline constexpr std::int64_t kDefaultRetryAttempts = 3;

struct BridgeSettings {
  std::string proxy_url = kDefaultProxyURL;
  std::int64_t retry_attempts = kDefaultRetryAttempts;
  std::vector<std::string> signals;  // GNSSSignalTokens of the configuration
};

BridgeSettings SettingsFromConfig(const config::Config& cfg);

// The GNSS receiver the bridge writes to.
class Receiver {
 public:
  virtual ~Receiver() = default;
};

class Bridge {
 public:
  virtual ~Bridge() = default;
  virtual Status Start(std::stop_token ctx, Receiver& receiver) = 0;
  virtual Status Stop() = 0;
};

class Controller {
 public:
  // `bridge` may be null ("trust bridge not initialized"); `receiver` null means no receiver.
  Controller(BridgeSettings settings, std::unique_ptr<Bridge> bridge, Receiver* receiver,
             logging::Logger logger);

  // "trust bridge not initialized", "GNSS device not available", or the bridge's start result.
  Status Start();
  // Cancels the controller's context, stops the bridge (its error is returned) and clears the
  // current controller when it is this one.
  Status Stop();

  const BridgeSettings& settings() const { return settings_; }

 private:
  BridgeSettings settings_;
  std::unique_ptr<Bridge> bridge_;
  Receiver* receiver_;
  logging::Logger logger_;
  std::stop_source ctx_;
};

// Builds the controller from clock_sync.trust_bridge; "failed to create trust bridge: ..." when
// the bridge cannot be made.
Result<std::shared_ptr<Controller>> NewController(const config::Config& cfg,
                                                  const logging::Logger& logger);

void SetCurrentController(std::shared_ptr<Controller> controller);
std::shared_ptr<Controller> CurrentController();

}  // namespace quorvane::osnma
