// The one measurement record of the agent and the small types that travel with it: what the PTP
// and NTP clients hand to the offset store, the per-cycle copy of a source that selection reads,
// and the wake-up notice the store sends to the servo.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clocksync/servo/adjusttime/clock_backend.h"
#include "common/stop_signal.h"

namespace quorvane::config {
struct Identity;  // config/identity.h
}  // namespace quorvane::config

namespace quorvane::servo::offsets {

using Time = adjusttime::Time;  // system_clock time point, ns

// Source roles in the store.
inline constexpr int PRIMARY_SOURCE = 1;
inline constexpr int SECONDARY_SOURCE = 2;

// Expiry: a new source lives 15 s; a refreshed one max(15 s, 3 x 2^interval s).
inline constexpr std::chrono::seconds TIMESOURCE_MIN_TIMEOUT{15};
inline constexpr int TIMESOURCE_TIMEOUT_INTERVAL_FACTOR = 3;

inline constexpr std::size_t kObservationQueueCapacity = 10;

// One measurement. Moved into the store by RegisterObservation; the store may clear `Filtered`.
struct SingleObservation {
  std::chrono::nanoseconds Offset{0};  // reference minus local: + when the local clock is behind
  std::chrono::nanoseconds Oneway{0};  // path delay used (PTP: mean path delay; NTP: RTT / 2)
  std::string Source{};                // address, host name or URI; part of the key
  std::string LogSource{};
  std::string ConfiguredLogSource{};
  int Role = 0;                        // 1 primary, 2 secondary, 0 unknown
  int Protocol = 0;                    // sources::Protocol code
  int AdditionalTTL = 0;               // offered by writers, not read by the store
  std::int8_t Interval = 0;            // log2 seconds between messages
  int Partial = 0;                     // 0 complete; > 0 between complete measurements
  std::string Ifname{};                // part of the key, may be empty
  int ExtTsSrc = 0;                    // definitions::EXTTS_*
  Time LocalTS{};                      // local time of the measurement
  bool MonitorOnly = false;
  bool Filtered = false;               // the writer's own filter rejected it
  bool ClientFilterEnabled = false;    // the writer filters; the store does not filter again
  std::shared_ptr<const config::Identity> PeerIdentity{};  // shared so moving never copies
  std::string NMEALinkedDevice{};
  int DeviceVariant = 0;               // sources::DeviceVariant code
  std::string SourceGroup{};
  bool TimeTraceable = false;
  bool FrequencyTraceable = false;
  std::uint8_t ClockAccuracy = 0;      // IEEE 1588 clockAccuracy, 0 when none
};

// The per-cycle copy of one steering source.
struct SourceSnapshot {
  std::int64_t Offset = 0;  // filtered offset, ns
  std::int64_t Ema = 0;
  std::int64_t EmaBefore = 0;
  int Role = 0;
  std::int64_t UnfilteredOffset = 0;
  std::int8_t Interval = 0;
  int ExtTsSrc = 0;
  std::string Ifname{};
  int Protocol = 0;
  Time LocalTS{};
  Time ArrivalInStore{};
  bool IsNew = false;
  bool WasUsed = false;
  std::string ClockName{};  // filled by selection
  std::string Name{};       // the source key
};

// Source key -> snapshot, in key order.
using SnapshotMap = std::map<std::string, SourceSnapshot>;

// Who woke the servo.
enum ServoNotice : int { NOTSET = 0, TICKER = 1, OFFSETSTORE = 2 };
inline constexpr std::size_t kNoticeQueueCapacity = 10;
// The servo's wake-up queue: the store and the ticker put without waiting, the servo's wake-up
// loop takes. The same operations as BoundedQueue, over a fixed ring so that the notice sent for
// every accepted observation never allocates.
class NoticeQueue {
 public:
  explicit NoticeQueue(std::size_t capacity = kNoticeQueueCapacity)
      : ring_(capacity == 0 ? 1 : capacity), capacity_(capacity) {}
  NoticeQueue(const NoticeQueue&) = delete;
  NoticeQueue& operator=(const NoticeQueue&) = delete;

  // Never waits; false (and a counted drop) when full.
  bool TryPut(ServoNotice n) {
    {
      std::lock_guard lk(mu_);
      if (count_ >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      ring_[(head_ + count_) % ring_.size()] = n;
      ++count_;
    }
    cv_.notify_one();
    return true;
  }
  // Blocks until a notice arrives or `stop` fires (nullopt).
  std::optional<ServoNotice> Get(const StopSignal& stop) {
    return GetUntil(stop, std::chrono::steady_clock::time_point::max());
  }
  std::optional<ServoNotice> GetUntil(const StopSignal& stop,
                                      std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    bool have = deadline == std::chrono::steady_clock::time_point::max()
                    ? cv_.wait(lk, stop.token(), [&] { return count_ > 0; })
                    : cv_.wait_until(lk, stop.token(), deadline, [&] { return count_ > 0; });
    if (!have) return std::nullopt;
    return PopLocked();
  }
  std::optional<ServoNotice> TryGet() {
    std::lock_guard lk(mu_);
    if (count_ == 0) return std::nullopt;
    return PopLocked();
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return count_;
  }
  std::size_t capacity() const { return capacity_; }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  ServoNotice PopLocked() {
    ServoNotice n = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return n;
  }
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<ServoNotice> ring_;
  std::size_t capacity_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::atomic<std::uint64_t> dropped_{0};
};
const char* ServoNoticeName(ServoNotice n);  // "NOTSET", "TICKER", "OFFSETSTORE"

// Per host clock: the sticky designated source of selection (kept in the store so it survives
// the cycle; it also survives the expiry of its source).
struct SteeringDesignation {
  std::string source{};
  int challengerCount = 0;
  Time lastSample{};  // zero time: none
  Time lastSteer{};   // zero time: none
  bool operator==(const SteeringDesignation&) const = default;
};

// Name tables with range checks: a code outside the table gives "unknown".
std::string_view ProtocolNameOf(int protocol);
std::string_view TypeNameOf(int role);
std::string_view DeviceVariantNameOf(int variant);

// "ptp" or "nmea(ocp_timecard)": the protocol part of a source key and of its events.
std::string ProtocolLabel(int protocol, int device_variant);
// "%s:%s:%s" of the protocol label, Source and Ifname.
std::string MakeTimeSourceKey(const SingleObservation& o);

// The TTL a refreshed source gets: max(15 s, 3 x 2^interval s) for intervals -7..7, else 15 s;
// times 4 for a PPS source on a single-latch interface.
std::chrono::nanoseconds TimeSourceTTL(int interval, bool pps_single_latch);

// sqrt(sum / count) truncated; 0 when count is 0; saturates instead of overflowing.
std::int64_t RawRMS(__int128 sum_of_squares, std::int64_t count);

}  // namespace quorvane::servo::offsets
