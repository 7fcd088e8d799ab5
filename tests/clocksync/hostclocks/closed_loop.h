// Closed-loop harness: the system host clock and its steering algorithm driven by offsets measured
// from a simulated clock (true offset plus Gaussian noise), in virtual time. One cycle is one
// measurement at the servo interval, handed to the master clock and slewed; once per second the
// step check of the servo controller runs as the servo does it (more than 10 s in a row beyond the
// step boundary → a step with the controller's limit, then 5 s without steps).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clocksync/hostclocks/controller.h"
#include "common/clock.h"
#include "config/config.h"
#include "support/sim_clock.h"

namespace quorvane::hostclocks::testing {

struct ClosedLoopOptions {
  std::string algo = "sigma";
  std::int8_t interval = 0;               // base-2 log of the sample period: 0 = 1 Hz, -3 = 8 Hz
  double drift_ppb = 10'000;              // natural rate error of the local clock (+ = fast)
  std::int64_t initial_offset_ns = 100'000;  // reference minus local at the start
  std::int64_t initial_frequency_ppb = 0;    // rate someone else left applied
  double noise_ns = 1'000;                // stddev of the measurement noise
  std::string step_limit;                 // clock_sync.step_limit ("" = default)
  std::uint64_t seed = 1;
  bool record = true;                     // keep one sample per cycle
};

struct CycleSample {
  double t_s = 0;                 // virtual seconds since the start, at the measurement
  std::int64_t true_offset_ns = 0;  // reference minus local, before the slew
  std::int64_t frequency_ppb = 0;   // rate in force after the cycle
};

class ClosedLoop {
 public:
  explicit ClosedLoop(ClosedLoopOptions options);
  ~ClosedLoop();

  // One servo cycle: advance by one interval, measure, slew; the step check once per second.
  void Cycle();
  void RunFor(std::chrono::seconds d);
  // The source disappears: the controller enters holdover and no more measurements arrive.
  void EnterHoldover();
  // Lets virtual time pass without measurements (holdover).
  void AdvanceFreeRunning(std::chrono::nanoseconds d);

  double ElapsedSeconds() const { return elapsed_s_; }
  const std::vector<CycleSample>& samples() const { return samples_; }
  // The time of the first sample from which |true offset| stays below `bound_ns` to the end of
  // the run; a negative value when the last sample is not below it.
  double ConvergenceSeconds(std::int64_t bound_ns) const;
  // RMS and largest |true offset| over the samples at or after `from_s`.
  double RmsNs(double from_s) const;
  std::int64_t MaxAbsNs(double from_s) const;

  std::size_t Steps() const { return sim_->StepCount(); }
  test_support::SimulatedClock& sim() { return *sim_; }
  HostClockController& controller() { return *controller_; }
  HostClock& master() { return *controller_->GetMasterHostClock(); }
  const ClosedLoopOptions& options() const { return options_; }

 private:
  void StepCheck(std::int64_t offset);

  ClosedLoopOptions options_;
  config::Config config_;
  ManualClock truth_;
  std::unique_ptr<test_support::SimulatedClock> sim_;
  std::unique_ptr<test_support::ObservationGenerator> observer_;
  std::unique_ptr<HostClockController> controller_;
  std::chrono::nanoseconds period_;
  int cycles_per_second_;
  std::int64_t cycle_ = 0;
  double elapsed_s_ = 0;
  int beyond_boundary_seconds_ = 0;
  double steps_paused_until_s_ = -1;
  bool holdover_ = false;
  std::vector<CycleSample> samples_;
};

}  // namespace quorvane::hostclocks::testing
