// Sync admission and delay-request pacing of a client port: which Syncs the port processes
// (repeats and stale sequence numbers are refused, a master faster than desired is thinned), the
// one-second windows whose first Sync is the full transaction, and with which Syncs a Delay_Req
// goes. Also the optional per-port packet throttle.
//
// Threads: the port's receive thread calls everything here except `UpdateDesiredIntervals`, which
// the mesh may call from its own task; the desired intervals are atomics for that reason. The gate
// and the counters belong to the receive thread alone, so the timestamp path takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>

#include "clocksync/clients/ptp/common/message_data.h"
#include "common/clock.h"

namespace quorvane::ptp {

class Offsets;

// The interval value that means "not known yet" (also what messages without an interval carry).
inline constexpr int8_t kIntervalUnknown = 127;
// A Sync up to this many numbers below the last accepted one is a repeat or stale.
inline constexpr uint16_t MIN_NEGATIVE_SEQUENCE_NUMBER_DELTA = 2000;
// A window opens when a Sync arrives more than 0.95 s after the window's first Sync, or more than
// 3 s before it (the clock was stepped back).
inline constexpr std::chrono::milliseconds kWindowLength{950};
inline constexpr std::chrono::seconds MIN_NEGATIVE_MAJORTIME_DELTA{-3};

// A log interval from the network or the configuration, clamped to -7..7 so that 2^n stays small;
// 127 ("not known") is kept as it is.
int8_t ClampLogInterval(int interval) noexcept;

class Validation {
 public:
  // `offsets` is told of the effective Sync interval; may be null (no record bound yet).
  explicit Validation(std::shared_ptr<Offsets> offsets = nullptr);

  // Sets both desired intervals and forgets the actual ones (127).
  void SetDesiredIntervals(int sync_interval, int delay_interval);
  // Sets the desired intervals only (the mesh's interval change); callable from any thread.
  void UpdateDesiredIntervals(int sync_interval, int delay_interval);

  // Whether the port processes a Sync announcing `interval` (its header's, or the granted one for
  // a unicast Sync).
  bool ShouldProcessSync(int interval);
  // The sequence gate and window bookkeeping for an admitted Sync; false refuses it.
  bool IsSequenceNumberAndMajortimeValidForSyncMessage(uint16_t sequence, Time arrival);
  // A delay-request interval learnt from a Delay_Resp or a grant.
  void CommitDelayReqInterval(int interval);
  void CalculateSendDelayReqEveryNSyncPacketValue();

  struct DelayRequestDecision {
    bool send = false;
    // Every N-th processed Sync of a window; 0 while the delay-request interval is not known
    // (only the window's full transaction sends).
    int64_t every_n = 1;
  };
  DelayRequestDecision ShouldSendDelayRequest() const;
  bool IsFullTransaction() const { return processed_counter_ == 0; }

  // Read-outs (tests, the port's commands).
  int8_t desired_sync_interval() const { return desired_sync_.load(std::memory_order_relaxed); }
  int8_t desired_delay_interval() const { return desired_delay_.load(std::memory_order_relaxed); }
  int8_t actual_sync_interval() const { return actual_sync_; }
  int8_t actual_delay_interval() const { return actual_delay_; }
  int64_t process_every_n() const { return process_every_n_; }
  int64_t send_delay_req_every_n() const { return send_delay_req_every_n_; }
  int64_t processed_counter() const { return processed_counter_; }
  // The interval reported with observations: the larger of the actual and desired Sync intervals.
  int8_t effective_sync_interval() const;

 private:
  void NewActualSyncInterval(int8_t interval);

  std::shared_ptr<Offsets> offsets_;
  bool has_last_ = false;  // a fresh record accepts its first Sync whatever its number
  uint16_t sequence_number_ = 0;
  Time majortime_{};
  std::atomic<int8_t> desired_sync_{0};
  std::atomic<int8_t> desired_delay_{0};
  int8_t actual_sync_ = kIntervalUnknown;
  int8_t actual_delay_ = kIntervalUnknown;
  int64_t process_every_n_ = 1;
  int64_t send_delay_req_every_n_ = 1;
  int64_t processed_counter_ = 0;
  uint64_t seen_counter_ = 0;
};

// Drops datagrams at random so that about `max_packets_per_second` pass: after each run of that
// many datagrams the time the run took becomes the pass probability (elapsed / 1 s).
class PacketThrottling {
 public:
  // No throttle for 0 or a negative limit.
  static std::unique_ptr<PacketThrottling> New(int64_t max_packets_per_second, const Clock& clock,
                                               uint64_t seed);
  PacketThrottling(uint64_t max_packets_per_second, const Clock& clock, uint64_t seed);

  // Whether to drop this datagram. Loop-back copies of our own transmissions always pass.
  bool ShouldIgnore(bool loopback);

  int64_t last_probability() const { return last_probability_; }

 private:
  const uint64_t max_packets_per_second_;
  const Clock& clock_;
  uint64_t packet_counter_ = 0;
  Clock::Mono last_time_;
  std::mt19937_64 entropy_;
  std::uniform_int_distribution<int64_t> draw_{0, 999'999'999};
  int64_t last_probability_ = 0;  // ns of the last run; 0 lets everything pass
};

}  // namespace quorvane::ptp
