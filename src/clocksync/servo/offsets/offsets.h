// The offset store: the time sources the clients measure, filed by key, with their filters,
// moving averages, expiry and last events. It is made of three parts over one shared state
// (store_state.h):
//   - filing.h: the observation queue (capacity 10, non-blocking put) and the filing of each
//     observation, which publishes its time-source event and wakes the servo;
//   - expiry.h: source expiry and the holdover switching it drives;
//   - group_queries.h: the queries over source groups and the filter exemptions.
// The store itself keeps what the servo reads each cycle: the snapshots, the steering
// designations of selection, and the status copy for the HTTP server.
//
// Lock order: the servo controller's lock, then the store lock (StoreState::mu), then the
// host-clock controller's lock (holdover switching and master-clock readings happen under the
// store lock). The store never takes the controller's lock. Events and annotations are collected
// under the store lock and handed to the event sink after it is released; the sink never blocks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clocksync/servo/offsets/expiry.h"
#include "clocksync/servo/offsets/filing.h"
#include "clocksync/servo/offsets/group_queries.h"
#include "clocksync/servo/offsets/observation.h"
#include "clocksync/servo/offsets/store_state.h"
#include "clocksync/servo/offsets/timers.h"
#include "common/clock.h"
#include "common/stop_signal.h"
#include "config/config.h"
#include "interactive/http_server/snapshots/snapshots.h"
#include "logging/clock_events.h"

namespace quorvane::servo::offsets {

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

class Offsets {
 public:
  explicit Offsets(OffsetsOptions options = {});
  Offsets(const Offsets&) = delete;
  Offsets& operator=(const Offsets&) = delete;

  // The queue, as the writers and the servo see it (filing.h).
  void RegisterObservation(SingleObservation&& o) { filing_.RegisterObservation(std::move(o)); }
  // Processes queued observations in order until `stop` fires. Started once by the servo.
  void RunProcessObservationsLoop(const StopSignal& stop) {
    filing_.RunProcessObservationsLoop(stop);
  }
  void Run(const StopSignal& stop) { filing_.RunProcessObservationsLoop(stop); }
  // Processes what is queued now without waiting; returns how many (tests, benchmarks).
  int DrainOnce() { return filing_.DrainOnce(); }
  std::size_t QueuedObservations() const { return filing_.QueuedObservations(); }

  // The parts.
  ObservationFiling& Filing() { return filing_; }
  SourceExpiry& Expiry() { return expiry_; }
  GroupQueries& Groups() { return groups_; }
  const GroupQueries& Groups() const { return groups_; }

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

  // The latest event record of every steering source that has one, in key order.
  std::vector<logging::TimeSourceLogEntry> LastLogEntries() const;
  // One status copy into the HTTP snapshots.
  void PublishHTTPStatus();
  // Status copy now, then every 10 s of `clock` until `stop`.
  void RunSetLogEntriesLoop(const StopSignal& stop, Clock& clock = SystemClock());

  // Introspection for tests and commands.
  bool HasSource(const std::string& key, bool monitor_only = false) const;
  std::int64_t FilteredOffsetOf(const std::string& key) const;

 private:
  http_server::StatusSnapshots* http_;
  StoreState state_;
  // Made after the state they share; the filing uses the expiry. Destroyed in reverse: the
  // expiry cancels the source timers last.
  SourceExpiry expiry_;
  ObservationFiling filing_;
  GroupQueries groups_;
};

// The process-wide timer service, for stores made without one.
TimerService& ProcessTimerService();

}  // namespace quorvane::servo::offsets
