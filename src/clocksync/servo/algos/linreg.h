// Linear-regression servo: fits straight lines through the newest 4, 8, 16, 32 or 64 (local
// time, reference time) points, keeps the fit whose recent prediction error is smallest, and
// steers to the fitted frequency and intercept. Never asks for a step with the host clock's
// settings. Takes no lock: the host-clock controller serialises its calls.
#pragma once

#include <cstdint>

#include "clocksync/servo/algos/algo.h"
#include "clocksync/servo/algos/pi.h"

namespace quorvane::servo::algos {

struct LinRegPoint {
  int64_t x = 0;
  int64_t y = 0;
  double w = 0;
};

struct LinRegResult {
  double slope = 0;  // 0 = no fit of this size
  double intercept = 0;
  double err = 0;
  int err_updates = 0;
};

struct LinRegServo {
  static constexpr unsigned MIN_SIZE = 2;
  static constexpr unsigned MAX_SIZE = 6;
  static constexpr unsigned MAX_POINTS = 64;
  static constexpr int ERR_INITIAL_UPDATES = 10;

  LinRegPoint points[MAX_POINTS];
  LinRegPoint reference;
  unsigned num_points = 0;
  unsigned last_point = 0;
  int64_t last_update = 0;
  LinRegResult results[MAX_SIZE - MIN_SIZE + 1];  // fit sizes 2..6 (2^k points)
  unsigned size = 0;
  double clock_freq = 0;  // ppb, of opposite sign to the frequency set on the clock
  double update_interval = 1.0;
  ServoLimits servo;
};

class LinReg final : public Algorithm {
 public:
  // `current_freq` is the clock's read-back frequency.
  explicit LinReg(double current_freq);

  int CalculateFrequency(double offset_ns, LocalTime local, logging::AlgoLogEntry& entry) override;
  void ResetServo() override;
  void SetTSType(int) override {}
  void UpdateClockFreq(double ppb) override { servo_.clock_freq = -ppb; }
  void UpdatePPS(int8_t interval) override;

  const LinRegServo& core() const { return servo_; }
  LinRegServo& mutable_core() { return servo_; }

 private:
  int Sample(int64_t o, int64_t t, double w, double& result);
  void UpdateReference(int64_t t);
  void Regress();
  void UpdateSize();

  LinRegServo servo_;
  int64_t max_adjust_ = 0;
  int64_t last_ppb_;
};

}  // namespace quorvane::servo::algos
