#include "clocksync/clients/osnma/controller.h"

#include <mutex>

#include "config/card_config.h"

namespace quorvane::osnma {
namespace {

// The bridge before the trust-material client exists: it holds its settings and fetches nothing.
class IdleBridge final : public Bridge {
 public:
  explicit IdleBridge(BridgeSettings settings) : settings_(std::move(settings)) {}
  Status Start(std::stop_token, Receiver&) override { return OkStatus(); }
  Status Stop() override { return OkStatus(); }

 private:
  BridgeSettings settings_;
};

std::shared_mutex g_mu;
std::shared_ptr<Controller> g_current;

}  // namespace

BridgeSettings SettingsFromConfig(const config::Config& cfg) {
  BridgeSettings s;
  const auto& tb = cfg.clock_sync.trust_bridge;
  if (!tb.proxy_url.empty()) s.proxy_url = tb.proxy_url;
  if (tb.retry_attempts > 0) s.retry_attempts = tb.retry_attempts;
  s.signals = config::GNSSSignalTokens(cfg);
  return s;
}

Controller::Controller(BridgeSettings settings, std::unique_ptr<Bridge> bridge, Receiver* receiver,
                       logging::Logger logger)
    : settings_(std::move(settings)),
      bridge_(std::move(bridge)),
      receiver_(receiver),
      logger_(std::move(logger)) {}

Status Controller::Start() {
  if (!bridge_) return MakeError("trust bridge not initialized");
  if (receiver_ == nullptr) return MakeError("GNSS device not available");
  return bridge_->Start(ctx_.get_token(), *receiver_);
}

Status Controller::Stop() {
  ctx_.request_stop();
  Status st = bridge_ ? bridge_->Stop() : OkStatus();
  std::shared_ptr<Controller> cleared;  // released after the lock, possibly the last reference
  {
    std::unique_lock lk(g_mu);
    if (g_current.get() == this) cleared.swap(g_current);
  }
  return st;
}

Result<std::shared_ptr<Controller>> NewController(const config::Config& cfg,
                                                  const logging::Logger& logger) {
  BridgeSettings settings = SettingsFromConfig(cfg);
  auto bridge = std::make_unique<IdleBridge>(settings);
  // No receiver driver on this platform.
  return std::make_shared<Controller>(std::move(settings), std::move(bridge), nullptr, logger);
}

void SetCurrentController(std::shared_ptr<Controller> controller) {
  std::unique_lock lk(g_mu);
  g_current = std::move(controller);
}

std::shared_ptr<Controller> CurrentController() {
  std::shared_lock lk(g_mu);
  return g_current;
}

}  // namespace quorvane::osnma
