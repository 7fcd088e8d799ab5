// The observation queue and the filing of each observation: the writers' non-blocking put into a
// fixed ring of 10, and the processing that files a record under its source key (creating the
// source on first sight), runs the outlier filter and the moving average, publishes the
// time-source event and wakes the servo for each accepted measurement.
//
// Neither the put nor the filing of a known source allocates (the key is built into a reused
// buffer; the record is moved through the ring).
#pragma once

#include <cstddef>
#include <string>

#include "clocksync/servo/offsets/expiry.h"
#include "clocksync/servo/offsets/store_state.h"
#include "common/ring_queue.h"
#include "common/stop_signal.h"

namespace quorvane::servo::offsets {

class ObservationFiling {
 public:
  ObservationFiling(StoreState& state, SourceExpiry& expiry);
  ObservationFiling(const ObservationFiling&) = delete;
  ObservationFiling& operator=(const ObservationFiling&) = delete;

  // Non-blocking put, O(1), no allocation. A full queue drops the record with the warning
  // "Unable to register observation: %s (%d)".
  void RegisterObservation(SingleObservation&& o);
  // Processes queued observations in order until `stop` fires.
  void RunProcessObservationsLoop(const StopSignal& stop);
  // Processes what is queued now without waiting; returns how many (tests, benchmarks).
  int DrainOnce();
  std::size_t QueuedObservations() const { return queue_.size(); }

  // Files one observation (normally called by the loop).
  void ProcessObservation(SingleObservation& o);

  static logging::TimeSourceLogEntry NewTimeSourceLogEntry(const SingleObservation& o);

 private:
  TimeSource* GetTimeSource(SourceMap& map, bool steering, SingleObservation& o, Pending& out);
  void UpdateTimeSourceInternals(TimeSource& ts, const SingleObservation& o);
  void SendNotice();

  StoreState& s_;
  SourceExpiry& expiry_;
  RingQueue<SingleObservation> queue_;
  std::string key_buf_;  // key of the observation being filed (under the store lock), reused
};

}  // namespace quorvane::servo::offsets
