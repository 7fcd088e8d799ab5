// The offset store: the observation queue (capacity 10, non-blocking put), the processing loop
// that files every observation under its source, filters and averages it, publishes its
// time-source event and wakes the servo; source expiry and holdover switching; per-cycle
// snapshots, the steering designations of selection, and the group queries.
//
// Lock order: the servo controller's lock, then mu_ here, then the host-clock controller's lock
// (holdover switching and master-clock readings happen under mu_). The store never takes the
// controller's lock. Events and annotations are collected under mu_ and handed to the event sink
// after it is released; the sink never blocks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clocksync/servo/filters/ema.h"
#include "clocksync/servo/filters/filter.h"
#include "clocksync/servo/offsets/observation.h"
#include "clocksync/servo/offsets/timers.h"
#include "common/clock.h"
#include "common/stop_signal.h"
#include "config/config.h"
#include "interactive/http_server/snapshots/group_offsets.h"
#include "interactive/http_server/snapshots/snapshots.h"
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

struct OffsetsOptions {
  const config::Config* config = nullptr;  // nullptr: config::GetAppConfig()
  HostClockAccess* host = nullptr;         // nullptr: over hostclocks::GetHostClockController()
  NoticeQueue* notices = nullptr;          // the servo's wake-up queue; nullptr: none
  TimerService* timers = nullptr;          // nullptr: ProcessTimerService()
  EventSink* events = nullptr;             // nullptr: DefaultEventSink()
  GNSSState* gnss = nullptr;               // GNSS lock tracker, optional
  http_server::StatusSnapshots* http = nullptr;  // nullptr: the process-wide snapshots
};

// Selection marks a used sample by the source and the sample's local time.
struct UsedSample {
  std::string_view key;
  Time local_ts;
};

struct GroupTraceability {
  int count = 0;
  bool time_traceable = false;
  bool frequency_traceable = false;
};

struct GroupAccuracy {
  int count = 0;
  std::chrono::nanoseconds max_abs_offset{0};
  std::uint8_t worst_accuracy = 0;
};

struct ElectionCandidate {
  int Protocol = 0;
  int Priority = 0;
  std::string Device{};
  std::string Clock{};
  std::string URI{};
  std::int64_t Offset = 0;
  std::string LinkedDevice{};
  int ExtTsSrc = 0;
  bool TimeTraceable = false;
  bool FrequencyTraceable = false;
};

// (timestamp source code, error text); code -1 with the error when no device matched.
struct ExtTsLookup {
  int ext_ts_src = -1;
  std::string error{};
};

class Offsets : public http_server::GroupOffsetQuery {
 public:
  explicit Offsets(OffsetsOptions options = {});
  ~Offsets() override;
  Offsets(const Offsets&) = delete;
  Offsets& operator=(const Offsets&) = delete;

  // Non-blocking put, O(1), no allocation. A full queue drops the record with the warning
  // "Unable to register observation: %s (%d)".
  void RegisterObservation(SingleObservation&& o);

  // Processes queued observations in order until `stop` fires. Started once by the servo.
  void RunProcessObservationsLoop(const StopSignal& stop);
  void Run(const StopSignal& stop) { RunProcessObservationsLoop(stop); }
  // Processes what is queued now without waiting; returns how many (tests, benchmarks).
  int DrainOnce();
  // Files one observation (normally called by the loop).
  void ProcessObservation(SingleObservation& o);

  // One snapshot per steering source of `role`, in key order; `expire` clears `updated`.
  SnapshotMap GetSourcesSnapshot(int role, bool expire = false);
  // Marks, for each sample in order, the steering source with that key whose latest local time
  // is exactly that time.
  void NotifyOffsetUsed(std::span<const UsedSample> used);
  void NotifyOffsetUsed(std::initializer_list<UsedSample> used) {
    NotifyOffsetUsed(std::span<const UsedSample>(used.begin(), used.size()));
  }

  SteeringDesignation Designation(const std::string& clock_name) const;
  void SetDesignation(const std::string& clock_name, const SteeringDesignation& d);

  void EnterHoldoverIfThisWasLastTimeSourceToExpire();
  void ExitHoldoverIfWeHaveAnyActiveTimeSources();

  // The latest event record of every steering source that has one, in key order.
  std::vector<logging::TimeSourceLogEntry> LastLogEntries() const;
  // One status copy into the HTTP snapshots.
  void PublishHTTPStatus();
  // Status copy now, then every 10 s of `clock` until `stop`.
  void RunSetLogEntriesLoop(const StopSignal& stop, Clock& clock = SystemClock());

  static logging::TimeSourceLogEntry NewTimeSourceLogEntry(const SingleObservation& o);

  // Group queries and filter exemptions.
  http_server::GroupMembers GetActiveSourceGroupMembers(const std::string& group) const override;
  std::pair<int, int> GetTimeSourceCount() const;  // (role 1, role 2) steering sources
  void DisableFilterForPeerID(const std::string& peer_id);
  void EnableFilterForPeerID(const std::string& peer_id);
  void TemporarilyDisableClientFilterForSourceGroupMembers(const std::string& group,
                                                          std::chrono::nanoseconds d);
  GroupTraceability GetSourceGroupTraceability(const std::string& group) const;
  std::vector<std::string> GetSourceGroupNotTraceable(const std::string& group) const;
  GroupAccuracy GetSourceGroupAccuracy(const std::string& group) const;
  std::vector<ElectionCandidate> GetSourceCandidates() const;
  ExtTsLookup getNMEAExtTsValueForLinkedDevice(const std::string& device) const;

  // Introspection for tests and commands.
  std::size_t QueuedObservations() const;
  bool HasSource(const std::string& key, bool monitor_only = false) const;
  std::int64_t FilteredOffsetOf(const std::string& key) const;

 private:
  struct TimeSource;
  using SourceMap = std::map<std::string, std::unique_ptr<TimeSource>, std::less<>>;
  struct Pending;  // events collected under the lock

  const config::Config& config() const;
  TimeSource* GetTimeSource(SourceMap& map, bool steering, SingleObservation& o, Pending& out);
  void ResetTimeSource(TimeSource& ts);
  void UpdateTimeSourceInternals(TimeSource& ts, const SingleObservation& o);
  void DeleteTimeSource(bool steering, const std::string& key, std::uint64_t generation);
  void SendNotice();
  void EnterHoldoverLocked();
  void ExitHoldoverLocked();
  void Flush(Pending& p);

  OffsetsOptions opt_;
  HostClockAccess& host_;
  TimerService& timers_;
  EventSink& events_;
  logging::Logger logger_;

  // Observation queue: a fixed ring, so a put never allocates.
  RingQueue<SingleObservation> queue_;

  mutable std::mutex mu_;  // the store lock
  SourceMap sources_;
  SourceMap monitored_sources_;
  std::map<std::string, bool, std::less<>> filter_disabled_peer_ids_;
  std::map<std::string, SteeringDesignation, std::less<>> designations_;
  std::string key_buf_;  // key of the observation being filed (under mu_), reused
  std::atomic<std::uint64_t> next_generation_{1};
};

// The process-wide timer service, for stores made without one.
TimerService& ProcessTimerService();

}  // namespace quorvane::servo::offsets
