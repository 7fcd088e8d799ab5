/*
 * Wires the config-sync agent to this process. Bootstrap turns the loaded configuration into an
 * AgentConfig, fills AgentDeps with collectors and command handlers, and builds a SyncAgent from
 * both. The collectors are closures that gather their sources anew on each call, so a report shows
 * the state at the time it is made. The running agent is handed out inside a wrapper that ties the
 * process-wide receiver identity listener to the agent's lifetime.
 */
#include "configsync/agent.h"

#include <chrono>

#include "build_info.h"
#include "clocksync/clients/clockgen/holdover.h"
#include "clocksync/clients/gnss/reports.h"
#include "clocksync/servo/offsets/telemetry.h"
#include "config/access.h"
#include "configsync/commands.h"
#include "configsync/receiver_sources.h"
#include "configsync/reports.h"
#include "configsync/sync_agent.h"
#include "hostinventory/inventory.h"

namespace quorvane::configsync {
namespace {

std::vector<HoldoverReport> ClockGenHoldoverReports() {
  std::vector<HoldoverReport> out;
  for (const clockgen::HoldoverReport& r :
       clockgen::HoldoverReports(std::chrono::system_clock::now())) {
    out.push_back({.uri = r.Uri,
                   .dpll = r.DpllID,
                   .state = r.State,
                   .stale = r.Stale,
                   .since = r.Since,
                   .last_read_at = r.LastReadAt,
                   .since_observed = r.SinceObserved});
  }
  return out;
}

// The report collectors over this process's sources. Receivers and clock generators have no
// driver on this platform, so their parts of the bodies stay empty at run time.
ReportCollector TelemetryCollector(bool adjust_clock) {
  // The flag is captured by value because the closure outlives this call; a later change of the
  // setting does not reach it.
  return [adjust_clock]() -> std::optional<std::string> {
    TelemetrySources src;
    src.snapshot = [] { return servo::offsets::GetTelemetrySnapshot(); };
    AddReceiverSources(src);
    src.holdover_reports = ClockGenHoldoverReports;
    src.adjust_clock = adjust_clock;
    src.now = [] { return std::chrono::system_clock::now(); };
    return CollectTelemetry(src);
  };
}

ReportCollector InventoryCollector() {
  return []() -> std::optional<std::string> {
    InventorySources src;
    src.collect = [] { return hostinventory::Collect("", ""); };
    AddReceiverSources(src);
    src.now = [] { return std::chrono::system_clock::now(); };
    Result<std::string> body = CollectInventory(src);
    // A failed collection becomes nullopt, and its error text is dropped here.
    if (!body.ok()) return std::nullopt;
    return *body;
  };
}

// The sync agent as the agent core holds it: while it lives, a change of a receiver's identity
// asks it for an inventory report; the listener is taken back before the agent goes away.
class ReceiverListeningAgent final : public Agent {
 public:
  // The listener holds a raw pointer into agent_, so it must be cleared before agent_ is
  // destroyed.
  explicit ReceiverListeningAgent(std::unique_ptr<SyncAgent> agent) : agent_(std::move(agent)) {
    SyncAgent* a = agent_.get();
    gnss::SetReceiverIdentityListener([a] { a->RequestInventoryReport(); });
  }
  ~ReceiverListeningAgent() override { gnss::SetReceiverIdentityListener(nullptr); }
  void Stop() override {
    // Cleared before the agent stops, so that a change arriving during shutdown is not turned into
    // a new request. The destructor clears it again for an owner that never called Stop.
    gnss::SetReceiverIdentityListener(nullptr);
    agent_->Stop();
  }

 private:
  std::unique_ptr<SyncAgent> agent_;
};

}  // namespace

std::unique_ptr<Agent> Bootstrap(config::Config& cfg, std::string_view version,
                                 const logging::Logger& logger) {
  if (!cfg.config_sync.enabled) return nullptr;
  zell::Zell* z = config::GetZell();
  AgentConfig ac = AgentConfigFrom(cfg, z ? z->config_file : std::string(), logger);
  AgentDeps deps;
  deps.agent_version = std::string(version);
  deps.telemetry = TelemetryCollector(cfg.clock_sync.adjust_clock);
  deps.inventory = InventoryCollector();
  deps.commands = BuiltinCommandHandlers(ResolveExecutable());
  auto agent = SyncAgent::New(ac, std::move(deps));
  if (!agent.ok()) {
    // The caller gets nullptr here just as when the feature is off; only this log line tells the
    // two apart.
    logger.Error(
        "Config sync is enabled but the agent could not start, so this device will NOT appear "
        "in the portal: {}",
        agent.message());
    return nullptr;
  }
  // Taken before the move below empties `agent`; the SyncAgent itself stays at the same address
  // inside the wrapper.
  SyncAgent* started = agent->get();
  auto listening = std::make_unique<ReceiverListeningAgent>(std::move(*agent));
  started->Start(logger);
  return listening;
}

}  // namespace quorvane::configsync
