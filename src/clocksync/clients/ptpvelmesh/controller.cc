/*
 * Turns the clock_sync.ptpvelmesh section into the mesh's Settings and, at most once per process,
 * builds the state over an adapter to the PTP engine. NewController holds g_mu from its first
 * check to the assignment, so two callers at once cannot build two, and the getter takes the same
 * lock and sees either null or a finished controller. A call made before the PTP controller exists
 * leaves the pointer null, so a later call can still succeed.
 */
#include "clocksync/clients/ptpvelmesh/controller.h"

#include <mutex>

#include "clocksync/clients/ptp/controller/controller.h"
#include "clocksync/clients/ptpvelmesh/feed_engine.h"
#include "clocksync/clients/ptpvelmesh/state.h"
#include "common/duration.h"
#include "config/access.h"
#include "utility/time_string.h"
#include "zell/agent_info.h"
#include "zell/zell.h"

namespace quorvane::velmesh {
namespace {

// Holds the mesh's state over the PTP engine; the node, the discovery and the loops are started
// by a later build of Start.
class StateController final : public Controller {
 public:
  StateController(std::unique_ptr<FeedEngine> engine, std::unique_ptr<State> state)
      : engine_(std::move(engine)), state_(std::move(state)) {}
  void Start() override {}

 private:
  // Declared before state_ and therefore destroyed after it, because the state was built with a
  // reference to this engine.
  std::unique_ptr<FeedEngine> engine_;
  std::unique_ptr<State> state_;
};

std::mutex g_mu;
Controller* g_controller = nullptr;  // made once, lives for the process

}  // namespace

Settings SettingsFromConfig(const config::Config& cfg, const logging::Logger& logger) {
  const auto& m = cfg.clock_sync.ptpvelmesh;
  Settings s;
  s.desired_connectedness = kDefaultDesiredConnectedness;
  // Zero or a negative count keeps the default of 20 and logs nothing.
  if (m.discovery.desired_connectedness > 0) {
    s.desired_connectedness = m.discovery.desired_connectedness;
    logger.Info("desired connectedness set to: {}", s.desired_connectedness);
  }
  // Text that does not parse is logged and otherwise treated like an empty setting: node_ttl stays
  // nullopt and the start goes on.
  if (!m.discovery.peer_timeout.empty()) {
    auto ttl = utility::ParseTimeString(m.discovery.peer_timeout);
    if (ttl.ok()) {
      s.node_ttl = *ttl;
      logger.Info("node ttl set to: {}", FormatDuration(*ttl));
    } else {
      logger.Error("invalid PTPVelmeshPeerTimeout: {}", ttl.message());
    }
  }
  s.domains = m.domains;
  s.interface = m.interface;
  s.seats_to_offer = m.seats_to_offer;
  s.seats_to_fill = m.seats_to_fill;
  s.concurrent_sources = m.concurrent_sources;
  s.preference_score = m.preference_score;
  s.keypath = m.keypath;
  s.debug = m.debug;
  s.mdns = m.discovery.mdns;
  s.dht = m.discovery.dht;
  s.dht_seed_list = m.discovery.dht_seed_list;
  s.capabilities = m.capabilities;
  s.active_sync_interval = m.active_sync_interval;
  s.active_delayrequest_interval = m.active_delayrequest_interval;
  s.monitor_sync_interval = m.monitor_sync_interval;
  s.monitor_delayrequest_interval = m.monitor_delayrequest_interval;
  s.reservations = m.reservations;
  s.is_better_factor = m.advanced.is_better_factor;
  s.eos_weight = m.advanced.eos_weight;
  s.base_hop_cost = m.advanced.base_hop_cost;
  s.swts_cost = m.advanced.swts_cost;
  s.hwts_cost = m.advanced.hwts_cost;
  const zell::Zell* z = config::GetZell();
  // The agent handle may be null or carry an empty host name; both cases fall back to asking for
  // the host name directly.
  s.friendly_name = z != nullptr && !z->info.hostname.empty() ? z->info.hostname : zell::Hostname();
  return s;
}

void NewController(const StopSignal& done) {
  std::lock_guard lk(g_mu);
  if (g_controller != nullptr) return;
  // The mesh takes the engine's clock identity and hands it the mesh domains: without the PTP
  // controller there is no mesh (the start-up controller reports it).
  ptp::Controller* ptp = ptp::GetController();
  if (ptp == nullptr) return;
  static const logging::Logger logger = logging::NewLogger("PTPVelmesh/Controller");
  auto engine = NewPtpFeedEngine(*ptp);
  auto state = NewState(SettingsFromConfig(config::GetAppConfig(), logger), *engine);
  // Moving the unique_ptr does not move the engine itself, so the reference handed to NewState
  // above stays valid.
  g_controller = new StateController(std::move(engine), std::move(state));
}

Controller* GetPTPVelmeshController() {
  std::lock_guard lk(g_mu);
  return g_controller;
}

}  // namespace quorvane::velmesh
