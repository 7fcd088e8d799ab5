/*
 * Ties a trust bridge to the configuration, the operator hooks and one process-wide slot.
 * NewController turns the configuration into settings, builds the bridge and registers hooks that
 * lead to SetEnabled. Start picks the receiver and hands the bridge ctx_, the stop signal its
 * waits run under, so ctx_ is stopped before the bridge is stopped or destroyed. settings_ is
 * guarded by the controller's own mutex, the slot by g_mu.
 */
#include "clocksync/clients/osnma/controller.h"

#include <mutex>

#include "config/access.h"
#include "config/card_config.h"

namespace quorvane::osnma {
namespace {

std::shared_mutex g_mu;
// A strong reference: the controller in the slot stays alive until it is cleared or replaced.
std::shared_ptr<Controller> g_current;

}  // namespace

BridgeSettings SettingsFromConfig(const config::Config& cfg) {
  BridgeSettings s;
  const auto& tb = cfg.clock_sync.trust_bridge;
  s.enabled = tb.osnma_enabled;
  // An empty URL or a retry count of zero or less keeps the default that BridgeSettings already
  // holds.
  if (!tb.proxy_url.empty()) s.proxy_url = tb.proxy_url;
  if (tb.retry_attempts > 0) s.retry_attempts = tb.retry_attempts;
  s.signals = config::GNSSSignalTokens(cfg);
  return s;
}

Controller::Controller(BridgeSettings settings, std::unique_ptr<Bridge> bridge,
                       std::shared_ptr<UbloxGNSSDevice> receiver, logging::Logger logger)
    : settings_(std::move(settings)),
      logger_(std::move(logger)),
      bridge_(std::move(bridge)),
      receiver_(std::move(receiver)) {}

Controller::~Controller() {
  // The context first, so that whatever the bridge runs ends at once; the bridge's destructor
  // then joins it.
  ctx_.Stop();
  bridge_.reset();
}

Status Controller::Start() {
  if (!bridge_) return MakeError("trust bridge not initialized");
  // Looked up at each Start, so a receiver registered after construction is found; NewController
  // passes none and relies on this.
  std::shared_ptr<UbloxGNSSDevice> receiver = receiver_ ? receiver_ : gnss::GnssClient();
  if (receiver == nullptr) return MakeError("GNSS device not available");
  return bridge_->Start(ctx_, std::move(receiver));
}

Status Controller::Stop() {
  ctx_.Stop();
  gnss::SetOSNMACLIHandlers(nullptr, nullptr);
  Status st = bridge_ ? bridge_->Stop() : OkStatus();
  ClearCurrentController(this);
  return st;
}

Status Controller::SetEnabled(bool on) {
  if (!bridge_) return MakeError("trust bridge not initialized");
  // The receiver switches first: if it fails, the live configuration and settings_ keep their old
  // values.
  if (Status st = bridge_->SetEnabled(ctx_, on); !st.ok()) return st;
  config::GetAppConfig().clock_sync.trust_bridge.osnma_enabled = on;
  std::lock_guard lk(mu_);
  settings_.enabled = on;
  return OkStatus();
}

BridgeSettings Controller::settings() const {
  std::lock_guard lk(mu_);
  return settings_;
}

Result<std::shared_ptr<Controller>> NewController(const config::Config& cfg,
                                                  const logging::Logger& logger, Clock& clock) {
  BridgeSettings settings = SettingsFromConfig(cfg);
  auto bridge = TrustBridge::New(settings, clock, logger);
  if (!bridge.ok()) return MakeError("failed to create trust bridge: {}", bridge.message());
  auto c = std::make_shared<Controller>(std::move(settings), std::move(*bridge), nullptr, logger);
  // The hooks hold the controller weakly: a hook called after the controller is gone does nothing.
  std::weak_ptr<Controller> weak = c;
  gnss::SetOSNMACLIHandlers(
      [weak]() -> Status {
        auto self = weak.lock();
        return self ? self->SetEnabled(true) : OkStatus();
      },
      [weak]() -> Status {
        auto self = weak.lock();
        return self ? self->SetEnabled(false) : OkStatus();
      });
  return c;
}

void SetCurrentController(std::shared_ptr<Controller> controller) {
  std::unique_lock lk(g_mu);
  g_current = std::move(controller);
}

void ClearCurrentController(const Controller* controller) {
  std::shared_ptr<Controller> cleared;  // released after the lock, possibly the last reference
  std::unique_lock lk(g_mu);
  // Comparing pointers keeps a late Stop of an older controller from clearing a newer one. The
  // release waits for the unlock because ~Controller joins the bridge's threads.
  if (g_current.get() == controller) cleared.swap(g_current);
  lk.unlock();
}

std::shared_ptr<Controller> CurrentController() {
  std::shared_lock lk(g_mu);
  return g_current;
}

}  // namespace quorvane::osnma
