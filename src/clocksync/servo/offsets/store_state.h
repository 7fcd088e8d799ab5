// What the parts of the offset store share: its collaborators (host clocks, timers, event sink,
// the servo's notice queue), the per-source records and the one store lock that guards them.
//
// The parts (filing.h, expiry.h, group_queries.h and the store itself in offsets.h) each hold a
// reference to one StoreState, which the store owns and makes before them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clocksync/servo/filters/ema.h"
#include "clocksync/servo/filters/filter.h"
#include "clocksync/servo/offsets/observation.h"
#include "clocksync/servo/offsets/timers.h"
#include "config/config.h"
#include "logging/clock_events.h"
#include "logging/logger.h"

namespace quorvane::hostclocks {
class HostClockController;
}
namespace quorvane::servo {
class GNSSState;
}

namespace quorvane::servo::offsets {

// What the store needs of the host-clock side.
class HostClockAccess {
 public:
  virtual ~HostClockAccess() = default;
  virtual void EnableHoldover() = 0;
  virtual void DisableHoldover() = 0;
  // The master host clock's reading: arrival times of filed observations.
  virtual Time GetUTCTimeFromMasterClock() = 0;
  // The precise clock reading: arrival time of a source at creation.
  virtual Time GetPreciseTime() = 0;
  virtual bool HasSinglePPSLatch(const std::string& ifname) = 0;
};

// Over the real host-clock controller (on this platform: the system clock, no PPS latch).
class HostClockControllerAccess final : public HostClockAccess {
 public:
  explicit HostClockControllerAccess(hostclocks::HostClockController& controller)
      : controller_(controller) {}
  void EnableHoldover() override;
  void DisableHoldover() override;
  Time GetUTCTimeFromMasterClock() override;
  Time GetPreciseTime() override;
  bool HasSinglePPSLatch(const std::string& ifname) override;

 private:
  hostclocks::HostClockController& controller_;
};

// Where time-source events and annotations go. Called without the store lock; must not block.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void TimeSource(logging::TimeSourceLogEntry entry) = 0;
  virtual void Annotation(logging::AnnotationLogEntry entry) = 0;
};

// Publishes into the process event queue (Log()).
class LogEventSink final : public EventSink {
 public:
  void TimeSource(logging::TimeSourceLogEntry entry) override { entry.Log(); }
  void Annotation(logging::AnnotationLogEntry entry) override { entry.Log(); }
};
EventSink& DefaultEventSink();

// One source in the store, filed under its key.
struct TimeSource {
  std::string source;  // the key
  int protocol = sources::UNKNOWN;
  int deviceVariant = sources::DV_GENERIC;
  std::unique_ptr<filters::NoneGaussianFilter> filter;
  std::int64_t filteredOffset = 0;
  std::int64_t unfilteredOffset = 0;
  filters::EMA ema;
  int role = 0;
  bool updated = false;
  // Squares of offsets of a few seconds leave int64; the sum saturates in 128 bits.
  __int128 rms_sum = 0;
  std::int64_t rms_count = 0;
  std::int8_t interval = 0;
  int exttssrc = 0;
  std::string ifname;
  Time localTs{};
  Time arrivalInStore{};
  TimerService::Id timer = 0;
  // The deletion task acts only when the source still carries the generation it was armed with.
  std::uint64_t generation = 0;
  bool wasUsed = false;
  std::optional<logging::TimeSourceLogEntry> lastLogEntry;
  std::string nmeaLinkedDevice;
  std::string sourceGroup;
  bool filterDisabled = false;
  std::string peerID;
  bool timeTraceable = false;
  bool frequencyTraceable = false;
  std::uint8_t clockAccuracy = 0;
};

using SourceMap = std::map<std::string, std::unique_ptr<TimeSource>, std::less<>>;

// What one operation publishes once the store lock is released.
struct Pending {
  std::optional<logging::TimeSourceLogEntry> event;
  std::vector<logging::AnnotationLogEntry> annotations;

  void Flush(EventSink& sink) {
    for (auto& a : annotations) sink.Annotation(std::move(a));
    if (event) sink.TimeSource(std::move(*event));
  }
};

struct StoreState {
  StoreState(const config::Config& config, HostClockAccess& host, TimerService& timers,
             EventSink& events, NoticeQueue* notices, GNSSState* gnss, logging::Logger logger)
      : config(config),
        host(host),
        timers(timers),
        events(events),
        notices(notices),
        gnss(gnss),
        logger(std::move(logger)) {}

  const config::Config& config;
  HostClockAccess& host;
  TimerService& timers;
  EventSink& events;
  NoticeQueue* notices;  // the servo's wake-up queue; nullptr: none
  GNSSState* gnss;       // GNSS lock tracker; nullptr: none
  logging::Logger logger;

  mutable std::mutex mu;  // the store lock: everything below
  SourceMap sources;      // steering sources
  SourceMap monitored;    // monitor-only sources
  std::map<std::string, bool, std::less<>> filter_disabled_peer_ids;
  std::map<std::string, SteeringDesignation, std::less<>> designations;
};

}  // namespace quorvane::servo::offsets
