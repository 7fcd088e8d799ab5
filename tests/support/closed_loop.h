// Closed loops in virtual time through the whole clock discipline: simulated time sources feed
// offsets (the simulated clock's true offset, plus Gaussian noise and an optional constant lie)
// into the real offset store; the real servo controller selects, slews the system host clock and
// runs its once-a-second jobs (step check, logging); the host clock writes the simulated clock
// backend. One cycle is one servo interval of true time: the store's timers run, every source
// that is not silent reports, the servo handles the arrivals and a ticker notice, and on each
// whole second the controller's 1 s loops run once.
//
// Used by the closed-loop scenario tests and by bench/closed_loop_bench.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "clocksync/hostclocks/controller.h"
#include "clocksync/servo/controller/controller.h"
#include "clocksync/servo/offsets/timers.h"
#include "common/clock.h"
#include "config/config.h"
#include "interactive/registry/registry.h"
#include "support/sim_clock.h"

namespace quorvane::test_support {

// One simulated time source.
struct SourceModel {
  std::string name = "server";
  int role = servo::offsets::PRIMARY_SOURCE;
  double noise_ns = 1'000;   // stddev of its measurement noise
  std::int64_t bias_ns = 0;  // constant error of every measurement: a source that lies
  // Virtual seconds [from, until) in which it reports nothing (from < 0: never silent).
  double silent_from_s = -1;
  double silent_until_s = -1;
};

struct ClosedLoopOptions {
  std::string algo = "sigma";                // steering algorithm: sigma (PID), alpha (PI), beta
  std::int8_t interval = 0;                  // base-2 log of the sample period: 0 = 1 Hz, -3 = 8 Hz
  double drift_ppb = 10'000;                 // natural rate error of the local clock (+ = fast)
  double drift_walk_ppb = 0;                 // stddev of a random-walk step of the drift per second
  std::int64_t initial_offset_ns = 100'000;  // reference minus local at the start
  std::int64_t initial_frequency_ppb = 0;    // rate someone else left applied
  double noise_ns = 1'000;                   // noise of the single default source
  std::vector<SourceModel> sources;          // empty: one primary source with `noise_ns`
  // Steps of the local clock by someone else: at virtual second `at_s`, by `ns` (+: ahead).
  struct ExternalStep {
    double at_s;
    std::int64_t ns;
  };
  std::vector<ExternalStep> external_steps;
  std::string step_limit;  // clock_sync.step_limit ("" = default)
  std::uint64_t seed = 1;  // clock's random walk; source i uses seed + 1 + i
  bool record = true;      // keep one sample per cycle
};

struct CycleSample {
  double t_s = 0;                   // virtual seconds since the start, at the measurement
  std::int64_t true_offset_ns = 0;  // reference minus local, before this cycle's slew
  std::int64_t frequency_ppb = 0;   // rate in force after the cycle
  bool holdover = false;            // the host clock was in holdover after the cycle
};

// What the clock did when the last source expired.
struct HoldoverEntry {
  double t_s = -1;                 // -1: never entered
  double locked_mean_ppb = 0;      // mean of the last 100 successful rate writes before it
  std::size_t locked_writes = 0;   // how many successful rate writes preceded it
  std::int64_t held_ppb = 0;       // rate in force right after entering
  std::int64_t ring_mean_ppb = 0;  // the host clock's own holdover frequency
};

class ClosedLoop {
 public:
  explicit ClosedLoop(ClosedLoopOptions options);
  ~ClosedLoop();
  ClosedLoop(const ClosedLoop&) = delete;
  ClosedLoop& operator=(const ClosedLoop&) = delete;

  void Cycle();
  void RunFor(std::chrono::seconds d);
  void RunUntil(double t_s);
  double ElapsedSeconds() const { return elapsed_s_; }
  const std::vector<CycleSample>& samples() const { return samples_; }
  const std::vector<HoldoverEntry>& holdovers() const { return holdovers_; }

  // The time of the first sample from which |true offset - center| stays below `bound_ns` to the
  // end of the run; -1 when the last sample is not below it.
  double ConvergenceSeconds(std::int64_t bound_ns, std::int64_t center_ns = 0) const;
  // The start of the first stretch of `hold_s` seconds below `bound_ns`; -1 when none.
  double FirstSustainedBelow(std::int64_t bound_ns, double hold_s = 60) const;
  // RMS and largest |true offset - center| over the samples in [from_s, to_s].
  double RmsNs(double from_s, double to_s = kEnd, std::int64_t center_ns = 0) const;
  std::int64_t MaxAbsNs(double from_s, double to_s = kEnd, std::int64_t center_ns = 0) const;
  // The first sample at or after `t_s` (the last one when the run ended before it).
  const CycleSample& SampleAt(double t_s) const;
  // The rate in force when the loop was built, before any cycle.
  std::int64_t RateAtStartPpb() const { return rate_at_start_ppb_; }
  // Times of the agent's successful steps, virtual seconds since the start.
  std::vector<double> StepTimes() const;

  std::size_t Steps() const { return sim_->StepCount(); }
  SimulatedClock& sim() { return *sim_; }
  const SimulatedClock& sim() const { return *sim_; }
  servo::Controller& servo() { return *servo_; }
  hostclocks::HostClockController& host() { return *host_; }
  hostclocks::HostClock& master() { return *host_->GetMasterHostClock(); }
  const ClosedLoopOptions& options() const { return options_; }

  static constexpr double kEnd = std::numeric_limits<double>::infinity();

 private:
  struct Source {
    SourceModel model;
    std::mt19937_64 rng;
  };
  void Feed(Source& s, std::int64_t true_offset_ns);
  void RecordHoldoverEntry(std::size_t writes_before);

  ClosedLoopOptions options_;
  config::Config config_;
  ManualClock truth_;
  std::int64_t start_ns_ = 0;  // true time at the start, Unix ns
  std::unique_ptr<SimulatedClock> sim_;
  servo::offsets::ManualTimerService timers_;
  registry::Registry registry_;
  std::unique_ptr<hostclocks::HostClockController> host_;
  std::unique_ptr<servo::Controller> servo_;
  std::vector<Source> sources_;
  std::chrono::nanoseconds period_;
  std::int64_t cycles_per_second_;
  std::int64_t rate_at_start_ppb_ = 0;
  std::size_t next_external_step_ = 0;
  std::int64_t cycle_ = 0;
  double elapsed_s_ = 0;
  std::vector<CycleSample> samples_;
  std::vector<HoldoverEntry> holdovers_;
};

}  // namespace quorvane::test_support
