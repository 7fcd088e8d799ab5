// The peer-association logger and the host-temperature loop: two slow background loops of the
// agent core. The association logger collects, per time-source URI, the latest peer identity
// that a time-source event carried and publishes that identity's structured associations once a
// minute; the temperature loop reads the host's temperatures every 30 s and publishes them.
//
// Locking: the logger's mu_ guards the URI map and the submission; it is a leaf (publishing under
// it only offers events to the non-blocking event queue).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bounded_queue.h"
#include "common/clock.h"
#include "common/stop_signal.h"
#include "config/identity.h"
#include "logging/device_events.h"
#include "logging/logger.h"

namespace quorvane::logging {

struct AssociationUpdate {
  // Shared, never changed in place: owners replace identity records instead.
  std::shared_ptr<const config::Identity> Identity;
  std::string URI;
  bool updated = false;
};

inline constexpr std::size_t kAssociationConduitSize = 10;
inline constexpr std::chrono::seconds kAssociationLogInterval{60};
inline constexpr std::chrono::seconds TemperatureLogInterval{30};

class AssociationsLogger {
 public:
  explicit AssociationsLogger(Clock& clock = SystemClock(),
                              std::chrono::nanoseconds interval = kAssociationLogInterval,
                              Logger logger = NewLogger("Logging/Associations"));
  AssociationsLogger(const AssociationsLogger&) = delete;
  AssociationsLogger& operator=(const AssociationsLogger&) = delete;

  // Never blocks: a full conduit drops the update with an Info line.
  void SubmitAssociationsUpdate(AssociationUpdate update);

  // The logging loop: starts the update task, then publishes once per interval until `done`.
  // Returns after both ended.
  void Run(const StopSignal& done);

  // The update task: files updates from the conduit until `done`.
  void RunUpdateAssciations(const StopSignal& done);

  // One tick of the logging loop (tests drive it directly).
  void PublishUpdated();

 private:
  Clock& clock_;
  const std::chrono::nanoseconds interval_;
  Logger logger_;
  std::mutex mu_;
  BoundedQueue<AssociationUpdate> conduit_{kAssociationConduitSize};
  std::map<std::string, AssociationUpdate> clock_sources_;
};

// The process-wide logger, made on first use; it receives the identities of every published
// time-source event from then on.
AssociationsLogger& GetAssociationsLogger();

// The association loop of the process-wide logger.
void RunAssociationsLogging(const StopSignal& done);

struct TemperatureReading {
  std::optional<double> cpu;
  std::vector<SystemTemperatureSensor> sensors;
};
using TemperatureReader = std::function<TemperatureReading()>;
using TemperatureWriter =
    std::function<void(std::optional<double>, const std::vector<SystemTemperatureSensor>&)>;

// Reads every `interval` and hands non-empty readings to `writer` until `done`.
void RunTemperatureLogging(const StopSignal& done, std::chrono::nanoseconds interval,
                           const TemperatureReader& reader, const TemperatureWriter& writer,
                           Clock& clock = SystemClock());

// The system-temperature event kind as a writer.
void WriteSystemTemperature(std::optional<double> cpu,
                            const std::vector<SystemTemperatureSensor>& sensors);

}  // namespace quorvane::logging
