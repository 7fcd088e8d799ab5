/*
 * Measures, slews and steps one host clock through a ClockBackend, and publishes what it did. A
 * slew takes the current offset, asks the steering algorithm for a rate, writes it, then reads the
 * rate back and hands that reading to the algorithm, the log record and the interference monitor.
 * Steps, holdover and manual override write to the same backend, and the monitor's state decides
 * whether each may do so. The measurement, algorithm and holdover ring are shared under write_mu_.
 * The PHC-function lock is taken inside it, and methods ending in Locked expect write_mu_ to be
 * held already.
 */
#include "clocksync/hostclocks/host_clock.h"

#include "clocksync/sources/codes.h"
#include "common/duration.h"
#include "common/gofmt.h"
#include "common/numeric.h"
#include "config/access.h"
#include "utility/time_string.h"

namespace quorvane::hostclocks {

namespace algos = servo::algos;
namespace filters = servo::filters;
using std::chrono::nanoseconds;

namespace {

// Plain integer nanoseconds let a deadline live in a std::atomic and be compared with the current
// time without a lock.
std::int64_t MonoNanos(Clock::Mono t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// Scoped PHC-function lock.
class PhcGuard {
 public:
  explicit PhcGuard(PhcFunctionLock& l) : l_(l) { l_.Lock(); }
  ~PhcGuard() { l_.Unlock(); }
  PhcGuard(const PhcGuard&) = delete;
  PhcGuard& operator=(const PhcGuard&) = delete;

 private:
  PhcFunctionLock& l_;
};

}  // namespace

// Members are built in the order the header declares them, and the initialisers depend on it:
// MakeAlgo and ParseBackoff already use name_, backend_, options_ and logger_. phc_lock_ does not
// exist yet when MakeAlgo reads the frequency, so that read takes no PhcGuard.
HostClock::HostClock(adjusttime::PHCDevice device, adjusttime::ClockBackend& backend,
                     bool should_sync, HostClockOwner* owner, HostClockOptions options)
    : device_(std::move(device)),
      name_(device_.GetDeviceName()),
      backend_(backend),
      should_sync_(should_sync),
      owner_(owner),
      options_(std::move(options)),
      timer_clock_(options_.timer_clock ? *options_.timer_clock : SystemClock()),
      offset_filter_(filters::SMALL_FILTER, true, "Client/Clock/" + name_),
      logger_("Client/Clock/" + name_),
      kalman_filter_(name_),
      algo_choice_(MakeAlgo()),
      algo_(algo_choice_.algo.get()),
      algo_name_(algo_choice_.name),
      monitor_(config().clock_sync.adjust_clock, ParseBackoff(), name_, timer_clock_),
      pps_hold_(phc_lock_, timer_clock_) {
  phc_ng_filter_enabled_ = config().clock_sync.advanced.linux_specific.phc_ng_filter_enabled;
  if (owner_ != nullptr) {
    // An algorithm that asks for a jump must not wait for a step the host declines: the larger
    // boundary is the one within which no offset of either sign is stepped.
    const StepLimits& limits = owner_->GetStepLimits();
    algo_->SetStepBoundary(std::max(limits.forwardStepBoundary, limits.backwardStepBoundary));
  }
}

const config::Config& HostClock::config() const {
  return options_.config ? *options_.config : config::GetAppConfig();
}

algos::AlgoChoice HostClock::MakeAlgo() {
  // Every algorithm continues from the rate in force, which someone else may have left set.
  const double current = static_cast<double>(backend_.GetClockFrequency());
  // An injected algorithm bypasses the factory, so it is not given the current rate and is
  // labelled as SWTS.
  algos::AlgoChoice choice =
      options_.algo
          ? algos::AlgoChoice{options_.algo, "injected", algos::SWTS}
          : algos::NewAlgorithmByName(config().clock_sync.advanced.steering.algo, name_, current);
  logger_.Info("{} using {} steering algo", name_, choice.name);
  return choice;
}

Result<nanoseconds> ParseInterferenceBackoff(const config::Config& cfg) {
  return utility::ParseTimeString(cfg.clock_sync.advanced.interference_monitor.backoff_timer);
}

nanoseconds HostClock::ParseBackoff() {
  auto r = ParseInterferenceBackoff(config());
  if (r.ok()) return *r;
  if (options_.fatal) {
    options_.fatal(r.message());
  }
  logger_.Critical(r.message());
}

// Both fields change under one lock, so a slew cannot pair a new offset with the local time of an
// older one.
void HostClock::SetMeasurement(std::int64_t accuracy, Time local_ts) {
  std::lock_guard lk(write_mu_);
  raw_.Accuracy = accuracy;
  raw_.LocalTS = local_ts;
}

void HostClock::SetTraceability(std::int64_t traceability) {
  std::lock_guard lk(write_mu_);
  raw_.Traceability = traceability;
}

ClockRawData HostClock::GetRawData() const {
  std::lock_guard lk(write_mu_);
  return raw_;
}

std::int64_t HostClock::GetDynamicPHCOffset() const {
  std::lock_guard lk(write_mu_);
  return raw_.Accuracy;
}

// Atomic instead of guarded by write_mu_, because AddCurrentPHCOffsetLocked calls this with that
// non-recursive mutex held; locking here would deadlock.
nanoseconds HostClock::GetStaticPHCOffset() const {
  return nanoseconds(static_offset_ns_.load(std::memory_order_acquire));
}

void HostClock::SetPHCStaticOffset(nanoseconds offset) {
  static_offset_ns_.store(offset.count(), std::memory_order_release);
}

bool HostClock::OffsetValid() const {
  std::lock_guard lk(write_mu_);
  return offset_valid_;
}

bool HostClock::LastOffsetFiltered() const {
  std::lock_guard lk(write_mu_);
  return last_offset_filtered_;
}

logging::AlgoLogEntry HostClock::LastAlgoLogEntry() const {
  std::lock_guard lk(write_mu_);
  return last_algologging_entry_;
}

// The deadline starts at INT64_MIN, so nothing is paused until the first refusal has been
// announced.
bool HostClock::PauseDidntStepMessages() const {
  return MonoNanos(timer_clock_.Now()) < pause_didnt_step_until_.load(std::memory_order_acquire);
}

void HostClock::AddCurrentPHCOffset() {
  std::lock_guard lk(write_mu_);
  AddCurrentPHCOffsetLocked();
}

// Derives the offset to apply from static offsets instead of a measurement. The system clock takes
// the master's static offset negated, any other clock takes its own as it is: a static offset of
// 37000000000 ns gives -37000000000 for the system clock and +37000000000 for the others.
void HostClock::AddCurrentPHCOffsetLocked() {
  // Cleared first, so that each early return below leaves the offset marked invalid and
  // SlewClockLocked stops before the algorithm sees a stale value.
  offset_valid_ = false;
  HostClock* master = owner_ ? owner_->MasterClockUnlocked() : nullptr;
  const bool tai_unknown_here =
      offset_strategy_ == ClockOffsetStrategyTAI && GetStaticPHCOffset().count() == 0;
  // The master is this clock on Linux x86-64; reading its atomics needs no lock of its own.
  const bool tai_unknown_master = name_ == sources::kSystemClockName && master != nullptr &&
                                  master->GetPHCOffsetStrategy() == ClockOffsetStrategyTAI &&
                                  master->GetStaticPHCOffset().count() == 0;
  if (tai_unknown_here || tai_unknown_master) {
    // The flag is never cleared again, so a clock logs this once in its lifetime and not at every
    // slew.
    if (!awaiting_tai_offset_logged_) {
      awaiting_tai_offset_logged_ = true;
      logger_.Warn("Not adjusting {} clock until the TAI-UTC offset is known", name_);
    }
    return;
  }
  std::int64_t offset;
  if (name_ == sources::kSystemClockName) {
    if (master == nullptr) return;
    offset = -master->GetStaticPHCOffset().count();
  } else {
    offset = GetStaticPHCOffset().count();
  }
  // A filtered offset is still stored and counts as valid; it is SlewClockLocked that declines to
  // feed it to the algorithm. With the filter disabled, IsFiltered is not called and the filter
  // sees no samples.
  last_offset_filtered_ = phc_ng_filter_enabled_ && offset_filter_.IsFiltered(offset);
  offset_valid_ = true;
  raw_.Accuracy = offset;
}

// The manual record is filled under the lock but logged after its release, so logging does not
// hold up other users of the clock.
void HostClock::SlewClock() {
  std::optional<logging::AlgoLogEntry> manual_record;
  {
    std::lock_guard lk(write_mu_);
    SlewClockLocked(manual_record);
  }
  if (manual_record) manual_record->Log();
}

void HostClock::SlewClockLocked(std::optional<logging::AlgoLogEntry>& manual_record) {
  // A clock that is not steered still refreshes its offset, so the logged figures stay current
  // although nothing is written to it.
  if (!should_sync_) {
    AddCurrentPHCOffsetLocked();
    return;
  }
  const std::int8_t state = monitor_.GetState();
  if (state == IN_MANUAL) {
    // The rate is held by hand: nothing is written, the record only says what is in force.
    if (config().clock_sync.advanced.steering.algo_logging) {
      std::int64_t read_back;
      {
        PhcGuard g(phc_lock_);
        read_back = backend_.GetClockFrequency();
      }
      manual_record.emplace();
      manual_record->URI = name_;
      manual_record->Frequency = read_back;
      manual_record->WindowsFreqDelta = read_back;
      manual_record->SteeringType = algos::SteeringNames[algos::MANUAL_OVERRIDE];
      manual_record->LoggingEnabled = true;
    }
    return;
  }
  if (state != IN_ACTIVE) return;

  Time now;
  {
    PhcGuard g(phc_lock_);
    monitor_.IsFrequencyUnchanged(backend_.GetClockFrequency());
    now = backend_.GetPreciseTime();
  }
  Time local_ts;
  // The master uses the offset and time left by SetMeasurement and resets the time to the epoch,
  // marking it as consumed. Any other clock computes its offset here and pairs it with the time
  // just read from the device.
  if (IsMaster()) {
    local_ts = raw_.LocalTS;
    raw_.LocalTS = Time{};
  } else {
    AddCurrentPHCOffsetLocked();
    if (!offset_valid_) return;
    local_ts = now;
  }
  if (last_offset_filtered_) return;

  // The algorithm fills scratch_entry_. It is copied to last_algologging_entry_ only at the end,
  // so a slew that returned early leaves the previous record in place.
  const int action =
      algo_->CalculateFrequency(static_cast<double>(raw_.Accuracy), local_ts, scratch_entry_);
  const std::int64_t frequency = scratch_entry_.Frequency;
  if (action == algos::SERVO_JUMP) {
    PhcGuard g(phc_lock_);
    bool stepped = false;
    if (owner_ != nullptr) {
      const StepDecision d = owner_->DoesOffsetWarrantSteppingInsteadOfSlewing(raw_.Accuracy);
      // The offset must lie beyond the boundary and strictly below the limit: with a limit of
      // 5000000 ns an offset of -4999999 is stepped, one of -5000000 is not. When no step happens,
      // the returned rate is still written below.
      if (d.beyond_boundary && d.step_limit.count() > SaturatingAbs(raw_.Accuracy)) {
        stepped = backend_.SetOffset(raw_.Accuracy).ok();
      }
    }
    // The algorithm returns its drift estimate on a jump; it is the rate the clock needs, so it
    // is set as returned.
    if (stepped) ForgetPreStepStateLocked();
    (void)backend_.SetFrequency(frequency);
  } else if (action == algos::SERVO_LOCKED) {
    PhcGuard g(phc_lock_);
    if (backend_.SetFrequency(frequency).ok()) {
      // Only rates that reached the clock describe it in holdover.
      holdover_offsets_.AddPoint(adjusttime::UnixNanos(local_ts), frequency);
    }
  }

  // Runs for every action, also when no rate was written or the write failed. The algorithm, the
  // record and the monitor thus work from the rate the device reports, not from the one requested.
  std::int64_t read_back;
  {
    PhcGuard g(phc_lock_);
    read_back = backend_.GetClockFrequency();
  }
  algo_->UpdateClockFreq(static_cast<double>(read_back));
  last_algologging_entry_ = scratch_entry_;
  last_algologging_entry_.URI = name_;
  last_algologging_entry_.Frequency = read_back;
  last_algologging_entry_.SteeringType = algos::SteeringNames[algos::NORMAL_STEERING];
  monitor_.CommitFrequency(read_back);
}

// The rate is written before the state changes, so a failed write returns with the monitor as it
// was. Holding write_mu_ throughout keeps a slew from writing its own rate between the two.
Result<std::int64_t> HostClock::SetManualOverride(std::int64_t ppb) {
  std::lock_guard lk(write_mu_);
  const std::int8_t state = monitor_.GetState();
  // Adjustment off (or the clock set aside) means the agent never writes this clock, by hand
  // or otherwise.
  if (!should_sync_ || (state != IN_ACTIVE && state != IN_MANUAL)) {
    return MakeError("clock {} is not steered ({}): no manual override", name_,
                     should_sync_ ? StateName(state) : "adjustment disabled");
  }
  PhcGuard g(phc_lock_);
  if (Status st = backend_.SetFrequency(ppb); !st.ok()) return st.error();
  monitor_.SetState(IN_MANUAL);
  const std::int64_t read_back = backend_.GetClockFrequency();
  monitor_.CommitFrequency(read_back);
  return read_back;
}

// Writes no rate: the manual one stays in force until a later slew, step or holdover sets another.
void HostClock::ClearManualOverride() {
  std::lock_guard lk(write_mu_);
  if (monitor_.GetState() == IN_MANUAL) monitor_.SetState(IN_ACTIVE);
}

bool HostClock::StepClock(nanoseconds step_limit) {
  if (!should_sync_) return false;
  std::int64_t accuracy;
  {
    std::unique_lock lk(write_mu_);
    accuracy = raw_.Accuracy;
    // Used only in the log messages; the step itself passes the offset to the backend.
    const Time step_to = backend_.GetPreciseTime() + nanoseconds(accuracy);
    // The unlimited value is tested first because it is negative as a number and would otherwise
    // refuse every offset. SaturatingAbs covers INT64_MIN, whose plain negation overflows.
    const bool within_limit =
        step_limit == UNLIMITED_STEP_LIMIT || SaturatingAbs(accuracy) <= step_limit.count();

    if (monitor_.GetState() != IN_ACTIVE) {
      if (within_limit) {
        logger_.Info("Time adjustments disabled, but would have stepped to: {}",
                     GoTimeString(step_to));
      } else {
        logger_.Warn(
            "Time adjustments disabled and proposed time step is (in any event) outside of the "
            "step limit set to {}",
            FormatDuration(step_limit));
      }
      return false;
    }
    if (!within_limit) {
      // Checked before LogWouldHaveSteppedMessage, which moves the deadline forward; in the other
      // order the warning would be silenced by its own announcement.
      if (!PauseDidntStepMessages()) {
        logger_.Warn("Refusing to step {} clock by {}: exceeds the step limit of {}", name_,
                     FormatDuration(nanoseconds(accuracy)), FormatDuration(step_limit));
      }
      // LogWouldHaveSteppedMessage locks write_mu_ itself, so keeping it here would deadlock.
      lk.unlock();
      LogWouldHaveSteppedMessage(step_limit);
      return false;
    }

    logger_.Warn("Considering step of " + name_ + " clock....");
    logger_.Warn("Stepping to: " + GoTimeString(step_to));
    Status stepped;
    {
      PhcGuard g(phc_lock_);
      // The clock runs at its nominal rate from the step on, until the next slew sets one.
      (void)backend_.SetFrequency(0);
      monitor_.CommitFrequency(backend_.GetClockFrequency());
      // The backend reads the time again right before the set call, so the time spent logging
      // above does not end up in the clock.
      stepped = backend_.SetOffset(accuracy);
    }
    if (!stepped.ok()) return false;  // the backend logged why
    // The stored offset was measured against the time before the step and no longer describes the
    // clock.
    offset_valid_ = false;
    ForgetPreStepStateLocked();
  }
  logger_.Info("Stepping successful");
  logging::SteppedMessage{name_, accuracy}.Send();
  return true;
}

// The holdover ring is left alone: it holds rates, not offsets, and a step does not change the
// rate the clock needs.
void HostClock::ForgetPreStepStateLocked() {
  algo_->ResetServo();
  kalman_filter_ = filters::KalmanFilter(name_);
}

// Must be called without write_mu_, which it takes to read the offset.
void HostClock::LogWouldHaveSteppedMessage(nanoseconds step_limit) {
  const std::int64_t now = MonoNanos(timer_clock_.Now());
  std::int64_t until = pause_didnt_step_until_.load(std::memory_order_acquire);
  // One announcement per back-off; the exchange keeps two racing refusals to one.
  do {
    // A failed exchange reloads until, so the loser of a race sees the winner's deadline here and
    // returns. Announcing at 1000 s sets the deadline to 1900 s, and a refusal at 1899 s stays
    // silent.
    if (now < until) return;
  } while (!pause_didnt_step_until_.compare_exchange_weak(
      until, now + nanoseconds(WOULD_HAVE_STEPPED_BACKOFF_TIMER).count(),
      std::memory_order_acq_rel));
  std::int64_t accuracy;
  {
    std::lock_guard lk(write_mu_);
    accuracy = raw_.Accuracy;
  }
  logging::WouldHaveSteppedMessage msg;
  msg.URI = name_;
  msg.OffsetFromUTC = accuracy;
  msg.StepLimit = step_limit;
  msg.Send();
}

std::int64_t HostClock::HoldoverFrequencyLocked() const {
  // Caps the count at the ring size: after 250 points the divisor is 100, after 3 points it is 3.
  const std::uint64_t written =
      std::min<std::uint64_t>(holdover_offsets_.SeqNumber(), kHoldoverRingSize);
  if (written == 0) return 0;
  Int128Sum sum;
  const auto& points = holdover_offsets_.Points();
  for (const auto& p : points) sum.Add(p.YValue);
  // Slots never written hold 0: dividing by the written ones only keeps a young ring's mean.
  const __int128 q = sum.sum() / static_cast<__int128>(written);
  // Whole and fractional parts are divided separately, so a large sum is not rounded to a double
  // before the division. Rates 10, 20 and 25 sum to 55: q is 18, r is 1, and 18.33 goes to
  // TruncToInt64.
  const __int128 r = sum.sum() % static_cast<__int128>(written);
  return TruncToInt64(static_cast<double>(q) +
                      static_cast<double>(r) / static_cast<double>(written));
}

std::int64_t HostClock::HoldoverFrequency() const {
  std::lock_guard lk(write_mu_);
  return HoldoverFrequencyLocked();
}

// With an empty ring the mean is 0, so the clock then runs at its nominal rate.
void HostClock::SetHoldoverFrequency() {
  std::lock_guard lk(write_mu_);
  PhcGuard g(phc_lock_);
  logger_.Warn("Entering Holdover");
  if (!should_sync_ || monitor_.GetState() != IN_ACTIVE) return;
  (void)backend_.SetFrequency(HoldoverFrequencyLocked());
  const std::int64_t read_back = backend_.GetClockFrequency();
  algo_->UpdateClockFreq(static_cast<double>(read_back));
  monitor_.CommitFrequency(read_back);
}

void HostClock::LogRawAndEMAData(std::int64_t traceability, bool filtered) {
  logging::HostClockLogEntry entry;
  std::optional<logging::AlgoLogEntry> algo_entry;
  {
    std::lock_guard lk(write_mu_);
    {
      PhcGuard g(phc_lock_);
      auto gran = backend_.GetClockGranularity();
      // A failed query keeps the last known granularity, which then enters the average again.
      if (gran.ok()) raw_.Granularity = *gran;
    }
    if (IsMaster()) {
      ema_.Traceability = traceability;
    } else {
      raw_.Traceability = 0;
      ema_.Traceability = 0;
    }
    // Each call adds one sample, so how fast the averages move depends on how often this is
    // called.
    ema_.Accuracy.AddValue(raw_.Accuracy);
    ema_.Granularity.AddValue(raw_.Granularity);

    entry.URI = name_;
    entry.Role = std::string(GetRoleName());
    if (HostClock* from = GetSyncedFrom()) entry.SyncedFrom = from->GetClockName();
    entry.RawData.Granularity = raw_.Granularity;
    entry.RawData.Traceability = raw_.Traceability;
    entry.RawData.Accuracy = raw_.Accuracy;
    entry.RawData.PostFilterAccuracy = raw_.PostFilterAccuracy;
    entry.RawData.AbsAccuracy = SaturatingAbs(raw_.Accuracy);
    entry.RawData.SteeringStatus = std::string(StateName(monitor_.GetState()));
    entry.RawData.Filtered = filtered;
    entry.RawData.Frequency = last_algologging_entry_.Frequency;
    entry.EmaData.Granularity = ema_.Granularity.GetValue();
    entry.EmaData.Traceability = ema_.Traceability;
    entry.EmaData.Accuracy = ema_.Accuracy.GetValue();
    entry.EmaData.PostFilterAccuracy = 0;
    entry.EmaData.AbsAccuracy = SaturatingAbs(ema_.Accuracy.GetValue());

    if (config().clock_sync.advanced.steering.algo_logging) {
      // Until the next slew the host-clock event then shows the algorithm's own value too.
      last_algologging_entry_.Frequency = last_algologging_entry_.WindowsFreqDelta;
      algo_entry = last_algologging_entry_;
    }
  }
  entry.Log();
  if (algo_entry) algo_entry->Log();
}

// The servo restarts so that state gathered at the old interval is not carried into the new one.
void HostClock::UpdatePPS(std::int8_t interval) {
  std::lock_guard lk(write_mu_);
  algo_->UpdatePPS(interval);
  algo_->ResetServo();
}

void HostClock::ResetServo() {
  std::lock_guard lk(write_mu_);
  algo_->ResetServo();
}

void HostClock::SetTSType(int type) {
  std::lock_guard lk(write_mu_);
  algo_->SetTSType(type);
}

// Takes only the PHC-function lock, so a reader does not wait for a whole slew or step.
Result<Time> HostClock::GetTimeNow() {
  PhcGuard g(phc_lock_);
  return backend_.GetPreciseTime();
}

// Probes the device at most once. An empty interface name also uses up that one attempt, and the
// answer then stays false.
bool HostClock::HasSinglePPSLatch() {
  std::call_once(single_pps_latch_once_, [&] {
    if (device_.Interface_name.empty()) return;
    single_pps_latch_ = adjusttime::HasSinglePPSLatch(device_.Interface_name);
    if (single_pps_latch_) {
      logger_.Info("PHC {} has a single PPS latch: PHC access is held off around the pulse", name_);
    }
  });
  return single_pps_latch_;
}

// The lock order puts write_mu_ first, so fn must not call methods that take it, such as SlewClock
// or StepClock.
void HostClock::HoldingPHCFunctions(const std::function<void()>& fn) {
  PhcGuard g(phc_lock_);
  fn();
}

}  // namespace quorvane::hostclocks
