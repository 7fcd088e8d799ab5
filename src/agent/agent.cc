/*
 * Runs the agent's life cycle. New turns a configuration section into an agent; Run connects to
 * the publishing pipeline, starts the logging threads, checks the hardware, bootstraps config sync
 * and then stays in the clock-sync controller until that returns. Stop may come from another
 * thread meanwhile, so the client, config sync, publisher and stopped flag share one mutex, and
 * Run looks at the flag again after slow steps. Shutdown keeps one order: publisher drained,
 * client closed, general stop signal last.
 */
#include "agent/agent.h"

#include <fmt/format.h>

#include "build_info.h"
#include "clocksync/clients/vendors/hardware.h"
#include "clocksync/controller.h"
#include "clocksync/hostclocks/controller.h"
#include "config/access.h"
#include "config/config_loader.h"
#include "hostinfo/temperature/temperature.h"
#include "logging/associations.h"
#include "logging/pruning.h"
#include "logging/zell_logger.h"

namespace quorvane::agent {

Services DefaultServices() {
  Services s;
  s.hardware_init = [](const config::Config& cfg) { return hardware::Init(cfg); };
  s.config_sync_bootstrap = [](config::Config& cfg, const std::string& version,
                               const logging::Logger& logger) {
    return configsync::Bootstrap(cfg, version, logger);
  };
  s.run_clock_sync = [](const StopSignal& done) { clocksync::GetClockSyncController().Run(done); };
  s.stop_phc_hot_plug = [] {
    // The listener itself does not exist on this platform; only its stop line is logged, and only
    // through a host-clock controller that the servo has already made.
    if (auto* hc = hostclocks::ExistingHostClockController()) hc->StopPHCHotPlugListener();
  };
  return s;
}

Result<std::unique_ptr<zell::Zeller>> New(zell::Zell& z, const zell::ConfigNode& section,
                                          Services services) {
  std::vector<std::string> unknown;
  auto cfg = config::Unpack(section, &unknown);
  if (!cfg.ok()) return MakeError("Error reading config file: {}", cfg.message());
  // Stored process-wide because Run and Stop read the settings back through GetAppConfig, not from
  // the agent object.
  config::SetAppConfig(*cfg);
  config::SetZell(&z);
  auto agent = std::make_unique<Quorvane>(std::move(services));
  // Unknown keys are not fatal: each gives a warning and the agent is still returned.
  for (const auto& key : unknown) {
    logging::NewLogger("Quorvane").Warn(config::UnknownKeyWarning(key));
  }
  return std::unique_ptr<zell::Zeller>(std::move(agent));
}

Quorvane::Quorvane(Services services)
    : services_(std::move(services)), logger_(logging::NewLogger("Quorvane")) {}

Quorvane::~Quorvane() {
  // The publisher's loop watches this signal, not the jthread's own stop token, so without it the
  // join in the member's destructor could wait forever.
  publisher_done_.Stop();
  done_.Stop();
}

Status Quorvane::Run(zell::Zell& z) {
  if (z.publisher == nullptr) return MakeError("no publishing pipeline");
  zell::ClientConfig cc;
  cc.mode = zell::PublishMode::kDropIfFull;
  auto client = z.publisher->Connect(cc);
  if (!client.ok()) return client.error();

  {
    std::lock_guard lk(mu_);
    // A Stop that ran during Connect found no client to close, so the new one is closed here.
    if (stopped_) {
      (*client)->Close();
      return OkStatus();
    }
    client_ = *client;
    config::SetZellClient(client_);
  }
  logging::NewUriRegister();
  {
    std::lock_guard lk(mu_);
    publisher_ = std::jthread([this] { logging::RunZellLogging(publisher_done_); });
  }

  // Both end on the agent's stop signal, which every way out of Run below closes.
  std::jthread associations([this] { logging::RunAssociationsLogging(done_); });
  std::jthread temperatures([this] {
    logging::RunTemperatureLogging(
        done_, logging::TemperatureLogInterval,
        [] {
          temperature::Reading r = temperature::ReadSystem();
          logging::TemperatureReading out{r.cpu, {}};
          for (auto& s : r.sensors) out.sensors.push_back({std::move(s.name), s.temp_c});
          return out;
        },
        &logging::WriteSystemTemperature);
  });

  LogStartOfApplication();

  auto& cfg = config::GetAppConfig();
  if (Status st = services_.hardware_init(cfg); !st.ok()) {
    // Nothing else has started: hand over what was logged, then close the client.
    std::unique_lock lk(mu_);
    // If Stop came first, it does the same shutdown itself and must not be doubled.
    if (!stopped_) {
      stopped_ = true;
      CloseLocked(lk);
    }
    return st;
  }
  auto sync = services_.config_sync_bootstrap(cfg, std::string(build::kVersion), logger_);
  {
    std::lock_guard lk(mu_);
    config_sync_ = std::move(sync);
    // A Stop during the bootstrap saw a null config_sync_ and could not stop it, so that is made
    // up for here.
    if (stopped_ && config_sync_) config_sync_->Stop();
  }

  services_.run_clock_sync(done_);
  return OkStatus();
}

void Quorvane::Stop() {
  std::unique_lock lk(mu_);
  if (stopped_) return;
  // Set before CloseLocked drops the lock, so a second Stop returns at once, possibly while the
  // first is still draining.
  stopped_ = true;
  if (config_sync_) config_sync_->Stop();
  if (config::GetAppConfig().clock_sync.advanced.linux_specific.phc_hot_plug_enabled) {
    services_.stop_phc_hot_plug();
  }
  CloseLocked(lk);
}

void Quorvane::CloseLocked(std::unique_lock<std::mutex>& lk) {
  // Let the publisher hand over what is queued (bounded) before the client closes.
  publisher_done_.Stop();
  // Thread and client are taken under the lock but joined and closed without it, so a slow drain
  // does not hold up others waiting for mu_.
  std::jthread publisher = std::move(publisher_);
  auto client = client_;
  lk.unlock();
  if (publisher.joinable()) publisher.join();
  if (client) client->Close();
  done_.Stop();
}

void Quorvane::LogStartOfApplication() const {
  logger_.Info("Quorvane version {} started!", build::kVersion);
  logger_.Info("Operating System: {}", build::kOS);
  logger_.Info("System architecture is: {}", build::kArch);
}

}  // namespace quorvane::agent
