/*
 * Derives the clock quality record that a time server advertises, along with the GNSS lock phase
 * and the offset spread that go with it. NMEA observations move the lock state, whose phase the
 * caller passes to UpdateClockQuality together with the elected source. That call rewrites the
 * record under the mutex, either from the configured values or from the source's protocol,
 * timestamp source and group. It then releases the mutex, logs a change of class, time source or
 * traceability, and puts one snapshot into the subscribers' mailboxes.
 */
#include "clocksync/servo/quality/clock_quality.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "common/numeric.h"
#include "config/access.h"

namespace quorvane::servo {
namespace definitions {

// Rows must stay in ascending order, because AccuracyForBound returns the first one that is large
// enough. Bounds are in nanoseconds and inclusive.
const AccuracyBound CA_BOUNDS_NS[26] = {
    {0x17, 0.001}, {0x18, 0.0025}, {0x19, 0.01}, {0x1A, 0.025}, {0x1B, 0.1}, {0x1C, 0.25},
    {0x1D, 1},     {0x1E, 2.5},    {0x1F, 10},   {0x20, 25},    {0x21, 100}, {0x22, 250},
    {0x23, 1e3},   {0x24, 2.5e3},  {0x25, 1e4},  {0x26, 2.5e4}, {0x27, 1e5}, {0x28, 2.5e5},
    {0x29, 1e6},   {0x2A, 2.5e6},  {0x2B, 1e7},  {0x2C, 2.5e7}, {0x2D, 1e8}, {0x2E, 2.5e8},
    {0x2F, 1e9},   {0x30, 1e10},
};

// Order and position both matter: AccuracyForOffset stops at the first match and skips the first
// three rows by index outside 1588-2019. The closing -1 row can never exceed an absolute value, so
// offsets of 10 s or more leave the loop unmatched.
const AccuracyThreshold CA_LOOKUP_TABLE[21] = {
    {1, 0x1D},        {2, 0x1E},         {10, 0x1F},        {25, 0x20},         {100, 0x21},
    {250, 0x22},      {1000, 0x23},      {2500, 0x24},      {10000, 0x25},      {25000, 0x26},
    {100000, 0x27},   {250000, 0x28},    {1000000, 0x29},   {2500000, 0x2A},    {10000000, 0x2B},
    {25000000, 0x2C}, {100000000, 0x2D}, {250000000, 0x2E}, {1000000000, 0x2F}, {10000000000, 0x30},
    {-1, 0x31},
};

}  // namespace definitions

using namespace definitions;

namespace {

// How long one group sample keeps its influence: a single bad reading holds the reported group
// accuracy down for this long.
constexpr std::chrono::seconds kAccuracyWindowLength{60};

std::string FormatLogged(uint8_t clock_class, uint8_t time_source, bool tt, bool ft) {
  // The flags become 1 or 0 because fmt would print a bool as true or false.
  return fmt::format("clockClass {}, timeSource 0x{:02x}, timeTraceable {}, frequencyTraceable {}",
                     clock_class, time_source, tt ? 1 : 0, ft ? 1 : 0);
}

}  // namespace

uint8_t AccuracyForOffset(int64_t offset_ns, bool using_1588_2019) {
  const int64_t abs = SaturatingAbs(offset_ns);
  for (size_t i = using_1588_2019 ? 0 : 3; i < std::size(CA_LOOKUP_TABLE); ++i) {
    // The comparison is strict, so an offset equal to a threshold takes the next row: -100 ns
    // gives 0x22 (250 ns), while -99 ns gives 0x21.
    if (CA_LOOKUP_TABLE[i].threshold_ns > abs) return CA_LOOKUP_TABLE[i].code;
  }
  return CA_BEYOND_10S;
}

uint8_t AccuracyForBound(double total_ns, bool using_1588_2019) {
  const uint8_t above = using_1588_2019 ? 0x1C : 0x1F;
  for (const AccuracyBound& b : CA_BOUNDS_NS) {
    // Unlike the offset lookup, a total equal to the bound still fits: exactly 100 ns gives 0x21.
    // The code filter sets the finest answer, 0x1D (1 ns) for 2019 and 0x20 (25 ns) otherwise.
    if (b.code > above && b.bound_ns >= total_ns) return b.code;
  }
  return CA_BEYOND_10S;
}

// GNSSState

GNSSState::GNSSState(Clock& clock)
    : clock_(clock), logger_(logging::NewLogger("Servo/GNSSState")) {}

// Other protocols and the remaining timestamp sources leave the lock state as it was.
void GNSSState::ObserveExtTs(int protocol, int ts_source) {
  if (protocol != sources::NMEA) return;
  if (ts_source == EXTTS_EXTERNAL_OSCILLATOR || ts_source == EXTTS_EXTERNAL_OSCILLATOR_ATOMIC) {
    markLost();
  } else if (ts_source == EXTTS_EXTERNAL_GPS || ts_source == EXTTS_EXTERNAL_GPS_ATOMIC) {
    markLocked();
  }
}

void GNSSState::markLocked() {
  std::lock_guard lk(mu_);
  if (!locked_) logger_.Info("GNSS primary reference lock acquired");
  locked_ = true;
  ever_locked_ = true;
  // Clearing the loss time makes the next loss start a full holdover period of its own.
  lock_lost_at_.reset();
}

void GNSSState::markLost() {
  std::lock_guard lk(mu_);
  // Only the step from locked to lost stamps the time. Repeated loss reports therefore don't
  // extend the holdover, and a loss reported before any lock leaves the phase at never locked.
  if (locked_) {
    logger_.Warn("GNSS primary reference lock lost — entering holdover");
    lock_lost_at_ = clock_.Now();
  }
  locked_ = false;
}

int GNSSState::Phase() const {
  std::lock_guard lk(mu_);
  if (locked_) return GNSSPhaseLocked;
  if (!ever_locked_) return GNSSPhaseNeverLocked;
  // Holdover of exactly the specified 24 hours is still within spec; the phase changes only once
  // it is exceeded.
  if (lock_lost_at_ && clock_.Now() - *lock_lost_at_ > holdover_spec_) return GNSSPhaseHoldoverOOS;
  return GNSSPhaseHoldover;
}

// Traceability

void Traceability::AddOffset(int64_t offset_ns, bool from_master_clock) {
  // Kept offsets accumulate until ResetOffsets, so the range covers everything added since the
  // last reset.
  if (!from_master_clock) return;
  std::lock_guard lk(mu_);
  master_clock_sources_.push_back(offset_ns);
}

int64_t Traceability::Range() const {
  std::lock_guard lk(mu_);
  if (master_clock_sources_.empty()) return 0;
  const auto [lo, hi] =
      std::minmax_element(master_clock_sources_.begin(), master_clock_sources_.end());
  // The difference of two int64 values can overflow, so it is taken in 128 bits and then capped.
  // Offsets of -300 and 500 give 800.
  const __int128 r = static_cast<__int128>(*hi) - *lo;
  return r > INT64_MAX ? INT64_MAX : static_cast<int64_t>(r);
}

void Traceability::ResetOffsets() {
  std::lock_guard lk(mu_);
  master_clock_sources_.clear();
}

// ClockQuality

ClockQuality::ClockQuality(const config::ClockQualitySection& configured,
                           const std::string& ptp_standard, Clock& clock)
    : configured_(configured),
      using_1588_2019_(ptp_standard == "1588-2019"),
      clock_(clock),
      logger_(logging::NewLogger("Servo/ClockQuality")) {
  std::lock_guard lk(mu_);
  SetDefaultValuesLocked();
}

// The caller must hold mu_.
void ClockQuality::SetDefaultValuesLocked() {
  // Configured integers are kept at the fields' widths: their low byte (low 16 bits).
  values_.ClockClass = static_cast<uint8_t>(configured_.class_ & 0xFF);
  values_.ClockAccuracy = static_cast<uint8_t>(configured_.accuracy & 0xFF);
  values_.OffsetScaledLogVariance = static_cast<uint16_t>(configured_.variance & 0xFFFF);
  values_.TimeSource = static_cast<uint8_t>(configured_.timesource & 0xFF);
  values_.Traceable = configured_.traceable;
  // A configured class of 6 implies both time and frequency traceability, even with the traceable
  // setting off; the Traceable field itself still shows the setting.
  const bool traceable = configured_.traceable || configured_.class_ == 6;
  values_.TimeTraceable = traceable;
  values_.FrequencyTraceable = traceable;
}

ClockQualityValues ClockQuality::Snapshot() const {
  std::lock_guard lk(mu_);
  return values_;
}

// Callers using the same name share one mailbox. Nothing is put into a new one here, so its first
// record comes with the next UpdateClockQuality.
std::shared_ptr<ClockQualityMailbox> ClockQuality::Subscribe(const std::string& name) {
  std::lock_guard lk(mu_);
  auto& slot = subscribers_[name];
  if (!slot) slot = std::make_shared<ClockQualityMailbox>();
  return slot;
}

// Drops only the map's reference: a subscriber's own pointer stays valid, and an update that has
// already copied the list may still deliver one more record. False when the name was not
// registered.
bool ClockQuality::Unsubscribe(const std::string& name) {
  std::lock_guard lk(mu_);
  return subscribers_.erase(name) != 0;
}

uint8_t ClockQuality::GetClockClass(bool) const {
  std::lock_guard lk(mu_);
  return values_.ClockClass;
}
uint8_t ClockQuality::GetClockAccuracy() const {
  std::lock_guard lk(mu_);
  return values_.ClockAccuracy;
}
uint8_t ClockQuality::GetTimeSource() const {
  std::lock_guard lk(mu_);
  return values_.TimeSource;
}
std::optional<std::string> ClockQuality::GetSourceIPAddr() const {
  std::lock_guard lk(mu_);
  return values_.SourceIP;
}

// Adds the group's current accuracy to a sliding window and returns the worst code still in it;
// the caller holds mu_. The announced accuracy counts as extra error: a worst offset of -300 ns
// with announced 0x21 (100 ns) totals 400 ns, which gives 0x23 (1000 ns).
uint8_t ClockQuality::GroupAccuracyLocked(const QualityCandidate::Group& g) {
  const Clock::Mono now = clock_.Now();
  if (g.has_valid_samples) {
    uint8_t code;
    const double worst = static_cast<double>(SaturatingAbs(g.worst_offset_ns));
    if (g.worst_announced_accuracy) {
      const uint8_t a = *g.worst_announced_accuracy;
      const AccuracyBound* bound = nullptr;
      for (const AccuracyBound& b : CA_BOUNDS_NS) {
        if (b.code == a) bound = &b;
      }
      if (a == CA_BEYOND_10S) {
        code = CA_BEYOND_10S;
      } else if (bound == nullptr) {
        // As the highest code in use, this one outranks all others in the window until it ages
        // out.
        code = CA_UNKNOWN;
      } else {
        code = AccuracyForBound(worst + bound->bound_ns, using_1588_2019_);
      }
    } else {
      code = AccuracyForBound(worst, using_1588_2019_);
    }
    group_accuracy_.push_back({now, code});
  }
  // A sample exactly the window length old stays.
  std::erase_if(group_accuracy_,
                [&](const AccuracySample& s) { return now - s.at > kAccuracyWindowLength; });
  // Without valid samples nothing is added, yet earlier ones still count; the result turns unknown
  // only when the last has expired.
  if (group_accuracy_.empty()) return CA_UNKNOWN;
  uint8_t worst = 0;
  for (const AccuracySample& s : group_accuracy_) worst = std::max(worst, s.accuracy);
  return worst;
}

void ClockQuality::UpdateClockQuality(const QualityCandidate* candidate, int gnss_phase) {
  std::vector<std::pair<std::string, std::shared_ptr<ClockQualityMailbox>>> subscribers;
  {
    std::lock_guard lk(mu_);
    // No elected source, or automatic mode switched off, restores the configured record, but
    // logging and delivery below still happen.
    if (candidate == nullptr || !configured_.auto_) {
      SetDefaultValuesLocked();
      reason_ = "Configured values";
    } else {
      const QualityCandidate& c = *candidate;
      reason_.clear();
      switch (c.protocol) {
        case sources::PTP:
        case sources::PTPVELMESH:
          values_.TimeSource = TS_PTP;
          values_.ClockClass = 248;
          break;
        case sources::NTP:
          values_.TimeSource = TS_NTP;
          values_.ClockClass = 248;
          break;
        case sources::NMEA:
          values_.TimeSource = TS_SERIAL_TIMECODE;
          values_.ClockClass = 248;
          break;
        case sources::PPS: {
          // Class by GNSS phase 0 / 1 / 2 / 3 for the holdover-capable rows.
          static constexpr uint8_t kOscillatorClass[4] = {248, 6, 7, 187};
          static constexpr uint8_t kAtomicOscillatorClass[4] = {7, 6, 7, 187};
          // Keeps the index inside the four-entry class tables whatever phase the caller passes.
          const int phase = std::clamp(gnss_phase, 0, 3);
          switch (c.ts_source) {
            case EXTTS_EXTERNAL_OSCILLATOR:
              values_.TimeSource = TS_INTERNAL_OSCILLATOR;
              values_.ClockClass = kOscillatorClass[phase];
              break;
            case EXTTS_EXTERNAL_OSCILLATOR_ATOMIC:
              values_.TimeSource = TS_ATOMIC_CLOCK;
              values_.ClockClass = kAtomicOscillatorClass[phase];
              break;
            // The class stays 6 in every GNSS phase for this source; only the accuracy below
            // reacts to an expired holdover.
            case EXTTS_EXTERNAL_GPS:
              values_.TimeSource = TS_GNSS;
              values_.ClockClass = 6;
              break;
            case EXTTS_EXTERNAL_GPS_ATOMIC:
            case EXTTS_EXTERNAL_PPS_ATOMIC:
              values_.TimeSource = TS_ATOMIC_CLOCK;
              values_.ClockClass = 6;
              break;
            case EXTTS_EXTERNAL_PPS:
              values_.TimeSource = phase == GNSSPhaseLocked ? TS_GNSS : TS_INTERNAL_OSCILLATOR;
              values_.ClockClass = kOscillatorClass[phase];
              break;
            default:
              break;
          }
          break;
        }
        default:
          break;
      }
      // An expired holdover makes the accuracy unknown for every protocol. The group branch below
      // replaces this value.
      values_.ClockAccuracy = gnss_phase == GNSSPhaseHoldoverOOS
                                  ? CA_UNKNOWN
                                  : AccuracyForOffset(c.offset_ns, using_1588_2019_);

      if (c.protocol == sources::PPS && c.group) {
        const QualityCandidate::Group& g = *c.group;
        // A steered group keeps the class chosen from the GNSS phase above, but takes traceability
        // from its members instead of from class 6.
        if (g.disciplined && g.members > 0) {
          values_.TimeSource = TS_PTP;
          values_.TimeTraceable = g.time_traceable;
          values_.FrequencyTraceable = g.frequency_traceable;
          if (g.time_traceable && g.frequency_traceable) {
            reason_ =
                fmt::format("Oscillator steered from source group {}, {} sources, all traceable",
                            g.name, g.members);
          } else {
            reason_ = fmt::format(
                "Oscillator steered from source group {}, {} sources, not announcing traceable: {}",
                g.name, g.members, fmt::join(g.not_traceable, ", "));
          }
          values_.ClockAccuracy = GroupAccuracyLocked(g);
        } else {
          // Without steering the record falls back to a free-running oscillator. The accuracy
          // window is not touched, so samples younger than a minute count again if steering
          // resumes.
          values_.ClockClass = 248;
          values_.TimeSource = TS_INTERNAL_OSCILLATOR;
          values_.ClockAccuracy = CA_UNKNOWN;
          reason_ = fmt::format(
              "Oscillator not steered from source group {} (holdover or no source)", g.name);
          values_.TimeTraceable = false;
          values_.FrequencyTraceable = false;
        }
      } else if (values_.ClockClass == 6) {
        values_.TimeTraceable = true;
        values_.FrequencyTraceable = true;
      } else if (c.protocol == sources::PTP || c.protocol == sources::PTPVELMESH) {
        values_.TimeTraceable = c.time_traceable;
        values_.FrequencyTraceable = c.frequency_traceable;
      } else {
        values_.TimeTraceable = false;
        values_.FrequencyTraceable = false;
      }
    }
    // The list is copied so that delivery can run after the mutex is released; LogIfChanged and
    // Snapshot lock it themselves and would deadlock inside this block.
    for (const auto& [name, box] : subscribers_) subscribers.emplace_back(name, box);
  }
  LogIfChanged();
  // Latest-value mailboxes: the offer never blocks and is never lost.
  const ClockQualityValues snapshot = Snapshot();
  for (const auto& [name, box] : subscribers) box->Put(snapshot);
}

// Compares and replaces the last logged state in one locked step, then logs outside the lock.
// Accuracy is not part of the comparison, so a change in accuracy or reason alone reaches
// subscribers without a log line.
void ClockQuality::LogIfChanged() {
  std::optional<Logged> previous;
  Logged now{};
  std::string reason;
  {
    std::lock_guard lk(mu_);
    previous = last_logged_;
    now = {values_.ClockClass, values_.TimeSource, values_.TimeTraceable,
           values_.FrequencyTraceable};
    last_logged_ = now;
    reason = reason_;
  }
  const std::string suffix = reason.empty() ? "" : ". " + reason;
  const std::string text =
      FormatLogged(now.clock_class, now.time_source, now.time_traceable, now.frequency_traceable);
  if (!previous) {
    logger_.Info("Clock quality: {}{}", text, suffix);
  } else if (*previous != now) {
    logger_.Warn("Clock quality changed: {} (was: {}){}", text,
                 FormatLogged(previous->clock_class, previous->time_source,
                              previous->time_traceable, previous->frequency_traceable),
                 suffix);
  }
}

// The object keeps its own copy of the configured section, so later configuration changes do not
// reach an existing instance.
std::unique_ptr<ClockQuality> NewClockQuality() {
  const auto& tuning = config::GetAppConfig().clock_sync.advanced.ptp_tuning;
  return std::make_unique<ClockQuality>(tuning.clock_quality, tuning.ptp_standard);
}

}  // namespace quorvane::servo
