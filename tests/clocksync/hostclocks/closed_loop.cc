/*
 * Runs a host clock controller against a simulated clock, with no real waiting. The constructor
 * wires the simulator, the noisy observer and the controller together; each Cycle then advances
 * the simulator, measures, slews and, on whole seconds, may step. Samples pair the true offset
 * before the slew with the rate left afterwards, and the statistics at the end read only those
 * samples. Free running moves the simulator without measuring or sampling.
 */
#include "clocksync/hostclocks/closed_loop.h"

#include <cmath>
#include <stdexcept>

namespace quorvane::hostclocks::testing {

namespace {

constexpr int kStepAfterSecondsBeyond = 10;
constexpr double kStepPauseSeconds = 5;

}  // namespace

ClosedLoop::ClosedLoop(ClosedLoopOptions options)
    : options_(std::move(options)), config_(config::DefaultConfig()) {
  config_.clock_sync.adjust_clock = true;
  config_.clock_sync.step_limit = options_.step_limit;
  config_.clock_sync.advanced.steering.algo = options_.algo;

  test_support::SimClockOptions sim;
  sim.drift_ppb = options_.drift_ppb;
  // With the default of 100'000 the local clock starts 100 µs behind, which the simulator takes as
  // -100'000.
  sim.initial_offset_ns = -options_.initial_offset_ns;  // the simulator counts local minus true
  sim.initial_frequency_ppb = options_.initial_frequency_ppb;
  sim.seed = options_.seed;
  sim_ = std::make_unique<test_support::SimulatedClock>(truth_, sim);
  observer_ =
      std::make_unique<test_support::ObservationGenerator>(*sim_, options_.noise_ns, options_.seed);

  ControllerOptions copts;
  copts.config = &config_;
  copts.backend = sim_.get();
  copts.timer_clock = &truth_;
  // Throwing turns a fatal error into a failure of the running test instead of the end of the
  // process.
  copts.fatal = [](const std::string& text) { throw std::runtime_error(text); };
  controller_ = std::make_unique<HostClockController>(copts);
  controller_->UpdatePPS(options_.interval);

  // An interval of -3 gives 0.125 s and 8 cycles per second. For positive intervals a cycle lasts
  // longer than a second, so the divisor stays 1 and the step check runs on every cycle.
  period_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::ldexp(1.0, options_.interval)));
  cycles_per_second_ = options_.interval < 0 ? (1 << -options_.interval) : 1;
}

ClosedLoop::~ClosedLoop() { controller_->Tai().Stop(); }

void ClosedLoop::Cycle() {
  sim_->Advance(period_);
  ++cycle_;
  elapsed_s_ = static_cast<double>(cycle_) * std::ldexp(1.0, options_.interval);

  // Read before the slew, so the sample shows the error that the controller had to answer.
  const std::int64_t true_offset = sim_->TrueOffsetNs();
  const std::int64_t measured = observer_->MeasureOffsetNs();
  HostClock& clock = master();
  clock.SetMeasurement(measured, sim_->GetPreciseTime());
  controller_->SlewMasterClock();
  if (cycle_ % cycles_per_second_ == 0) StepCheck(measured);

  if (options_.record) {
    samples_.push_back({elapsed_s_, true_offset, sim_->GetClockFrequency()});
  }
}

void ClosedLoop::StepCheck(std::int64_t offset) {
  const StepDecision d = controller_->DoesOffsetWarrantSteppingInsteadOfSlewing(offset);
  if (!d.beyond_boundary) {
    beyond_boundary_seconds_ = 0;
    // One reading inside the boundary restarts the count, so only an unbroken run leads to a step.
    return;
  }
  // The count rises before the comparison: ten checks beyond the boundary pass and the eleventh
  // may step.
  if (++beyond_boundary_seconds_ <= kStepAfterSecondsBeyond) return;
  if (elapsed_s_ < steps_paused_until_s_) return;
  HostClock& clock = master();
  // The slew in Cycle has run since this reading was set, so it is set again; StepClock itself is
  // given only the limit.
  clock.SetMeasurement(offset, sim_->GetPreciseTime());
  clock.StepClock(d.step_limit);
  beyond_boundary_seconds_ = 0;
  steps_paused_until_s_ = elapsed_s_ + kStepPauseSeconds;
}

void ClosedLoop::RunFor(std::chrono::seconds d) {
  // 2400 s make 19'200 cycles at interval -3 and 1'200 at interval 1; a remainder is cut off.
  const std::int64_t cycles = d.count() * cycles_per_second_ /
                              (options_.interval > 0 ? (1 << options_.interval) : 1);
  if (options_.record) samples_.reserve(samples_.size() + static_cast<std::size_t>(cycles));
  for (std::int64_t i = 0; i < cycles; ++i) Cycle();
}

void ClosedLoop::EnterHoldover() {
  holdover_ = true;
  controller_->EnableHoldover();
}

void ClosedLoop::AdvanceFreeRunning(std::chrono::nanoseconds d) {
  sim_->Advance(d);
  elapsed_s_ += std::chrono::duration<double>(d).count();
}

double ClosedLoop::ConvergenceSeconds(std::int64_t bound_ns) const {
  if (samples_.empty() || std::llabs(samples_.back().true_offset_ns) >= bound_ns) return -1;
  // Walks back to the last sample at or over the bound; the one after it starts the final stretch.
  // The check above ensures that such a sample exists.
  for (std::size_t i = samples_.size(); i-- > 0;) {
    if (std::llabs(samples_[i].true_offset_ns) >= bound_ns) {
      return i + 1 < samples_.size() ? samples_[i + 1].t_s : -1;
    }
  }
  return samples_.front().t_s;
}

double ClosedLoop::RmsNs(double from_s) const {
  long double sum = 0;
  std::size_t n = 0;
  for (const auto& s : samples_) {
    if (s.t_s < from_s) continue;
    // Widened before multiplying: a 2 s offset squared is 4e18, and a few of those would overflow
    // 64 bits.
    sum += static_cast<long double>(s.true_offset_ns) * s.true_offset_ns;
    ++n;
  }
  // Zero also means that no sample was at or after from_s.
  return n == 0 ? 0 : static_cast<double>(std::sqrt(sum / n));
}

std::int64_t ClosedLoop::MaxAbsNs(double from_s) const {
  std::int64_t m = 0;
  for (const auto& s : samples_) {
    if (s.t_s >= from_s) m = std::max<std::int64_t>(m, std::llabs(s.true_offset_ns));
  }
  return m;
}

}  // namespace quorvane::hostclocks::testing
