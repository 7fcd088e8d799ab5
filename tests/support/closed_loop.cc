/*
 * Runs the real host clock and servo controllers against a simulated clock in virtual time. Each
 * cycle advances true time, hands the clock's error to the sources that report, lets the servo
 * react and, on whole seconds, runs its election, step check and slew. The outcome goes into a
 * list of samples that the analysis methods read afterwards. The controllers hold raw pointers
 * into this object, so they are built after what they point to and released before it.
 */
#include "support/closed_loop.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "clocksync/servo/adjusttime/clock_backend.h"
#include "logging/stdout_sink.h"
#include "logging/zell_logger.h"
#include "zell/logp.h"

namespace quorvane::test_support {
namespace {

constexpr std::size_t kHoldoverRing = 100;  // rates the host clock averages for holdover

void DrainLogs() {
  while (logging::GetZellLogger().TryGet()) {
  }
  (void)zell::TakeCapturedLogs();
}

}  // namespace

ClosedLoop::ClosedLoop(ClosedLoopOptions options)
    : options_(std::move(options)), config_(config::DefaultConfig()) {
  // Filled in before the controllers get this object's address, so they never see the defaults for
  // these fields.
  config_.clock_sync.adjust_clock = true;
  config_.clock_sync.step_limit = options_.step_limit;
  config_.clock_sync.advanced.steering.algo = options_.algo;

  SimClockOptions sim;
  sim.drift_ppb = options_.drift_ppb;
  sim.drift_walk_ppb = options_.drift_walk_ppb;
  // With the default of 100'000 the local clock starts 100 us behind true time, which the
  // simulator counts as -100'000.
  sim.initial_offset_ns = -options_.initial_offset_ns;  // the simulator counts local minus true
  sim.initial_frequency_ppb = options_.initial_frequency_ppb;
  sim.seed = options_.seed;
  sim_ = std::make_unique<SimulatedClock>(truth_, sim);
  start_ns_ = adjusttime::UnixNanos(sim_->TrueTime());

  // The event lines of hours of virtual time stay out of the test output: the standard-output
  // lines go to a sink that drops them, the queued events and captured lines are dropped each
  // second.
  logging::SetStdoutSink([](std::string_view) {});
  DrainLogs();
  zell::StartLogCapture();

  hostclocks::ControllerOptions h;
  h.config = &config_;
  h.backend = sim_.get();
  h.timer_clock = &truth_;
  // Throwing hands a fatal error to the test as an exception instead of ending the test binary.
  h.fatal = [](const std::string& text) { throw std::runtime_error(text); };
  host_ = std::make_unique<hostclocks::HostClockController>(h);

  servo::ControllerOptions o;
  o.config = &config_;
  // The same object as `config`, so a change the servo makes through this pointer also reaches the
  // host controller's view.
  o.mutable_config = &config_;
  o.host = host_.get();
  o.backend = sim_.get();
  o.clock = &truth_;
  o.timers = &timers_;
  o.registry = &registry_;
  o.fatal = [](const std::string& text) { throw std::runtime_error(text); };
  o.exit = [](int code) { throw std::runtime_error("exit " + std::to_string(code)); };
  o.die = [](const std::string& text) { throw std::runtime_error(text); };
  servo_ = std::make_unique<servo::Controller>(o);

  std::vector<SourceModel> models = options_.sources;
  if (models.empty()) {
    models.emplace_back();
    models.back().noise_ns = options_.noise_ns;
  }
  for (std::size_t i = 0; i < models.size(); ++i) {
    // A generator per source keeps its noise sequence the same whether or not other sources go
    // silent.
    sources_.push_back(Source{models[i], std::mt19937_64(options_.seed + 1 + i)});
  }

  period_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::ldexp(1.0, options_.interval)));
  // Interval -3 gives 1 << 3 = 8. Above 0 it stays 1, so the once-a-second jobs run once per
  // cycle, every 4 s at interval 2.
  cycles_per_second_ = options_.interval < 0 ? (std::int64_t{1} << -options_.interval) : 1;
  rate_at_start_ppb_ = sim_->GetClockFrequency();
}

ClosedLoop::~ClosedLoop() {
  // The servo goes first because it points at the host controller. The sink is cleared last, so
  // lines logged during teardown are dropped too.
  servo_.reset();
  host_->Tai().Stop();
  host_.reset();
  DrainLogs();
  logging::SetStdoutSink({});
}

void ClosedLoop::Feed(Source& s, std::int64_t true_offset_ns) {
  std::int64_t offset = true_offset_ns + s.model.bias_ns;
  // A normal distribution needs a positive deviation, so zero noise skips the draw and gives exact
  // readings plus the bias.
  if (s.model.noise_ns > 0) {
    std::normal_distribution<double> noise(0.0, s.model.noise_ns);
    offset += std::llround(noise(s.rng));
  }
  servo::offsets::SingleObservation o;
  o.Source = s.model.name;
  o.Offset = std::chrono::nanoseconds(offset);
  o.Role = s.model.role;
  o.Protocol = 2;  // NTP
  o.Interval = options_.interval;
  o.LocalTS = sim_->GetPreciseTime();
  servo_->Store().RegisterObservation(std::move(o));
  servo_->Store().DrainOnce();
}

// The offset is measured after time, timers and outside steps have moved, but before the servo
// reacts. A sample therefore pairs the error before the reaction with the rate and holdover state
// after it.
void ClosedLoop::Cycle() {
  // Taken before the timers run, because a source expiring there can start holdover and write a
  // rate that must not count as a locked one.
  const std::size_t writes_before = sim_->WriteAttemptCount();
  const bool was_holdover = host_->InHoldover();
  truth_.Advance(period_);
  timers_.AdvanceAndRun(period_);  // source expiry, step pauses, delayed annotations
  ++cycle_;
  elapsed_s_ = static_cast<double>(cycle_) * std::ldexp(1.0, options_.interval);
  if (!was_holdover && host_->InHoldover()) RecordHoldoverEntry(writes_before);

  const auto& external = options_.external_steps;
  // Needs `external_steps` sorted by `at_s`: the loop stops at the first step not yet due. Several
  // due steps land in the same cycle.
  while (next_external_step_ < external.size() &&
         external[next_external_step_].at_s <= elapsed_s_) {
    sim_->ExternalStep(external[next_external_step_++].ns);
  }

  const std::int64_t true_offset = sim_->TrueOffsetNs();
  for (Source& s : sources_) {
    // With from 10 and until 20 the source is silent at 10 and reports again at 20. Leaving
    // `silent_until_s` at -1 means it is never silent.
    const bool silent = s.model.silent_from_s >= 0 && elapsed_s_ >= s.model.silent_from_s &&
                        elapsed_s_ < s.model.silent_until_s;
    if (!silent) Feed(s, true_offset);
  }
  (void)servo_->Notices().TryPut(servo::offsets::TICKER);
  servo_->DrainNotices();
  if (cycle_ % cycles_per_second_ == 0) {
    servo_->ElectMasterClock();
    servo_->LogForAllClocks();
    servo_->CheckIfWeShouldStep();
    servo_->AdjustSlaveClocks();
    DrainLogs();
  }
  // With recording off `samples_` stays empty, so ConvergenceSeconds() returns -1 and RmsNs()
  // returns 0.
  if (options_.record) {
    samples_.push_back({elapsed_s_, true_offset, sim_->GetClockFrequency(), host_->InHoldover()});
  }
}

void ClosedLoop::RecordHoldoverEntry(std::size_t writes_before) {
  HoldoverEntry e;
  e.t_s = elapsed_s_;
  std::vector<std::int64_t> rates;
  const std::vector<SimWrite> writes = sim_->Writes();
  for (std::size_t i = 0; i < writes_before && i < writes.size(); ++i) {
    const SimWrite& w = writes[i];
    if (w.kind == SimWrite::Kind::kFrequency && w.ok) rates.push_back(w.value);
  }
  e.locked_writes = rates.size();
  const std::size_t n = std::min(rates.size(), kHoldoverRing);
  // After 250 good writes this averages the last 100, after 30 all 30; with none the mean stays 0.
  if (n > 0) e.locked_mean_ppb = std::accumulate(rates.end() - n, rates.end(), 0.0) / n;
  e.held_ppb = sim_->GetClockFrequency();
  e.ring_mean_ppb = master().HoldoverFrequency();
  holdovers_.push_back(e);
}

void ClosedLoop::RunFor(std::chrono::seconds d) { RunUntil(elapsed_s_ + d.count()); }

void ClosedLoop::RunUntil(double t_s) {
  if (options_.record) {
    const double cycles = (t_s - elapsed_s_) * static_cast<double>(cycles_per_second_);
    // A target in the past gives a negative count, which must not be converted to an unsigned
    // size.
    if (cycles > 0) samples_.reserve(samples_.size() + static_cast<std::size_t>(cycles) + 1);
  }
  // Half a period of slack ends the run on the cycle nearest the target: at 1 Hz, 10.3 stops at 10
  // and 10.7 at 11.
  const double half = std::ldexp(0.5, options_.interval);
  while (elapsed_s_ + half < t_s) Cycle();
}

double ClosedLoop::ConvergenceSeconds(std::int64_t bound_ns, std::int64_t center_ns) const {
  auto off = [&](const CycleSample& s) { return std::llabs(s.true_offset_ns - center_ns); };
  if (samples_.empty() || off(samples_.back()) >= bound_ns) return -1;
  // Walks back to the last sample out of bounds and returns the one after it, which exists because
  // the final sample passed the check above. Offsets 900, 300, 600, 200, 100 at seconds 1 to 5
  // with bound 500 give 4.
  for (std::size_t i = samples_.size(); i-- > 0;) {
    if (off(samples_[i]) >= bound_ns) return samples_[i + 1].t_s;
  }
  return samples_.front().t_s;
}

double ClosedLoop::FirstSustainedBelow(std::int64_t bound_ns, double hold_s) const {
  double start = -1;
  for (const auto& s : samples_) {
    if (std::llabs(s.true_offset_ns) >= bound_ns) {
      start = -1;
    } else if (start < 0) {
      // A stretch starting at 40 with a hold of 60 is confirmed by the sample at 100; a run ending
      // sooner gives -1.
      start = s.t_s;
    } else if (s.t_s - start >= hold_s) {
      return start;
    }
  }
  return -1;
}

double ClosedLoop::RmsNs(double from_s, double to_s, std::int64_t center_ns) const {
  long double sum = 0;
  std::size_t n = 0;
  for (const auto& s : samples_) {
    if (s.t_s < from_s || s.t_s > to_s) continue;
    const long double d = static_cast<long double>(s.true_offset_ns - center_ns);
    sum += d * d;
    ++n;
  }
  // An empty window also gives 0, so a caller must make sure that samples exist there.
  return n == 0 ? 0 : static_cast<double>(std::sqrt(sum / n));
}

std::int64_t ClosedLoop::MaxAbsNs(double from_s, double to_s, std::int64_t center_ns) const {
  std::int64_t m = 0;
  for (const auto& s : samples_) {
    if (s.t_s >= from_s && s.t_s <= to_s) {
      m = std::max<std::int64_t>(m, std::llabs(s.true_offset_ns - center_ns));
    }
  }
  return m;
}

const CycleSample& ClosedLoop::SampleAt(double t_s) const {
  // Static because a reference is returned. References into `samples_` can dangle once a later
  // cycle grows the vector.
  static const CycleSample kNone;
  if (samples_.empty()) return kNone;
  auto it = std::lower_bound(samples_.begin(), samples_.end(), t_s,
                             [](const CycleSample& s, double t) { return s.t_s < t; });
  if (it == samples_.end()) --it;
  return *it;
}

std::vector<double> ClosedLoop::StepTimes() const {
  std::vector<double> out;
  for (const SimWrite& w : sim_->Writes()) {
    if (w.ok && w.kind != SimWrite::Kind::kFrequency) {
      out.push_back(static_cast<double>(adjusttime::UnixNanos(w.true_time) - start_ns_) / 1e9);
    }
  }
  return out;
}

}  // namespace quorvane::test_support
