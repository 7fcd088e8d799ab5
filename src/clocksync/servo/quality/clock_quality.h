// The clock quality this agent advertises when it serves time, with change subscriptions; the GNSS
// lock tracker and the master-clock traceability range of the servo.
//
// Locking: ClockQuality's mutex (Lock()) guards every field and the subscriber map; readers in
// other modules copy the fields under it (Snapshot does that). GNSSState and Traceability have a
// mutex each. All three are leaves: nothing else is locked while one is held, and notices are
// handed to latest-value mailboxes, so a sender never waits and a slow reader still gets the
// newest record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clocksync/sources/codes.h"
#include "common/clock.h"
#include "common/mailbox.h"
#include "config/config.h"
#include "logging/logger.h"

namespace quorvane::servo {

// IEEE 1588 codes.
namespace definitions {
inline constexpr uint8_t TS_ATOMIC_CLOCK = 0x10;
inline constexpr uint8_t TS_GNSS = 0x20;
inline constexpr uint8_t TS_SERIAL_TIMECODE = 0x39;
inline constexpr uint8_t TS_PTP = 0x40;
inline constexpr uint8_t TS_NTP = 0x50;
inline constexpr uint8_t TS_INTERNAL_OSCILLATOR = 0xA0;
inline constexpr uint8_t CA_BEYOND_10S = 0x31;
inline constexpr uint8_t CA_UNKNOWN = 0xFE;

// Timestamp source of an observation.
inline constexpr int EXTTS_SOFTWARE = 0;
inline constexpr int EXTTS_UNUSED = 1;
inline constexpr int EXTTS_HARDWARE = 2;
inline constexpr int EXTTS_EXTERNAL_OSCILLATOR = 3;
inline constexpr int EXTTS_EXTERNAL_OSCILLATOR_ATOMIC = 4;
inline constexpr int EXTTS_EXTERNAL_GPS = 5;
inline constexpr int EXTTS_EXTERNAL_GPS_ATOMIC = 6;
inline constexpr int EXTTS_EXTERNAL_PPS = 7;
inline constexpr int EXTTS_EXTERNAL_PPS_ATOMIC = 8;

struct AccuracyBound {
  uint8_t code;
  double bound_ns;
};
extern const AccuracyBound CA_BOUNDS_NS[26];
struct AccuracyThreshold {
  int64_t threshold_ns;
  uint8_t code;
};
extern const AccuracyThreshold CA_LOOKUP_TABLE[21];
}  // namespace definitions

// Accuracy code for an offset: the first lookup row whose threshold exceeds |offset|, from the
// first row under 1588-2019 and from the 25 ns row otherwise; 0x31 when none does.
uint8_t AccuracyForOffset(int64_t offset_ns, bool using_1588_2019);
// First bound code above 0x1C (2019) or 0x1F (2008) whose bound is at least `total_ns`; 0x31.
uint8_t AccuracyForBound(double total_ns, bool using_1588_2019);

// GNSS primary-reference lock through holdover.
inline constexpr int GNSSPhaseNeverLocked = 0;
inline constexpr int GNSSPhaseLocked = 1;
inline constexpr int GNSSPhaseHoldover = 2;
inline constexpr int GNSSPhaseHoldoverOOS = 3;
inline constexpr std::chrono::hours DefaultHoldoverSpec{24};

class GNSSState {
 public:
  explicit GNSSState(Clock& clock = SystemClock());
  // Only NMEA observations (protocol 4) count: external oscillator -> lost, external GPS -> locked.
  void ObserveExtTs(int protocol, int ts_source);
  void markLocked();
  void markLost();
  int Phase() const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  bool locked_ = false;
  bool ever_locked_ = false;
  std::optional<Clock::Mono> lock_lost_at_;
  std::chrono::nanoseconds holdover_spec_ = DefaultHoldoverSpec;
  logging::Logger logger_;
};

// Offsets of the master clock's sources between two log ticks.
class Traceability {
 public:
  void AddOffset(int64_t offset_ns, bool from_master_clock);
  int64_t Range() const;  // max - min of the kept offsets, 0 when none (saturating)
  void ResetOffsets();

 private:
  mutable std::mutex mu_;
  std::vector<int64_t> master_clock_sources_;
};

// The advertised values, copied out under the lock.
struct ClockQualityValues {
  uint8_t ClockClass = 0;
  uint8_t ClockAccuracy = 0;
  uint16_t OffsetScaledLogVariance = 0;
  uint8_t TimeSource = 0;
  bool Traceable = false;
  bool TimeTraceable = false;
  bool FrequencyTraceable = false;
  bool PTPTimescale = false;
  std::optional<std::string> SourceIP;
  bool operator==(const ClockQualityValues&) const = default;
};

using ClockQualityMailbox = Mailbox<ClockQualityValues>;

// What the automatic update knows of the elected source.
struct QualityCandidate {
  int protocol = sources::UNKNOWN;
  int ts_source = definitions::EXTTS_SOFTWARE;  // already replaced by a linked NMEA device's
  int64_t offset_ns = 0;
  bool time_traceable = false;  // as announced (PTP, mesh PTP)
  bool frequency_traceable = false;
  // A PPS source steered through an oscillator reference that follows a source group.
  struct Group {
    std::string name;
    bool disciplined = false;  // the oscillator is being steered from the group
    int members = 0;
    bool time_traceable = false;
    bool frequency_traceable = false;
    std::vector<std::string> not_traceable;  // members that do not announce traceability
    bool has_valid_samples = false;
    std::optional<uint8_t> worst_announced_accuracy;
    int64_t worst_offset_ns = 0;
  };
  std::optional<Group> group;
};

class ClockQuality {
 public:
  ClockQuality(const config::ClockQualitySection& configured, const std::string& ptp_standard,
               Clock& clock = SystemClock());

  // The record's lock, for readers that copy several fields; Snapshot does it for them.
  std::mutex& Lock() const { return mu_; }
  ClockQualityValues Snapshot() const;
  // The fields themselves; read them only under Lock().
  const ClockQualityValues& ValuesLocked() const { return values_; }

  // The mailbox filed under `name`, made on first call.
  std::shared_ptr<ClockQualityMailbox> Subscribe(const std::string& name);
  bool Unsubscribe(const std::string& name);

  uint8_t GetClockClass(bool timescale) const;  // the argument is not used
  uint8_t GetClockAccuracy() const;
  uint8_t GetTimeSource() const;
  std::optional<std::string> GetSourceIPAddr() const;

  // The automatic update (engaged by no path of the agent): derive the quality from the elected
  // source, log changes, offer the record to every subscriber. `gnss_phase` is GNSSState::Phase().
  void UpdateClockQuality(const QualityCandidate* candidate, int gnss_phase);

 private:
  void SetDefaultValuesLocked();
  void LogIfChanged();
  uint8_t GroupAccuracyLocked(const QualityCandidate::Group& g);

  const config::ClockQualitySection configured_;
  const bool using_1588_2019_;
  Clock& clock_;
  mutable std::mutex mu_;
  ClockQualityValues values_;
  std::string reason_;
  struct Logged {
    uint8_t clock_class;
    uint8_t time_source;
    bool time_traceable;
    bool frequency_traceable;
    bool operator==(const Logged&) const = default;
  };
  std::optional<Logged> last_logged_;
  std::map<std::string, std::shared_ptr<ClockQualityMailbox>> subscribers_;
  struct AccuracySample {
    Clock::Mono at;
    uint8_t accuracy;
  };
  std::vector<AccuracySample> group_accuracy_;
  logging::Logger logger_;
};

// From the live configuration (clock_sync.advanced.ptp_tuning).
std::unique_ptr<ClockQuality> NewClockQuality();

}  // namespace quorvane::servo
