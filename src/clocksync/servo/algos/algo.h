// Steering algorithms: the interface a host clock drives once per servo cycle, and the factory
// that picks one by its configured name.
//
// Units: offsets are nanoseconds, reference minus local (positive: the local clock is behind);
// frequencies are ppb, positive = the clock runs faster. An algorithm answers with the absolute
// frequency to set, never a change.
//
// Threading: PID takes its own coefficient lock (commands patch it while the servo runs); PI and
// linear regression take none and rely on the host-clock controller to serialise their calls.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "common/numeric.h"
#include "logging/clock_events.h"

namespace quorvane::servo::algos {

// Local time of an offset (system clock time point, nanosecond resolution).
using LocalTime = std::chrono::system_clock::time_point;

// Actions returned by CalculateFrequency.
inline constexpr int SERVO_UNLOCKED = 0;       // change nothing
inline constexpr int SERVO_JUMP = 1;           // step the clock, then set the frequency
inline constexpr int SERVO_LOCKED = 2;         // set the frequency
inline constexpr int SERVO_LOCKED_STABLE = 3;  // defined, never returned

// Timestamp types.
inline constexpr int SWTS = 0;  // software timestamps (the clock named "system")
inline constexpr int HWTS = 1;  // hardware timestamps

// Coefficient types asked of the coefficient store.
inline constexpr int SLAVE = 0;
inline constexpr int MASTER = 1;
inline constexpr int HWTS_STD = 2;
inline constexpr int SWTS_STD = 3;

// Steering types written into AlgoLogEntry::SteeringType by the host clock.
inline constexpr int NORMAL_STEERING = 0;
inline constexpr int D_IN_SEGMENT_ASSISTED_STEERING = 1;
inline constexpr int IN_CLIENT_STEERING = 2;
inline constexpr int MANUAL_OVERRIDE = 3;
inline constexpr std::string_view SteeringNames[] = {"NORMAL", "D_IN_SEGMENT_ASSISTED", "IN_CLIENT",
                                                     "MANUAL_OVERRIDE"};

// Message intervals (base-2 logarithm of seconds) are clamped to this range before any 2^n:
// the value may come straight from the network.
inline constexpr int kMinInterval = -7;
inline constexpr int kMaxInterval = 7;
inline int ClampInterval(int interval) {
  return interval < kMinInterval ? kMinInterval
                                 : (interval > kMaxInterval ? kMaxInterval : interval);
}

class Algorithm {
 public:
  virtual ~Algorithm() = default;

  // One servo step. `offset_ns` is cut toward zero to whole nanoseconds (NaN counts as 0);
  // `local` is the local time the offset belongs to. Every field of `entry` is rewritten (strings
  // are assigned in place, so a caller that keeps one entry across cycles does not allocate).
  // Returns SERVO_UNLOCKED, SERVO_JUMP or SERVO_LOCKED; the frequency is entry.Frequency.
  virtual int CalculateFrequency(double offset_ns, LocalTime local,
                                 logging::AlgoLogEntry& entry) = 0;
  // Back to the start-up phase (PID: nothing; PI: next sample starts over, drift kept; linear
  // regression: forgets its points).
  virtual void ResetServo() = 0;
  // SWTS or HWTS.
  virtual void SetTSType(int type) = 0;
  // The frequency actually in force (read back from the clock), ppb.
  virtual void UpdateClockFreq(double ppb) = 0;
  // New message interval (base-2 log of seconds); clamped to kMinInterval..kMaxInterval.
  virtual void UpdatePPS(int8_t interval) = 0;
  // The host clock's step boundary (offsets within it are slewed, never stepped). PI uses it so
  // that it does not wait for a step the host will decline; the others ignore it.
  virtual void SetStepBoundary(std::chrono::nanoseconds /*boundary*/) {}
};

// The servo cores' result cut toward zero and held within `max_adjust` ppb of the last result
// (0: no limit); becomes the new last result. The band is formed in 128 bits and saturates at the
// int64 range: a last result near the range's end must not wrap the band around.
inline int64_t LimitToMaxAdjust(double r, int64_t max_adjust, int64_t& last_ppb) {
  int64_t v = TruncToInt64(r);
  if (max_adjust != 0) {
    constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
    constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
    const __int128 span = SaturatingAbs(max_adjust);
    const auto hi = static_cast<int64_t>(std::min(kMax, static_cast<__int128>(last_ppb) + span));
    const auto lo = static_cast<int64_t>(std::max(kMin, static_cast<__int128>(last_ppb) - span));
    if (v > hi) {
      v = hi;
    } else if (v < lo) {
      v = lo;
    }
  }
  last_ppb = v;
  return v;
}

// Clears every field of an entry without giving up the strings' storage.
inline void ClearAlgoLogEntry(logging::AlgoLogEntry& e) {
  e.URI.clear();
  e.Frequency = 0;
  e.PComponent = e.IComponent = e.DComponent = 0;
  e.SteeringType.clear();
  e.FilteredOffset = 0;
  e.LoggingEnabled = false;
  e.WindowsFreqDelta = 0;
}

// What a configured algorithm name selects.
struct AlgoChoice {
  std::shared_ptr<Algorithm> algo;
  // "rho", "beta", "alpha", "gamma" or "sigma" (every other name): for the host clock's
  // "%s using %s steering algo" line.
  std::string_view name;
  int ts_type = SWTS;  // the timestamp type the algorithm was created with (PID and PI)
};

// Creates the algorithm for clock_sync.advanced.steering.algo (exact, case-sensitive):
//   "rho"   PID, SWTS
//   "beta"  linear regression
//   "alpha" PI, SWTS for the clock named "system", HWTS otherwise
//   "gamma" PI, SWTS
//   other   PID ("sigma"), SWTS for "system", HWTS otherwise
// `current_freq_ppb` is the clock's read-back frequency: PID and PI continue from it.
// `coefficient_role` (MASTER or SLAVE) picks the PID's configured coefficient section
// (clock_sync.advanced.steering.master / .slave; -1 values keep the built-ins); the PI's gains
// depend on its timestamp type only. PID instances are registered in the process-wide PID
// registry.
AlgoChoice NewAlgorithmByName(std::string_view algo_name, const std::string& uri,
                              double current_freq_ppb, int coefficient_role = MASTER);

}  // namespace quorvane::servo::algos
