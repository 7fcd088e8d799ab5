/*
 * Publishes peer associations and host temperatures, each on its own ticker loop. Association
 * updates go through a bounded conduit to an update thread, which files them by URI, and each tick
 * publishes the entries that changed since the last one. GetAssociationsLogger feeds the conduit
 * by installing itself as the association sink of the time-source events.
 */
#include "logging/associations.h"

#include <thread>
#include <utility>

#include "common/ticker.h"
#include "logging/clock_events.h"
#include "logging/zell_logger.h"

namespace quorvane::logging {

AssociationsLogger::AssociationsLogger(Clock& clock, std::chrono::nanoseconds interval,
                                       Logger logger)
    : clock_(clock), interval_(interval), logger_(std::move(logger)) {}

void AssociationsLogger::SubmitAssociationsUpdate(AssociationUpdate update) {
  std::lock_guard lk(mu_);
  if (!conduit_.TryPut(std::move(update))) logger_.Info("Associations update not submitted");
}

void AssociationsLogger::RunUpdateAssciations(const StopSignal& done) {
  // Waits without mu_, which submitters and PublishUpdated need meanwhile.
  while (auto update = conduit_.Get(done)) {
    std::lock_guard lk(mu_);
    update->updated = true;
    // Copied first, because the update that holds the string is moved in the next call.
    std::string uri = update->URI;
    // Replaces the entry for the URI, so of two updates filed between ticks only the later is
    // published.
    clock_sources_.insert_or_assign(std::move(uri), std::move(*update));
  }
}

void AssociationsLogger::PublishUpdated() {
  std::lock_guard lk(mu_);
  for (auto& [uri, update] : clock_sources_) {
    if (!update.updated) continue;
    if (update.Identity) {
      for (const auto& association : update.Identity->json_associations) {
        nlohmann::json root;
        nlohmann::json& source = root["clock_sync"]["source"];
        source["uri"] = uri;
        source["specific_peer_identity"] = association;
        // One event per association: an identity with three gives three events.
        GetZellLogger().LogEvent(MakeEvent(std::move(root)));
      }
    }
    // Cleared even without an identity, so a source is quiet until its next update.
    update.updated = false;
  }
}

void AssociationsLogger::Run(const StopSignal& done) {
  // The jthread joins when Run returns. Its loop ends through done, not through the thread's own
  // stop token.
  std::jthread updates([this, &done] { RunUpdateAssciations(done); });
  Ticker ticker(clock_, interval_);
  while (ticker.Wait(done)) PublishUpdated();
}

AssociationsLogger& GetAssociationsLogger() {
  static AssociationsLogger* logger = [] {
    auto* l = new AssociationsLogger();
    SetAssociationSink([l](const config::Identity& identity, const std::string& uri) {
      // The identity is copied because the reference is only good for the duration of the sink
      // call.
      l->SubmitAssociationsUpdate(
          AssociationUpdate{std::make_shared<const config::Identity>(identity), uri, false});
    });
    return l;
  }();
  return *logger;
}

void RunAssociationsLogging(const StopSignal& done) { GetAssociationsLogger().Run(done); }

void RunTemperatureLogging(const StopSignal& done, std::chrono::nanoseconds interval,
                           const TemperatureReader& reader, const TemperatureWriter& writer,
                           Clock& clock) {
  Ticker ticker(clock, interval);
  while (ticker.Wait(done)) {
    TemperatureReading reading = reader();
    // One of the two is enough: sensors without a CPU value are still written.
    if (!reading.cpu && reading.sensors.empty()) continue;
    writer(reading.cpu, reading.sensors);
  }
}

void WriteSystemTemperature(std::optional<double> cpu,
                            const std::vector<SystemTemperatureSensor>& sensors) {
  SystemTemperatureLogEntry{cpu, sensors}.Log();
}

}  // namespace quorvane::logging
