// A simulated system clock behind the clock-backend operations, for unit tests and closed loops in
// virtual time.
//
// True time is the wall time of a ManualClock, so the timers and tickers of the code under test
// (driven by the same ManualClock) and the clock's phase move together. The local clock's phase
// relative to true time is integrated in __int128 units of 1e-18 s; its rate error is the natural
// drift (optionally a seeded random walk, one step per drift interval of true time) plus the rate
// applied through SetFrequency (clamped to a range, rounded to a quantum; the read-back returns
// the applied rate rounded to whole ppb, so every integer ppb round-trips as on Linux).
// GetPreciseTime adds optional Gaussian read jitter. Every write and step is logged; failures can
// be injected.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "clocksync/servo/adjusttime/clock_backend.h"
#include "common/clock.h"

namespace quorvane::test_support {

struct SimClockOptions {
  double drift_ppb = 0;       // natural rate error: + runs fast
  double drift_walk_ppb = 0;  // stddev of each random-walk step of the drift (0: none)
  std::chrono::nanoseconds drift_interval = std::chrono::seconds(1);  // random-walk step period
  int64_t initial_offset_ns = 0;      // local minus true at start (+: the local clock is ahead)
  int64_t initial_frequency_ppb = 0;  // rate already applied, as left by someone else
  double read_jitter_ns = 0;          // stddev of Gaussian noise on every GetPreciseTime
  int64_t max_frequency_ppb = 100'000'000;          // range of SetFrequency (clamped)
  double frequency_quantum_ppb = 1000.0 / 65536.0;  // resolution of the applied rate (0: exact)
  int64_t granularity_ns = 0;  // what GetClockGranularity reports (plus jitter)
  bool writes_allowed = true;  // false: every write is refused as on an agent without
                               // clock adjustment, and counted as an attempt
  uint64_t seed = 1;
};

struct SimWrite {
  enum class Kind { kFrequency, kStep, kSetTime };
  Kind kind;
  adjusttime::Time true_time;  // when it happened
  int64_t value;  // requested ppb (kFrequency), offset ns (kStep), target ns (kSetTime)
  bool ok;        // false: refused or failed by injection
};

class SimulatedClock final : public adjusttime::ClockBackend {
 public:
  // `truth` is advanced by the test (directly or through Advance below) and must outlive this.
  explicit SimulatedClock(ManualClock& truth, SimClockOptions options = {});

  // ClockBackend
  bool Start(bool resolution) override;
  adjusttime::Time GetPreciseTime() const override;
  adjusttime::SystemTimeAdjustmentParameters GetSystemTimeAdjustmentParameters() override;
  int64_t GetClockFrequency() override;
  Status SetFrequency(int64_t ppb) override;
  Status SetOffset(int64_t offset_ns) override;
  Status SetPlatformTime(adjusttime::Time step_to) override;
  Result<int64_t> GetClockGranularity() override;
  bool UsingSetPreciseTime() const override { return false; }
  int64_t ClockPeriod() const override { return 1; }
  int64_t ClockUpdateFrequency() const override { return 1'000'000'000; }

  // Moves true time (the shared ManualClock) forward.
  void Advance(std::chrono::nanoseconds d) { truth_.Advance(d); }
  ManualClock& truth() { return truth_; }
  adjusttime::Time TrueTime() const;

  // True offset in the clock discipline's sense: reference (true) minus local, ns, no jitter.
  int64_t TrueOffsetNs() const;
  // Local minus true in ns as a double (sub-ns resolution).
  double LocalMinusTrueNs() const;
  // The rate error in force: drift + applied rate, ppb (+: the local clock gains).
  double EffectiveRatePpb() const;
  double DriftPpb() const;
  double AppliedRatePpb() const;  // after range and quantum

  // Injection. Failures give the Linux backend's error texts and log lines.
  void FailNextWrites(int n, int err = EPERM);
  void FailAllWrites(int err = EPERM);  // until ClearFailures
  void ClearFailures();
  void SetWritesAllowed(bool allowed);
  void SetDrift(double ppb);
  // Someone else steps the local clock by `ns` (+: ahead): the phase jumps, nothing is logged.
  void ExternalStep(std::int64_t ns);

  // Log of every write attempt (successful or not), in order.
  std::vector<SimWrite> Writes() const;
  size_t SuccessfulWriteCount() const;
  size_t WriteAttemptCount() const;
  size_t StepCount() const;  // successful kStep + kSetTime
  void ClearWrites();

 private:
  void SyncLocked() const;  // integrates the phase up to the current true time
  Status BeginWriteLocked(SimWrite::Kind kind, int64_t value);
  __int128 LocalUnitsLocked() const;  // local time in 1e-18 s since the epoch (after SyncLocked)

  ManualClock& truth_;
  SimClockOptions opt_;
  mutable std::mutex mu_;
  // Phase state, advanced lazily: local - true at last_true_, in 1e-18 s.
  mutable __int128 phase_;
  mutable int64_t last_true_ns_;
  mutable int64_t next_walk_ns_;
  mutable double drift_ppb_;
  mutable std::mt19937_64 walk_rng_;
  mutable std::mt19937_64 jitter_rng_;
  double applied_ppb_ = 0;
  int64_t requested_ppb_ = 0;
  int fail_next_ = 0;
  int fail_all_errno_ = 0;
  int fail_errno_ = EPERM;
  bool writes_allowed_;
  std::vector<SimWrite> writes_;
  Clock::Mono last_step_error_log_{};
  bool step_error_logged_ = false;
};

// Offsets as a time source would measure them: the true offset of the simulated clock plus
// Gaussian measurement noise (seeded).
class ObservationGenerator {
 public:
  ObservationGenerator(const SimulatedClock& clock, double noise_ns, uint64_t seed = 7);
  int64_t MeasureOffsetNs();  // reference minus local + noise
  void SetNoise(double noise_ns) { noise_ns_ = noise_ns; }

 private:
  const SimulatedClock& clock_;
  double noise_ns_;
  std::mt19937_64 rng_;
};

}  // namespace quorvane::test_support
