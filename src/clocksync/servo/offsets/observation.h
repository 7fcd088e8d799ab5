// The one measurement record of the agent and the small types that travel with it: what the PTP
// and NTP clients hand to the offset store, the per-cycle copy of a source that selection reads,
// and the wake-up notice the store sends to the servo.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clocksync/servo/adjusttime/clock_backend.h"
#include "clocksync/sources/codes.h"
#include "common/ring_queue.h"
#include "common/stop_signal.h"

namespace quorvane::config {
struct Identity;  // config/identity.h
}  // namespace quorvane::config

namespace quorvane::servo::offsets {

using Time = adjusttime::Time;  // system_clock time point, ns

// Source roles in the store: the clock types of the time-source store.
inline constexpr int PRIMARY_SOURCE = sources::PRIMARY;
inline constexpr int SECONDARY_SOURCE = sources::SECONDARY;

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
  int Role = 0;                     // 1 primary, 2 secondary, 0 unknown
  int Protocol = sources::UNKNOWN;  // sources::Protocol code
  int AdditionalTTL = 0;            // offered by writers, not read by the store
  std::int8_t Interval = 0;         // log2 seconds between messages
  int Partial = 0;                  // 0 complete; > 0 between complete measurements
  std::string Ifname{};             // part of the key, may be empty
  int ExtTsSrc = 0;                 // definitions::EXTTS_*
  Time LocalTS{};                   // local time of the measurement
  bool MonitorOnly = false;
  bool Filtered = false;             // the writer's own filter rejected it
  bool ClientFilterEnabled = false;  // the writer filters; the store does not filter again
  std::shared_ptr<const config::Identity> PeerIdentity{};  // shared so moving never copies
  std::string NMEALinkedDevice{};
  int DeviceVariant = 0;  // sources::DeviceVariant code
  std::string SourceGroup{};
  bool TimeTraceable = false;
  bool FrequencyTraceable = false;
  std::uint8_t ClockAccuracy = 0;  // IEEE 1588 clockAccuracy, 0 when none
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
// loop takes. A fixed ring, so the notice sent for every accepted observation never allocates.
class NoticeQueue : public RingQueue<ServoNotice> {
 public:
  explicit NoticeQueue(std::size_t capacity = kNoticeQueueCapacity) : RingQueue(capacity) {}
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
