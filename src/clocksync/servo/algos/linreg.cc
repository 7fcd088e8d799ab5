/*
 * Turns each offset into a point on a local/reference time plane and steers by the best of several
 * straight-line fits. CalculateFrequency hands a sample to Sample, which moves the origin, stores
 * the point, refits, picks a size and derives the frequency. These steps share servo_ and need
 * that order: each old line is scored against the new point before it is replaced.
 */
#include "clocksync/servo/algos/linreg.h"

#include <algorithm>
#include <cmath>

#include "common/numeric.h"

namespace quorvane::servo::algos {
namespace {

LinRegResult& ResultOf(LinRegServo& s, unsigned k) { return s.results[k - LinRegServo::MIN_SIZE]; }

}  // namespace

// The sign is flipped because Sample returns -clock_freq: until a fit exists, the clock keeps the
// frequency it already has.
LinReg::LinReg(double current_freq) : last_ppb_(TruncToInt64(current_freq)) {
  servo_.clock_freq = -current_freq;
  servo_.update_interval = 1.0;
  servo_.servo.first_update = 1;
}

// Old points and errors stay in memory but stop counting: num_points hides the points, and with
// err_updates at 0 the next error replaces err outright. clock_freq survives.
void LinReg::ResetServo() {
  servo_.num_points = 0;
  servo_.last_update = 0;
  servo_.size = 0;
  for (auto& r : servo_.results) {
    r.slope = 0;
    r.err_updates = 0;
  }
}

void LinReg::UpdatePPS(int8_t interval) {
  servo_.update_interval = std::ldexp(1.0, ClampInterval(interval));
}

void LinReg::UpdateReference(int64_t t) {
  LinRegServo& s = servo_;
  if (s.last_update != 0) {
    const int64_t dy = t - s.last_update;
    // The fraction is dropped, not carried to the next sample.
    const int64_t dx = TruncToInt64(static_cast<double>(dy) / (1 + s.clock_freq / 1e9));
    s.reference.x += dx;
    s.reference.y += dy;
    for (auto& r : s.results) {
      // Re-expresses each line around the moved origin, so that its intercept is a prediction for
      // the time of the new sample.
      r.intercept += static_cast<double>(dx) * r.slope - static_cast<double>(dy);
    }
  }
  s.last_update = t;
}

void LinReg::Regress() {
  LinRegServo& s = servo_;
  const double ey = static_cast<double>(s.points[s.last_point].y - s.reference.y);
  double sx = 0, sy = 0, sxy = 0, sxx = 0, sw = 0;
  unsigned summed = 0;
  for (unsigned k = LinRegServo::MIN_SIZE; k <= LinRegServo::MAX_SIZE; ++k) {
    const unsigned n = 1u << k;
    if (s.num_points < n) break;
    LinRegResult& r = ResultOf(s, k);
    if (r.slope != 0) {
      const double e = std::fabs(r.intercept - ey);
      if (r.err_updates < LinRegServo::ERR_INITIAL_UPDATES) {
        r.err = (r.err * r.err_updates + e) / (r.err_updates + 1);
        ++r.err_updates;
      } else {
        r.err += (e - r.err) * 0.02;
      }
    }
    // The sums carry over between sizes: the 8-point fit adds four points to those already summed,
    // walking back from the newest through the ring.
    for (; summed < n; ++summed) {
      const LinRegPoint& p =
          s.points[(s.last_point + LinRegServo::MAX_POINTS - summed) % LinRegServo::MAX_POINTS];
      const double dx = static_cast<double>(p.x - s.reference.x);
      const double dy = static_cast<double>(p.y - s.reference.y);
      sx += p.w * dx;
      sy += p.w * dy;
      sxy += p.w * dx * dy;
      sxx += p.w * dx * dx;
      sw += p.w;
    }
    const double slope = (sxy - sx * sy / sw) / (sxx - sx * sx / sw);
    const double intercept = (sy - slope * sx) / sw;
    if (std::isfinite(slope) && std::isfinite(intercept)) {
      r.slope = slope;
      r.intercept = intercept;
    } else {
      // Points without distinct local times: no fit of this size.
      r.slope = 0;
      r.intercept = 0;
    }
  }
}

void LinReg::UpdateSize() {
  LinRegServo& s = servo_;
  unsigned chosen = 0;
  double best = 0;
  for (unsigned k = LinRegServo::MIN_SIZE; k <= LinRegServo::MAX_SIZE; ++k) {
    const LinRegResult& r = ResultOf(s, k);
    // The smallest usable fit is the starting choice; a longer one with ten scored errors replaces
    // it even when slightly worse. With errors 100 and 104, 104 < 105 picks the longer, and 104
    // becomes the new yardstick.
    if ((chosen == 0 && r.slope != 0) ||
        (r.err < 1.05 * best && r.err_updates >= LinRegServo::ERR_INITIAL_UPDATES)) {
      chosen = k;
      best = r.err;
    }
  }
  s.size = chosen;
}

int LinReg::Sample(int64_t o, int64_t t, double w, double& result) {
  LinRegServo& s = servo_;
  UpdateReference(t);
  s.last_point = (s.last_point + 1) % LinRegServo::MAX_POINTS;
  s.points[s.last_point] = LinRegPoint{s.reference.x, s.reference.y - o, w};
  s.num_points = std::min(s.num_points + 1, LinRegServo::MAX_POINTS);
  Regress();
  UpdateSize();
  if (s.size < LinRegServo::MIN_SIZE) {
    result = -s.clock_freq;
    return SERVO_UNLOCKED;
  }
  LinRegResult& fit = ResultOf(s, s.size);
  const double c_abs = std::fabs(fit.intercept);
  int action = SERVO_LOCKED;
  if ((s.servo.first_update != 0 && s.servo.first_step_threshold != 0 &&
       c_abs > s.servo.first_step_threshold) ||
      (s.servo.step_threshold != 0 && c_abs > s.servo.step_threshold)) {
    action = SERVO_JUMP;
    // A step moves local time by -o, so origin, last time and intercepts move with it. As fit is a
    // reference, the frequency below uses the shifted intercept.
    s.reference.y -= o;
    s.last_update -= o;
    for (auto& r : s.results) r.intercept += static_cast<double>(o);
  }
  // Long fits correct the intercept more gently: divisor 2 for 32 points, 3 for 64. Slope
  // 1.00000005 and intercept -200 ns at 1 s with 32 points give 50 - 100 = -50, so the result is
  // 50 ppb.
  const double d = s.size <= 4 ? 1.0 : static_cast<double>(s.size / 2);
  s.clock_freq = (fit.slope - 1) * 1e9 + fit.intercept / s.update_interval / d;
  if (s.servo.max_frequency != 0) {
    s.clock_freq = std::clamp(s.clock_freq, -s.servo.max_frequency, s.servo.max_frequency);
  }
  result = -s.clock_freq;
  return action;
}

int LinReg::CalculateFrequency(double offset_ns, LocalTime local, logging::AlgoLogEntry& entry) {
  const int64_t o = TruncToInt64(offset_ns);
  const int64_t t =
      std::chrono::duration_cast<std::chrono::nanoseconds>(local.time_since_epoch()).count();
  double r = 0;
  const int action = Sample(o, t, 1.0, r);
  if (action == SERVO_JUMP || action == SERVO_LOCKED) servo_.servo.first_update = 0;
  LimitToMaxAdjust(r, max_adjust_, last_ppb_);
  ClearAlgoLogEntry(entry);
  entry.Frequency = last_ppb_;
  return action;
}

}  // namespace quorvane::servo::algos
