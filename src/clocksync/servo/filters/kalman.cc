#include "clocksync/servo/filters/kalman.h"

#include <cmath>
#include <utility>

namespace quorvane::servo::filters {

// Why this model:
// - State x = (offset, rate). A free-running clock's offset changes by its frequency error every
//   cycle, so the transition F = [[1, 1], [0, 1]] carries the rate into the offset. The filter is
//   given no times, so one value is one servo cycle and the rate is in ns per cycle (ppb at the
//   default 1 s interval).
// - Control vector B = (-1, 0): a correction that makes the clock run u faster takes u off the
//   offset over the cycle and does not change the clock's own frequency error.
// - H = (1, 0): only the offset is measured.
// - Q = I: only the ratios of Q, R and the starting covariance decide the gains, so the process
//   noise is the unit. Equal wander on both states keeps the rate quick to follow a change of
//   frequency (temperature), which dominates a software-timestamped clock.
// - R = correction factor x q = 20: one measured offset carries far more noise (timestamping,
//   network) than the offset wanders in one cycle. With these numbers a surprise moves the offset
//   by about a half and the rate by about a sixth of it in steady state, so a single outlier
//   cannot drag the estimate to itself.
// - The first value seeds the offset with that value and the rate with 0, both with the variance
//   of one measurement: starting from 0 would take many cycles to reach an offset of
//   milliseconds, and a rate is unknown until a second value exists.
// All of this is closed-form 2x2 arithmetic: no allocation per value and no linear-algebra
// dependency.

KalmanFilter::KalmanFilter(std::string id, double correction_factor)
    : id_(std::move(id)),
      correction_factor_(correction_factor),
      measurement_noise_(correction_factor * kProcessNoise[0][0]) {}

double KalmanFilter::AddValue(double offset_ns, double control) {
  if (!std::isfinite(offset_ns) || !std::isfinite(control)) return x_[0];
  const double r = measurement_noise_;
  if (updates_ == 0) {
    x_ = {offset_ns, 0.0};
    p_ = {{{r, 0.0}, {0.0, r}}};
    updates_ = 1;
    return x_[0];
  }

  // Predict: x = F x + B u, P = F P F' + Q (written out for F = [[1, 1], [0, 1]]).
  const Vector2 xp = {x_[0] + x_[1] + kControl[0] * control, x_[1] + kControl[1] * control};
  const double p00 = p_[0][0] + p_[0][1] + p_[1][0] + p_[1][1] + kProcessNoise[0][0];
  const double p01 = p_[0][1] + p_[1][1] + kProcessNoise[0][1];
  const double p11 = p_[1][1] + kProcessNoise[1][1];

  // Update with H = (1, 0): S = P00 + R, K = (P00, P10) / S.
  const double s = p00 + r;
  const double k0 = p00 / s;
  const double k1 = p01 / s;
  const double innovation = offset_ns - xp[0];
  Vector2 x = {xp[0] + k0 * innovation, xp[1] + k1 * innovation};
  // P = (I - K H) P, kept symmetric by construction.
  Matrix2 p = {{{(1 - k0) * p00, (1 - k0) * p01}, {(1 - k0) * p01, p11 - k1 * p01}}};
  // An offset so large that the arithmetic overflows leaves the last good state in place.
  if (!std::isfinite(x[0]) || !std::isfinite(x[1])) return x_[0];
  x_ = x;
  p_ = p;
  ++updates_;
  return x_[0];
}

}  // namespace quorvane::servo::filters
