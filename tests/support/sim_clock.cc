/*
 * Models a local clock as a phase against true time, brought up to date lazily when a method needs
 * it. SyncLocked integrates drift plus applied rate over the true time elapsed since the last
 * sync, and reads derive local time or offsets from the result. The setters go through
 * BeginWriteLocked, which syncs, decides whether the write fails and logs the attempt; they change
 * rate or phase only on success. One mutex guards this state, and const reads take it too, since
 * they may advance the phase and the random generators.
 */
#include "support/sim_clock.h"

#include <cmath>
#include <cstring>

#include "logging/logger.h"

namespace quorvane::test_support {
namespace {

// Present-day Unix time, about 1.7e18 ns, becomes 1.7e27 units, far past int64_t, hence __int128.
constexpr __int128 kUnitsPerNs = 1'000'000'000;  // phase units: 1e-18 s
constexpr std::chrono::seconds kStepErrorLogInterval{60};

int64_t WallNanos(const ManualClock& c) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(c.WallNow().time_since_epoch())
      .count();
}

// Floor division of phase units into whole ns.
int64_t FloorNs(__int128 units) {
  __int128 q = units / kUnitsPerNs;
  // Division truncates toward zero: -1 unit gives quotient 0 with a negative remainder, and the
  // decrement makes it -1 ns.
  if (units % kUnitsPerNs < 0) --q;
  return static_cast<int64_t>(q);
}

}  // namespace

// The initial frequency is clamped and rounded as in SetFrequency, but leaves no entry in the
// write log. Jitter has a generator separate from the walk's, so the number of reads does not
// change the drift sequence of a seed.
SimulatedClock::SimulatedClock(ManualClock& truth, SimClockOptions options)
    : truth_(truth),
      opt_(options),
      phase_(static_cast<__int128>(options.initial_offset_ns) * kUnitsPerNs),
      last_true_ns_(WallNanos(truth)),
      next_walk_ns_(last_true_ns_ + options.drift_interval.count()),
      drift_ppb_(options.drift_ppb),
      walk_rng_(options.seed),
      jitter_rng_(options.seed ^ 0x9E3779B97F4A7C15ull),
      writes_allowed_(options.writes_allowed) {
  int64_t f =
      std::clamp(options.initial_frequency_ppb, -opt_.max_frequency_ppb, opt_.max_frequency_ppb);
  requested_ppb_ = f;
  const double q = opt_.frequency_quantum_ppb;
  applied_ppb_ = q > 0 ? std::round(static_cast<double>(f) / q) * q : static_cast<double>(f);
}

void SimulatedClock::SyncLocked() const {
  const int64_t now = WallNanos(truth_);
  const bool walk = opt_.drift_walk_ppb > 0 && opt_.drift_interval.count() > 0;
  while (last_true_ns_ < now) {
    int64_t end = now;
    // Stops at each walk boundary, since the drift changes there: with 1 s steps, a 2.5 s gap
    // starting on a boundary is integrated as 1, 1 and 0.5 s and draws two steps, however often
    // the clock is read.
    if (walk && next_walk_ns_ < end) end = next_walk_ns_;
    const long double rate = static_cast<long double>(drift_ppb_) + applied_ppb_;
    // dt ns at R ppb gains dt * R * 1e-9 ns = dt * R units.
    phase_ +=
        static_cast<__int128>(std::llroundl(static_cast<long double>(end - last_true_ns_) * rate));
    last_true_ns_ = end;
    if (walk && end == next_walk_ns_) {
      std::normal_distribution<double> step(0.0, opt_.drift_walk_ppb);
      drift_ppb_ += step(walk_rng_);
      next_walk_ns_ += opt_.drift_interval.count();
    }
  }
}

__int128 SimulatedClock::LocalUnitsLocked() const {
  return static_cast<__int128>(last_true_ns_) * kUnitsPerNs + phase_;
}

bool SimulatedClock::Start(bool) { return false; }

adjusttime::Time SimulatedClock::GetPreciseTime() const {
  std::lock_guard lk(mu_);
  SyncLocked();
  int64_t ns = FloorNs(LocalUnitsLocked());
  if (opt_.read_jitter_ns > 0) {
    std::normal_distribution<double> jitter(0.0, opt_.read_jitter_ns);
    ns += std::llround(jitter(jitter_rng_));
  }
  return adjusttime::FromUnixNanos(ns);
}

adjusttime::SystemTimeAdjustmentParameters SimulatedClock::GetSystemTimeAdjustmentParameters() {
  adjusttime::SystemTimeAdjustmentParameters p;
  p.clockperiod = 1'000'000'000;
  // The rate becomes a ratio of periods: +500 ppb gives 1'000'000'500 over 1'000'000'000.
  // GetClockFrequency locks mu_ itself, so it must not be held here.
  p.adjclockperiod = static_cast<uint64_t>(1'000'000'000 + GetClockFrequency());
  return p;
}

int64_t SimulatedClock::GetClockFrequency() {
  std::lock_guard lk(mu_);
  return std::llround(applied_ppb_);
}

// Common first half of the setters; the caller holds mu_. Syncing first charges the elapsed time
// to the old rate, before SetFrequency replaces it. The caller touches the clock only when the
// returned status is ok, so a failed attempt leaves rate and phase as they were.
Status SimulatedClock::BeginWriteLocked(SimWrite::Kind kind, int64_t value) {
  SyncLocked();
  const adjusttime::Time now = adjusttime::FromUnixNanos(last_true_ns_);
  Status s = OkStatus();
  std::string line;
  const bool freq = kind == SimWrite::Kind::kFrequency;
  // Refusal comes before injection, and a standing FailAllWrites error before a counted one, so
  // neither uses up FailNextWrites failures.
  if (!writes_allowed_) {
    s = MakeError("clock adjustment is disabled");
    line =
        (freq ? "Unable to set the clock frequency: " : "Unable to step the clock: ") + s.message();
  } else if (fail_all_errno_ != 0 || fail_next_ > 0) {
    const int err = fail_all_errno_ != 0 ? fail_all_errno_ : fail_errno_;
    if (fail_all_errno_ == 0) --fail_next_;
    s = freq ? MakeError("adjtimex failed setting the frequency to {} ppb: {}", value,
                         std::strerror(err))
             : MakeError("clock_settime failed: {}", std::strerror(err));
    line = s.message();
  }
  writes_.push_back(SimWrite{kind, now, value, s.ok()});
  if (!s.ok()) {
    // Same lines as the Linux backend, so tests of the callers see what the agent would log.
    if (freq) {
      logging::ErrorLogger().Error(line);
    } else {
      const Clock::Mono mono = truth_.Now();
      // Step and set-time failures share one limit: the first is logged, then at most one per 60 s
      // of the truth clock's monotonic time. Frequency failures are logged each time.
      if (!step_error_logged_ || mono - last_step_error_log_ >= kStepErrorLogInterval) {
        step_error_logged_ = true;
        last_step_error_log_ = mono;
        logging::ErrorLogger().Error(line);
      }
    }
  }
  return s;
}

Status SimulatedClock::SetFrequency(int64_t ppb) {
  std::lock_guard lk(mu_);
  Status s = BeginWriteLocked(SimWrite::Kind::kFrequency, ppb);
  if (!s.ok()) return s;
  const int64_t f = std::clamp(ppb, -opt_.max_frequency_ppb, opt_.max_frequency_ppb);
  requested_ppb_ = f;
  const double q = opt_.frequency_quantum_ppb;
  // With the default quantum, 1 ppb becomes round(65.536) = 66 quanta, about 1.007 ppb, which
  // GetClockFrequency rounds back to 1.
  applied_ppb_ = q > 0 ? std::round(static_cast<double>(f) / q) * q : static_cast<double>(f);
  return s;
}

Status SimulatedClock::SetOffset(int64_t offset_ns) {
  std::lock_guard lk(mu_);
  Status s = BeginWriteLocked(SimWrite::Kind::kStep, offset_ns);
  if (!s.ok()) return s;
  phase_ += static_cast<__int128>(offset_ns) * kUnitsPerNs;
  return s;
}

Status SimulatedClock::SetPlatformTime(adjusttime::Time step_to) {
  std::lock_guard lk(mu_);
  const int64_t target = adjusttime::UnixNanos(step_to);
  Status s = BeginWriteLocked(SimWrite::Kind::kSetTime, target);
  if (!s.ok()) return s;
  // Replaces the phase, where SetOffset adds to it, so earlier error goes, sub-nanosecond
  // remainder included: a target 5 ns past true time leaves exactly 5 ns.
  phase_ = (static_cast<__int128>(target) - last_true_ns_) * kUnitsPerNs;
  return s;
}

Result<int64_t> SimulatedClock::GetClockGranularity() {
  const int64_t a = adjusttime::UnixNanos(GetPreciseTime());
  const int64_t b = adjusttime::UnixNanos(GetPreciseTime());
  return b - a + opt_.granularity_ns;
}

adjusttime::Time SimulatedClock::TrueTime() const { return truth_.WallNow(); }

int64_t SimulatedClock::TrueOffsetNs() const {
  std::lock_guard lk(mu_);
  SyncLocked();
  // true - local = -phase, rounded to the nearest ns.
  const __int128 neg = -phase_;
  // Half is added away from zero because division truncates: a phase of 1.5 ns gives -1.5, then
  // -2.
  const __int128 half = kUnitsPerNs / 2;
  return static_cast<int64_t>(neg >= 0 ? (neg + half) / kUnitsPerNs : (neg - half) / kUnitsPerNs);
}

double SimulatedClock::LocalMinusTrueNs() const {
  std::lock_guard lk(mu_);
  SyncLocked();
  return static_cast<double>(static_cast<long double>(phase_) /
                             static_cast<long double>(kUnitsPerNs));
}

double SimulatedClock::EffectiveRatePpb() const {
  std::lock_guard lk(mu_);
  SyncLocked();
  return drift_ppb_ + applied_ppb_;
}

double SimulatedClock::DriftPpb() const {
  std::lock_guard lk(mu_);
  SyncLocked();
  return drift_ppb_;
}

double SimulatedClock::AppliedRatePpb() const {
  std::lock_guard lk(mu_);
  // No sync is needed: passing time changes the drift, not the applied rate.
  return applied_ppb_;
}

void SimulatedClock::FailNextWrites(int n, int err) {
  std::lock_guard lk(mu_);
  fail_next_ = n;
  fail_errno_ = err;
}

void SimulatedClock::FailAllWrites(int err) {
  std::lock_guard lk(mu_);
  fail_all_errno_ = err;
}

void SimulatedClock::ClearFailures() {
  std::lock_guard lk(mu_);
  fail_next_ = 0;
  fail_all_errno_ = 0;
}

void SimulatedClock::SetWritesAllowed(bool allowed) {
  std::lock_guard lk(mu_);
  writes_allowed_ = allowed;
}

void SimulatedClock::SetDrift(double ppb) {
  std::lock_guard lk(mu_);
  // Integrates up to now with the old drift first; otherwise time already passed would be charged
  // at the new one.
  SyncLocked();
  drift_ppb_ = ppb;
}

void SimulatedClock::ExternalStep(std::int64_t ns) {
  std::lock_guard lk(mu_);
  SyncLocked();
  phase_ += static_cast<__int128>(ns) * kUnitsPerNs;
}

std::vector<SimWrite> SimulatedClock::Writes() const {
  std::lock_guard lk(mu_);
  return writes_;
}

size_t SimulatedClock::SuccessfulWriteCount() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const SimWrite& w : writes_) n += w.ok ? 1 : 0;
  return n;
}

size_t SimulatedClock::WriteAttemptCount() const {
  std::lock_guard lk(mu_);
  return writes_.size();
}

size_t SimulatedClock::StepCount() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const SimWrite& w : writes_) n += (w.ok && w.kind != SimWrite::Kind::kFrequency) ? 1 : 0;
  return n;
}

void SimulatedClock::ClearWrites() {
  std::lock_guard lk(mu_);
  writes_.clear();
}

ObservationGenerator::ObservationGenerator(const SimulatedClock& clock, double noise_ns,
                                           uint64_t seed)
    : clock_(clock), noise_ns_(noise_ns), rng_(seed) {}

int64_t ObservationGenerator::MeasureOffsetNs() {
  // Starts from the exact offset, not from GetPreciseTime, so read jitter does not enter the
  // measurement.
  int64_t offset = clock_.TrueOffsetNs();
  if (noise_ns_ > 0) {
    std::normal_distribution<double> noise(0.0, noise_ns_);
    offset += std::llround(noise(rng_));
  }
  return offset;
}

}  // namespace quorvane::test_support
