// The agent object the framework hosts: New, Run, Stop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/result.h"
#include "common/stop_signal.h"
#include "config/config.h"
#include "configsync/agent.h"
#include "logging/logger.h"
#include "zell/zell.h"

namespace quorvane::agent {

using ConfigSyncAgent = configsync::Agent;

// Collaborators of Run from other subsystems; tests replace them. The defaults are the board
// check, config sync's Bootstrap and the process-wide clock-sync start-up controller.
struct Services {
  // A rejection stops start-up before the clock-sync controller runs.
  std::function<Status(const config::Config&)> hardware_init;
  std::function<std::unique_ptr<ConfigSyncAgent>(config::Config&, const std::string& version,
                                                 const logging::Logger& logger)>
      config_sync_bootstrap;
  std::function<void(const StopSignal& done)> run_clock_sync;
  // Logs the hot-plug listener's stop line when a host-clock controller exists.
  std::function<void()> stop_phc_hot_plug;
};

Services DefaultServices();

class Quorvane final : public zell::Zeller {
 public:
  Quorvane(Services services);
  ~Quorvane() override;

  Status Run(zell::Zell& z) override;
  void Stop() override;

  const StopSignal& done() const { return done_; }

 private:
  void LogStartOfApplication() const;
  // Drains and stops the publisher, closes the client, then closes the stop signal. Unlocks `lk`.
  void CloseLocked(std::unique_lock<std::mutex>& lk);

  Services services_;
  StopSignal done_;
  // The event publisher stops on its own signal, so that it can drain before the client closes.
  StopSignal publisher_done_;
  logging::Logger logger_;

  std::mutex mu_;  // guards client_, config_sync_, publisher_ and stopped_
  std::shared_ptr<zell::Client> client_;
  std::unique_ptr<ConfigSyncAgent> config_sync_;
  std::jthread publisher_;
  bool stopped_ = false;
};

// The framework's agent constructor: unpacks `section` over the defaults and makes the agent.
Result<std::unique_ptr<zell::Zeller>> New(zell::Zell& z, const zell::ConfigNode& section,
                                          Services services = DefaultServices());

}  // namespace quorvane::agent
