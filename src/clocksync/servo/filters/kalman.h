// A two-state Kalman filter over a host clock's measured offsets: the offset and its rate of
// change, advanced by one servo cycle per value. Each host clock makes one when it is made and a
// fresh one after every successful step (the states of a stepped clock no longer describe it).
// No servo path feeds it or reads it: it is kept ready for an algorithm that wants a smoothed
// offset, and it changes nothing the agent does.
//
// Not thread-safe: its owner (the host clock) calls it under its own write lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quorvane::servo::filters {

// How many times noisier one offset measurement is taken to be than the offset's own wander over
// one cycle (R = 20 q, below).
inline constexpr double kKalmanCorrectionFactor = 20.0;

class KalmanFilter {
 public:
  using Vector2 = std::array<double, 2>;
  using Matrix2 = std::array<Vector2, 2>;

  // `id` names the filter's owner (the host clock's name).
  explicit KalmanFilter(std::string id, double correction_factor = kKalmanCorrectionFactor);

  // One measured offset `offset_ns` (reference minus local) and the frequency correction
  // `control` in force since the previous value, in ns per cycle (ppb at a 1 s interval;
  // positive: the clock was made to run faster, which takes that much off the offset). Returns
  // the first state, the filtered offset. The first value seeds the state; a non-finite input is
  // ignored (the state must not turn into NaN) and the current estimate is returned.
  double AddValue(double offset_ns, double control);

  const std::string& id() const { return id_; }
  double correction_factor() const { return correction_factor_; }
  // The state: offset (ns) and offset rate (ns per cycle), and its covariance.
  const Vector2& State() const { return x_; }
  const Matrix2& Covariance() const { return p_; }
  // Values taken (the seed included).
  std::uint64_t Updates() const { return updates_; }

  // The model (see kalman.cc for why these).
  static constexpr Matrix2 kTransition = {{{1.0, 1.0}, {0.0, 1.0}}};    // F
  static constexpr Vector2 kControl = {-1.0, 0.0};                      // B, the control vector
  static constexpr Vector2 kObservation = {1.0, 0.0};                   // H
  static constexpr Matrix2 kProcessNoise = {{{1.0, 0.0}, {0.0, 1.0}}};  // Q

 private:
  std::string id_;
  double correction_factor_;
  double measurement_noise_;  // R = correction factor x q
  Vector2 x_{0.0, 0.0};
  Matrix2 p_{};
  std::uint64_t updates_ = 0;
};

}  // namespace quorvane::servo::filters
