/*
 * Measures the clock's frequency error, then steers with a PI loop around it. Sample is a state
 * machine driven by count: 0 stores a first point, 1 waits for a second one far enough away and
 * sets drift, 2 runs the loop. The gains it uses are rebuilt whenever the interval or timestamp
 * type is set, and drift carries the integral part from sample to sample.
 */
#include "clocksync/servo/algos/pi.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/numeric.h"

namespace quorvane::servo::algos {
namespace {

constexpr double kStepThresholdNs = 5'000'000;  // 5 ms
constexpr double kFrequencyEstimateSpan = 0.016;
constexpr double kMaxFrequencyEstimateInterval = 1000;

int64_t Saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Converts before taking the absolute value, because negating the smallest int64 would overflow.
double AbsD(int64_t v) { return std::fabs(static_cast<double>(v)); }

}  // namespace

Pi::Pi(const PiOptions& o) : max_adjust_(o.max_adjust), last_ppb_(TruncToInt64(o.current_freq)) {
  servo_.drift = servo_.last_freq = o.current_freq;
  // The scales must be set before UpdatePPS(0) below, which computes kp and ki from them.
  SetScales(o.ts_type);
  servo_.servo.max_frequency = static_cast<double>(o.max_adjust);
  servo_.servo.step_threshold = kStepThresholdNs;
  servo_.servo.first_step_threshold = 0;
  servo_.servo.first_update = 1;
  servo_.count = 0;
  UpdatePPS(0);
}

void Pi::SetScales(int ts_type) {
  servo_.configured_pi_kp_scale = ts_type != 0 ? 0.7 : 0.1;
  servo_.configured_pi_ki_scale = ts_type != 0 ? 0.3 : 0.001;
}

void Pi::SetTSType(int type) {
  SetScales(type);
  SyncInterval(std::ldexp(1.0, interval_));
}

void Pi::UpdatePPS(int8_t interval) {
  interval_ = static_cast<int8_t>(ClampInterval(interval));
  SyncInterval(std::ldexp(1.0, interval_));
}

void Pi::SetStepBoundary(std::chrono::nanoseconds boundary) {
  host_step_boundary_ns_ = boundary.count();
}

// The caps keep gain times interval at no more than 1 for kp and 2 for ki. HWTS at 4 s: kp = 0.7 x
// 4^-0.3 = 0.46 is cut to 1/4 = 0.25, while ki = 0.3 x 4^0.3 = 0.45 stays below 2/4.
void Pi::SyncInterval(double t) {
  PiServo& s = servo_;
  s.kp = s.configured_pi_kp_scale * std::pow(t, s.configured_pi_kp_exponent);
  if (s.kp > s.configured_pi_kp_norm_max / t) s.kp = s.configured_pi_kp_norm_max / t;
  s.ki = s.configured_pi_ki_scale * std::pow(t, s.configured_pi_ki_exponent);
  if (s.ki > s.configured_pi_ki_norm_max / t) s.ki = s.configured_pi_ki_norm_max / t;
}

int Pi::Sample(int64_t o, uint64_t t, double w, double& result) {
  PiServo& s = servo_;
  int action = SERVO_UNLOCKED;
  // Paths that compute nothing new hold the last frequency.
  result = s.last_freq;
  switch (s.count) {
    case 0:
      s.offset[0] = o;
      s.local[0] = t;
      s.count = 1;
      break;
    case 1: {
      s.offset[1] = o;
      s.local[1] = t;
      // Local time that stood still or ran backwards gives no usable span to divide by, so the
      // next sample becomes the first again.
      if (s.local[1] <= s.local[0]) {
        s.count = 0;
        break;
      }
      // The factor 1.001 lets a sample that comes slightly early still count. At a 1 s interval
      // SWTS needs 0.016 / 0.001 = 16 s, HWTS about 0.053 s.
      const double elapsed = static_cast<double>(s.local[1] - s.local[0]) / 1e9 * 1.001;
      const double estimate_interval =
          std::min(kFrequencyEstimateSpan / s.ki, kMaxFrequencyEstimateInterval);
      // Too close to the first sample: keep it and measure the next one against it.
      if (estimate_interval > elapsed) break;

      // 128-bit product: an offset change of a few seconds times ~1e9 leaves the int64 range.
      const __int128 num = static_cast<__int128>(1'000'000'000 - TruncToInt64(s.drift)) *
                           (static_cast<__int128>(s.offset[1]) - s.offset[0]);
      const __int128 den = static_cast<__int128>(s.local[1] - s.local[0]);
      // From drift 0, an offset growing by 1600 ns over 16 s gives 1e9 x 1600 / 16e9 = 100 ppb.
      s.drift += static_cast<double>(Saturate(num / den));
      if (s.servo.max_frequency != 0) {
        s.drift = std::clamp(s.drift, -s.servo.max_frequency, s.servo.max_frequency);
      }
      const bool first_jump = s.servo.first_update != 0 && s.servo.first_step_threshold != 0 &&
                              AbsD(o) > s.servo.first_step_threshold;
      const bool jump = s.servo.step_threshold != 0 && AbsD(o) > s.servo.step_threshold;
      action = (first_jump || jump) ? SERVO_JUMP : SERVO_LOCKED;
      result = s.drift;
      s.count = 2;
      break;
    }
    case 2: {
      // Start over (to ask for a step at the second sample) only when the host would step:
      // within its boundary the request would be declined and the offset never corrected.
      if (s.servo.step_threshold != 0 && AbsD(o) > s.servo.step_threshold &&
          AbsD(o) > static_cast<double>(host_step_boundary_ns_)) {
        s.count = 0;
        break;
      }
      const double od = static_cast<double>(o);
      const double ki_term = s.ki * od * w;
      double r = s.kp * od * w + s.drift + ki_term;
      // A clamped output leaves drift alone, so the integral part cannot wind up. SWTS at 1 s with
      // drift 50 and offset 1000 ns: 100 + 50 + 1 = 151, and drift becomes 51.
      if (s.servo.max_frequency != 0 && (r < -s.servo.max_frequency || r > s.servo.max_frequency)) {
        r = std::clamp(r, -s.servo.max_frequency, s.servo.max_frequency);
      } else {
        s.drift += ki_term;
      }
      result = r;
      action = SERVO_LOCKED;
      break;
    }
    default:
      s.count = 0;
      break;
  }
  s.last_freq = result;
  return action;
}

int Pi::CalculateFrequency(double offset_ns, LocalTime local, logging::AlgoLogEntry& entry) {
  const int64_t o = TruncToInt64(offset_ns);
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(local.time_since_epoch()).count();
  double r = 0;
  const int action = Sample(o, static_cast<uint64_t>(ns), 1.0, r);
  // Cleared only after Sample, so the sample that first locks is still judged by
  // first_step_threshold.
  if (action == SERVO_JUMP || action == SERVO_LOCKED) servo_.servo.first_update = 0;
  LimitToMaxAdjust(r, max_adjust_, last_ppb_);
  ClearAlgoLogEntry(entry);
  entry.Frequency = last_ppb_;
  return action;
}

}  // namespace quorvane::servo::algos
