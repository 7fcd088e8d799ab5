#include "clocksync/servo/controller/controller.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "clocksync/hostclocks/commands.h"
#include "clocksync/servo/adjusttime/clock_backend.h"
#include "clocksync/servo/controller/commands.h"
#include "clocksync/servo/offsets/telemetry.h"
#include "common/duration.h"
#include "common/log_interval.h"
#include "common/ticker.h"
#include "config/access.h"
#include "logging/clock_events.h"
#include "logging/zell_logger.h"
#include "utility/time_string.h"
#include "zell/logp.h"

namespace quorvane::servo {

using offsets::ServoNotice;
using std::chrono::nanoseconds;

namespace {

offsets::HostClockAccess* OwnAccess(const ControllerOptions& o, hostclocks::HostClockController& h,
                                    std::unique_ptr<offsets::HostClockAccess>& own) {
  if (o.host_access != nullptr) return o.host_access;
  own = std::make_unique<offsets::HostClockControllerAccess>(h);
  return own.get();
}

nanoseconds IntervalPeriod(std::int8_t interval) {
  // The interval is never above 0 and selection never reports below -7.
  return LogIntervalToDuration(std::min<int>(interval, 0));
}

}  // namespace

Result<ServoDurations> ParseServoDurations(const config::Config& cfg) {
  ServoDurations d;
  // Any real-time-clock interval under a minute is fatal, whether or not the loop is enabled.
  auto rtc = utility::ParseTimeString(cfg.clock_sync.advanced.synchronise_rtc.clock_interval);
  if (!rtc.ok() || *rtc < std::chrono::minutes(1)) {
    return MakeError("RTC clock sync interval must be at least 1 minute");
  }
  d.rtc_interval = *rtc;
  auto timeout = utility::ParseTimeString(cfg.clock_sync.advanced.stepandexit_timeout);
  if (!timeout.ok()) {
    return MakeError("Could not parse step-and-exit timeout value{}", timeout.message());
  }
  d.step_and_exit_timeout = *timeout;
  return d;
}

Controller::Controller(ControllerOptions options)
    : options_(std::move(options)),
      logger_(logging::NewLogger("Servo/Controller")),
      clock_(options_.clock ? *options_.clock : SystemClock()),
      precise_setter_(StartPlatform()),
      host_(options_.host ? *options_.host : hostclocks::GetHostClockController()),
      timers_(options_.timers ? *options_.timers : offsets::ProcessTimerService()),
      gnss_state_(std::make_unique<GNSSState>(clock_)),
      offsets_([&] {
        offsets::OffsetsOptions o;
        o.config = options_.config;
        o.host = OwnAccess(options_, host_, own_host_access_);
        o.notices = &notices_;
        o.timers = &timers_;
        o.events = options_.events;
        o.gnss = gnss_state_.get();
        return std::make_unique<offsets::Offsets>(o);
      }()),
      clock_quality_(NewClockQuality()),
      selection_{*offsets_, source_pool_in_use_, &timers_, options_.events, &traceability_, {}} {
  const config::Config& cfg = config();
  if (!cfg.clock_sync.adjust_clock) {
    config::Config* live = options_.mutable_config;
    if (live == nullptr && options_.config == nullptr) live = &config::GetAppConfig();
    if (live != nullptr) live->clock_sync.advanced.linux_specific.hardware_timestamping = false;
  }
  arrival_driven_ = cfg.clock_sync.advanced.steering.servo_offset_arrival_driven;

  auto durations = ParseServoDurations(cfg);
  if (!durations.ok()) {
    Fatal(durations.message());
    return;
  }
  rtc_interval_ = durations->rtc_interval;
  step_and_exit_.enabled = cfg.clock_sync.advanced.stepandexit_enable;
  step_and_exit_.timeout = durations->step_and_exit_timeout;

  registry::Registry& reg = options_.registry ? *options_.registry : registry::GetRegistry();
  // The host-clock commands come first, as the host-clock side registers before the servo.
  hostclocks::RegisterCliCommands(host_, reg);
  RegisterCliCommands(*this, reg);
  servo_ready_.store(true);
}

Controller::~Controller() {
  completion_stop_.Stop();
  if (completion_.joinable()) completion_.join();
  std::lock_guard lk(timer_ids_mu_);
  for (auto id : timer_ids_) timers_.Cancel(id);
}

bool Controller::StartPlatform() {
  adjusttime::ClockBackend& backend =
      options_.backend ? *options_.backend : adjusttime::GetBackend();
  // Without a precise rate setter (always so here) the built-in steering coefficients stay.
  return backend.Start(config().clock_sync.advanced.windows_specific.disable_os_relax);
}

const config::Config& Controller::config() const {
  return options_.config ? *options_.config : config::GetAppConfig();
}

void Controller::Fatal(const std::string& text) {
  if (options_.fatal) {
    options_.fatal(text);
  } else {
    logger_.Critical(text);
  }
}

void Controller::Run(const StopSignal& done) {
  done_ = &done;
  const auto& cfg = config();
  {
    std::vector<std::jthread> tasks;
    tasks.emplace_back([this, &done] { offsets_->RunProcessObservationsLoop(done); });
    if (step_and_exit_.enabled) tasks.emplace_back([this, &done] { RunStepAndExitTimeout(done); });
    tasks.emplace_back([this, &done] { RunRTCSetLoop(done); });
    tasks.emplace_back([this, &done] { RunWakeupServoLoop(done); });
    if (cfg.clock_sync.advanced.http.enable) {
      tasks.emplace_back([this, &done] { offsets_->RunSetLogEntriesLoop(done, clock_); });
    }

    // Run's own ticker (2^interval) and the once-a-second jobs share this thread: at the default
    // interval both lie on one grid, so it wakes once a second for both.
    Ticker ticker(clock_, std::chrono::seconds(1));
    Ticker jobs(clock_, std::chrono::seconds(1));
    while (clock_.WaitUntil(std::min(ticker.next(), jobs.next()), done)) {
      const Clock::Mono now = clock_.Now();
      // The jobs go first: a notice sent before them would wake the wake-up loop only to wait
      // for the controller lock that they hold.
      if (jobs.TakeIfDue(now)) RunOnceASecondJobs();
      if (ticker.TakeIfDue(now)) {
        std::int32_t v = servo_interval_.load();
        if (Unpack(v).second) {
          // Clear only the flag; a concurrent new interval keeps its own flag.
          while (!servo_interval_.compare_exchange_weak(v, v & ~0x100)) {
          }
          ticker.Reset(IntervalPeriod(Unpack(v).first));
        }
        if (!TickWouldBeIgnored(now)) SubmitNotice(offsets::TICKER);
      }
    }
    logger_.Info("Servo exiting");
    // On the controller's clock, so a test's manual clock ends the pause; nothing stops it early.
    const StopSignal never;
    clock_.WaitUntil(clock_.Now() + kServoExitPause, never);
  }  // joins every task
}

void Controller::SubmitNotice(ServoNotice notice) {
  if (!notices_.TryPut(notice)) {
    logger_.Warn("Unable to submit WakeUp notice type: {}", offsets::ServoNoticeName(notice));
  }
}

void Controller::RunOnceASecondJobs() {
  // One tick for all of them instead of a loop each; each still takes the controller lock on its
  // own, as separate loops would. Their events leave together: one wake-up of the publisher.
  logging::ZellLogger::Batch batch(logging::GetZellLogger());
  ElectMasterClock();
  LogForAllClocks();
  CheckIfWeShouldStep();
  if (slaves_running_.load()) AdjustSlaveClocks();
}

void Controller::RunWakeupServoLoop(const StopSignal& done) {
  const std::string& delay_text = config().clock_sync.adjust_clock_delay;
  if (!delay_text.empty()) {
    auto delay = utility::ParseTimeString(delay_text);
    if (!delay.ok()) {
      logger_.Warn("unable to parse delay adjust clock: {}", delay.message());
    } else {
      logger_.Info("delay adjust clock set to {}", FormatDuration(*delay));
      if (!clock_.WaitUntil(clock_.Now() + *delay, done)) return;
    }
  }
  // The slave-clock job starts now, on the once-a-second ticker.
  slaves_running_.store(true);
  while (auto notice = notices_.Get(done)) HandleNotice(*notice);
}

void Controller::HandleNotice(ServoNotice notice) {
  if (arrival_driven_) {
    if ((notice == offsets::TICKER || notice == offsets::OFFSETSTORE) && DoWeRun(notice)) {
      DoPeriodicTasks();
    }
  } else if (notice == offsets::TICKER) {
    DoPeriodicTasks();
  }
}

int Controller::DrainNotices() {
  int n = 0;
  while (auto notice = notices_.TryGet()) {
    HandleNotice(*notice);
    ++n;
  }
  return n;
}

bool Controller::DoWeRun(ServoNotice sender) {
  const auto now = clock_.Now();
  if (sender == offsets::TICKER && TickWithinGap(now)) return false;
  last_by_ = sender;
  last_run_ns_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  return true;
}

bool Controller::TickWithinGap(Clock::Mono now) const {
  const std::int64_t last = last_run_ns_.load(std::memory_order_relaxed);
  if (last == kNeverRan) return false;
  const auto period =
      std::chrono::duration_cast<nanoseconds>(IntervalPeriod(ServoInterval()) * 0.9995);
  const nanoseconds elapsed = now.time_since_epoch() - nanoseconds(last);
  return elapsed > nanoseconds::zero() && elapsed < period;
}

bool Controller::TickWouldBeIgnored(Clock::Mono now) const {
  // DoWeRun's test for a tick, made when the tick is due: while arrivals keep the servo running,
  // the tick has nothing to do, and sending it would only wake the loop.
  return arrival_driven_ && TickWithinGap(now);
}

void Controller::DoPeriodicTasks() {
  offsets::SnapshotMap snapshot = offsets::GetSourcesSnapshot(selection_);
  offsets::AddClockNamesToSourcesSnapshot(selection_, snapshot);
  if (snapshot.empty()) return;

  std::lock_guard lk(mu_);
  hostclocks::HostClock* master = host_.GetMasterHostClock();
  if (master == nullptr) return;
  const std::string& name = master->GetClockName();
  offsets::KIMap kis = offsets::GetKeyIndicatorsMap(selection_, snapshot, name);
  auto ki = kis.find(name);
  if (ki == kis.end()) return;

  std::int8_t shortest = 0;
  for (const auto& [key, s] : snapshot) {
    if (s.ClockName == name && s.Interval < shortest) shortest = s.Interval;
  }
  if (shortest != ServoInterval()) {
    servo_interval_.store(Pack(shortest, true));
    host_.UpdatePPS(shortest);
  }

  master->SetMeasurement(ki->second.medianOffset, ki->second.localTs);
  master->SetTraceability(ki->second.emaRange);
  host_.SlewMasterClock();
  master_slewed_since_logging_ = true;

  // Counted for the record only: completion waits for a real step (see the step check).
  if (step_and_exit_.enabled && master->GetRawData().Accuracy != 0) ++step_and_exit_.counter;
}

void Controller::ElectMasterClock() {
  // The system clock is the only host clock here and always the master.
  std::lock_guard lk(mu_);
}

void Controller::LogForAllClocks() {
  std::lock_guard lk(mu_);
  if (slaves_slewed_since_logging_) {
    host_.LogForSlaveClocks();
    slaves_slewed_since_logging_ = false;
  }
  if (master_slewed_since_logging_) {
    const std::int64_t range = traceability_.Range();
    traceability_.ResetOffsets();
    if (hostclocks::HostClock* master = host_.GetMasterHostClock()) {
      master->LogRawAndEMAData(range, master->LastOffsetFiltered());
    }
    host_.LogRawAndEMACompliance();
    master_slewed_since_logging_ = false;
  }
}

void Controller::AdjustSlaveClocks() {
  std::lock_guard lk(mu_);
  host_.StepSlaveClocksIfNecessary();
  host_.SlewSlaveClocks();
  slaves_slewed_since_logging_ = true;
}

void Controller::CheckIfWeShouldStep() {
  std::lock_guard lk(mu_);
  offsets::SnapshotMap snapshot = offsets::GetSourcesSnapshot(selection_);
  if (snapshot.empty()) return;
  const std::int64_t u = offsets::DetermineUnfilteredMedianOffset(snapshot);
  const hostclocks::StepDecision d = host_.DoesOffsetWarrantSteppingInsteadOfSlewing(u);
  if (step_and_exit_.enabled) {
    DoTemperedClockStepProcedure(u, hostclocks::UNLIMITED_STEP_LIMIT);
  } else if (d.beyond_boundary) {
    DoTemperedClockStepProcedure(u, d.step_limit);
  } else {
    control_counter_.store(0);
  }
}

void Controller::DoTemperedClockStepProcedure(std::int64_t offset, nanoseconds limit) {
  if (SteppingPaused()) return;
  if (control_counter_.fetch_add(1) + 1 <= CYCLES_BEFORE_STEP) return;
  hostclocks::HostClock* master = host_.GetMasterHostClock();
  if (master == nullptr) return;
  master->SetMeasurement(offset, master->GetRawData().LocalTS);
  // A failed step keeps the counter above the threshold: the next second tries again.
  if (!master->StepClock(limit)) return;
  host_.StepSlaveClocksIfNecessary();
  const std::uint64_t pause = pause_started_.load() + 1;
  auto id = timers_.Schedule(PAUSE_FURTHER_STEPS_AFTER_STEP, [this, pause] {
    control_counter_.store(0);
    pause_ended_.store(pause);
  });
  pause_started_.store(pause);
  {
    std::lock_guard tl(timer_ids_mu_);
    timer_ids_.push_back(id);
  }
  if (step_and_exit_.enabled) StepAndExitInPeace();
}

void Controller::StepAndExitInPeace() {
  if (completing_.exchange(true)) return;
  // Its own task: the pauses must not hold the controller lock.
  completion_ = std::jthread([this] {
    if (!clock_.WaitUntil(clock_.Now() + kStepAndExitFirstPause, completion_stop_)) return;
    logging::AnnotationLogEntry{"Step-And-Exit operation completed", "stepandexit"}.Log();
    logger_.Info("Step-And-Exit operation completed");
    if (!clock_.WaitUntil(clock_.Now() + kStepAndExitSecondPause, completion_stop_)) return;
    if (options_.exit) {
      options_.exit(0);
    } else {
      std::fflush(stdout);
      zell::FlushLogs();
      _exit(0);
    }
  });
}

void Controller::RunStepAndExitTimeout(const StopSignal& done) {
  if (!clock_.WaitUntil(clock_.Now() + step_and_exit_.timeout, done)) return;
  const std::string text = "Step-and-Exit operation timed out";
  logging::AnnotationLogEntry{text, "stepandexit"}.Log();
  if (options_.die) {
    options_.die(text);
  } else {
    logger_.Critical(text);
  }
}

void Controller::RunRTCSetLoop(const StopSignal& done) {
  if (!config().clock_sync.advanced.synchronise_rtc.enable) {
    logger_.Info("RTC synchronisation disabled");
    return;
  }
  // There is no real-time-clock service on this platform: the ticks do nothing.
  Ticker ticker(clock_, rtc_interval_);
  while (ticker.Wait(done)) {
  }
}

adjusttime::Time Controller::GetUTCTimeFromMasterClock() {
  hostclocks::HostClock* master = host_.GetMasterHostClock();
  if (master != nullptr && !master->HasSinglePPSLatch()) {
    auto t = master->GetTimeNow();
    if (t.ok()) return *t - master->GetStaticPHCOffset();
  }
  return host_.Backend().GetPreciseTime();
}

void Controller::ResetAllServos() { host_.ResetServos(); }

Controller::OscillatorReference Controller::getOscillatorReference() const {
  const Clock::Mono now = clock_.Now();
  std::lock_guard lk(oscillator_mu_);
  // A reporter that stopped reporting must not leave the oscillator looking disciplined.
  if (oscillator_ref_.group.empty() || now - oscillator_reported_ > oscillatorReferenceMaxAge) {
    return {};
  }
  OscillatorReference ref = oscillator_ref_;
  ref.present = true;
  return ref;
}

void Controller::ReportOscillatorReference(std::string group, bool disciplining) {
  const Clock::Mono now = clock_.Now();
  std::lock_guard lk(oscillator_mu_);
  oscillator_ref_.group = std::move(group);
  oscillator_ref_.disciplining = disciplining;
  oscillator_reported_ = now;
}

Controller& GetServoController() {
  static Controller* controller = [] {
    auto* c = new Controller();
    offsets::SetTelemetryProvider([c] {
      offsets::TelemetryInputs in;
      in.ready = c->Ready();
      in.pool = c->SourcePoolInUse();
      in.store = &c->Store();
      if (auto* m = c->HostClocks().GetMasterHostClock()) in.master_clock_name = m->GetClockName();
      in.steering = config::GetAppConfig().clock_sync.adjust_clock;
      return in;
    });
    return c;
  }();
  return *controller;
}

}  // namespace quorvane::servo
