// Proportional-integral servo: estimates the clock's frequency error from two samples far enough
// apart, then runs a PI loop whose gains follow the message interval. Takes no lock: the
// host-clock controller serialises its calls.
#pragma once

#include <chrono>
#include <cstdint>

#include "clocksync/servo/algos/algo.h"

namespace quorvane::servo::algos {

// Limits and thresholds shared by the PI and linear-regression cores.
struct ServoLimits {
  double max_frequency = 0;         // bound of drift and output, ppb; 0 = none
  double step_threshold = 0;        // an offset beyond it asks for a step, ns; 0 = never
  double first_step_threshold = 0;  // the same until the first locked or jump result; 0 = never
  int first_update = 1;
};

// Offsets up to this are never stepped by the host clock unless configured otherwise.
inline constexpr std::chrono::nanoseconds kDefaultHostStepBoundary = std::chrono::milliseconds(500);

struct PiServo {
  ServoLimits servo;
  int64_t offset[2] = {0, 0};
  uint64_t local[2] = {0, 0};
  double drift = 0;
  double kp = 0;
  double ki = 0;
  double last_freq = 0;
  int count = 0;
  double configured_pi_kp_scale = 0;
  double configured_pi_kp_exponent = -0.3;
  double configured_pi_kp_norm_max = 1.0;
  double configured_pi_ki_scale = 0;
  double configured_pi_ki_exponent = 0.3;
  double configured_pi_ki_norm_max = 2.0;
};

// The gain scales (the gains at a 1 s interval) are fixed by the timestamp type: SWTS 0.1 / 0.001,
// HWTS 0.7 / 0.3. The PID's configured coefficients are not PI scales and do not reach it.
struct PiOptions {
  int64_t max_adjust = 0;   // ppb, 0 = none
  double current_freq = 0;  // the clock's read-back frequency: the initial drift estimate
  int ts_type = SWTS;
};

class Pi final : public Algorithm {
 public:
  explicit Pi(const PiOptions& options);

  int CalculateFrequency(double offset_ns, LocalTime local, logging::AlgoLogEntry& entry) override;
  void ResetServo() override { servo_.count = 0; }  // the drift estimate survives
  void SetTSType(int type) override;
  void UpdateClockFreq(double) override {}
  void UpdatePPS(int8_t interval) override;
  // Offsets within this are never stepped by the host: beyond the 5 ms step threshold the PI
  // loop carries on instead of starting over to ask for a step it will not get.
  void SetStepBoundary(std::chrono::nanoseconds boundary) override;

  const PiServo& core() const { return servo_; }

 private:
  void SetScales(int ts_type);
  void SyncInterval(double seconds);
  int Sample(int64_t o, uint64_t t, double w, double& result);

  PiServo servo_;
  int64_t max_adjust_;
  int64_t last_ppb_;
  int8_t interval_ = 0;
  int64_t host_step_boundary_ns_ = kDefaultHostStepBoundary.count();
};

}  // namespace quorvane::servo::algos
