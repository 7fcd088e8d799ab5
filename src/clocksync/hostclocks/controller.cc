/*
 * Keeps the host clocks, decides which is master and applies measuring, stepping, slewing and
 * holdover to them. The constructor reads the configuration, adds the system clock and elects it,
 * and only then installs the hook that passes TAI changes to the clocks. Elections rebuild the
 * list of slaves that the slave operations walk. Most shared state is guarded by mu_, while the
 * master pointer is atomic so that it can also be read without the lock.
 */
#include "clocksync/hostclocks/controller.h"

#include <algorithm>

#include "clocksync/servo/adjusttime/probes.h"
#include "clocksync/sources/codes.h"
#include "common/numeric.h"
#include "config/access.h"
#include "logging/clock_events.h"

namespace quorvane::hostclocks {

namespace algos = servo::algos;

// The initialisers depend on member order: options_ supplies the backend and timer clock, and
// logger_ must exist before tai_ receives it.
HostClockController::HostClockController(ControllerOptions options)
    : options_(std::move(options)),
      backend_(options_.backend ? *options_.backend : adjusttime::GetBackend()),
      logger_("Host/Clock/Controller"),
      tai_(logger_, options_.timer_clock ? *options_.timer_clock : SystemClock()) {
  const config::Config& cfg = config();
  sync_nic_slaves_ = cfg.clock_sync.advanced.linux_specific.sync_nic_slaves;

  // The TAI strategy is parsed after the limits, so they are compared with the default offset.
  auto limits = ParseConfiguredStepLimits(cfg, logger_, DefaultTAIOffset);
  // Fatal does not return, so the dereference below is reached only with parsed limits.
  if (!limits.ok()) Fatal(limits.message());
  step_limits_ = *limits;

  tai_.Configure(cfg.clock_sync.advanced.linux_specific.tai_offset,
                 cfg.clock_sync.advanced.linux_specific.phc_offsets);

  adjusttime::PHCDevice device = adjusttime::SystemClockDevice();
  const auto& disabled = cfg.clock_sync.advanced.linux_specific.disable_adjustment;
  // A system clock listed in disable_adjustment is still created and elected; the setting reaches
  // it only as this flag.
  const bool should_sync =
      std::find(disabled.begin(), disabled.end(), device.GetDeviceName()) == disabled.end();
  HostClockOptions clock_options;
  clock_options.config = options_.config;
  clock_options.timer_clock = options_.timer_clock;
  clock_options.fatal = options_.fatal;
  // No master exists yet, so this call adds the clock without measuring it. The election that
  // follows makes it master.
  HostClock* system = AddSlaveHostClock(
      std::make_unique<HostClock>(std::move(device), backend_, should_sync, this, clock_options));
  ElectMasterClock(system);
  // Installed once the clock list is complete: the hook walks it without the controller's lock.
  tai_.SetOnChange([this](std::chrono::nanoseconds offset) {
    for (const auto& clock : all_host_clocks_) {
      // Clocks with another offset strategy keep their static offset when the TAI value changes.
      if (clock->GetPHCOffsetStrategy() == ClockOffsetStrategyTAI) {
        clock->SetPHCStaticOffset(offset);
      }
    }
  });

  // Hardware clocks: none on this platform.
  if (cfg.clock_sync.advanced.linux_specific.hardware_timestamping &&
      cfg.clock_sync.advanced.linux_specific.phc_hot_plug_enabled) {
    logger_.Info("PHC hot-plug netlink listener started");
  }
}

// Runs while the clock list still exists, since the change hook walks that list through `this`.
HostClockController::~HostClockController() { tai_.Stop(); }

const config::Config& HostClockController::config() const {
  return options_.config ? *options_.config : config::GetAppConfig();
}

// An injected handler is expected to leave by throwing; if it returns, Critical still follows.
void HostClockController::Fatal(const std::string& text) const {
  if (options_.fatal) options_.fatal(text);
  logger_.Critical(text);
}

HostClock* HostClockController::GetMasterHostClock() const {
  std::lock_guard lk(mu_);
  return host_master_clock_.load(std::memory_order_acquire);
}

// Code already holding mu_ must use this instead of GetMasterHostClock, which would lock the mutex
// again.
HostClock* HostClockController::MasterClockUnlocked() const {
  return host_master_clock_.load(std::memory_order_acquire);
}

HostClock* HostClockController::GetClockWithURI(std::string_view name) const {
  // The list only grows while the controller is being built.
  for (const auto& clock : all_host_clocks_) {
    if (clock->GetClockName() == name) return clock.get();
  }
  return nullptr;
}

// Relies on the constructor adding the system clock first; position in the list, not the name,
// identifies it.
HostClock* HostClockController::SystemClockLocked() const {
  return all_host_clocks_.empty() ? nullptr : all_host_clocks_.front().get();
}

// Must run after any change to the clock list or the master. The master is excluded, the system
// clock qualifies whenever it is not master, and other clocks qualify only with sync_nic_slaves_.
// With the system clock as sole clock and master, the result is empty.
void HostClockController::RecomputeRelevantSlavesLocked() {
  relevant_slave_clocks_.clear();
  HostClock* master = MasterClockUnlocked();
  for (const auto& clock : all_host_clocks_) {
    if (clock.get() == master) continue;
    if (clock->GetClockName() == sources::kSystemClockName || sync_nic_slaves_) {
      relevant_slave_clocks_.push_back(clock.get());
    }
  }
}

HostClock* HostClockController::AddSlaveHostClock(std::unique_ptr<HostClock> clock) {
  // Taken before the move below, which leaves `clock` empty.
  HostClock* added = clock.get();
  {
    std::lock_guard lk(mu_);
    all_host_clocks_.push_back(std::move(clock));
    RecomputeRelevantSlavesLocked();
  }
  // The lock has been released by now because DetermineSlaveClockOffsets takes it itself.
  if (MasterClockUnlocked() != nullptr) {
    added->AddCurrentPHCOffset();
    DetermineSlaveClockOffsets();
  } else {
    logger_.Info("No master clock elected");
  }
  return added;
}

void HostClockController::PromoteLocked(HostClock* clock) {
  clock->SetSyncedFrom(nullptr);
  clock->SetMaster(true);
  logger_.Info("Electing {} clock as new master", clock->GetClockName());
  host_master_clock_.store(clock, std::memory_order_release);
  HostClock* system = SystemClockLocked();
  // The system clock follows any other clock that becomes master. When it is promoted itself, its
  // source stays null.
  if (system != nullptr && clock != system) system->SetSyncedFrom(clock);
  logging::AnnotationLogEntry{"New master clock: " + clock->GetClockName(), "clockchange"}.Log();
}

void HostClockController::DemoteLocked(HostClock* clock, HostClock* new_master) {
  logger_.Info("Demoting " + clock->GetClockName() + " clock to slave");
  HostClock* system = SystemClockLocked();
  // A demoted system clock follows the new master, while any other demoted clock follows the
  // system clock, giving the chain new master, system clock, old master.
  clock->SetSyncedFrom(clock == system ? new_master : system);
  clock->SetMaster(false);
}

// Electing the current master again skips the promotion but still refreshes the slave list,
// timestamp types and intervals.
void HostClockController::ElectMasterClock(HostClock* clock) {
  std::int8_t interval;
  {
    std::lock_guard lk(mu_);
    HostClock* current = MasterClockUnlocked();
    if (current == nullptr) {
      PromoteLocked(clock);
    } else if (current != clock) {
      DemoteLocked(current, clock);
      PromoteLocked(clock);
    }
    // Has to precede the timestamp choice, whose loops walk the rebuilt list.
    RecomputeRelevantSlavesLocked();

    const std::string& algo = config().clock_sync.advanced.steering.algo;
    const bool master_is_system = clock->GetClockName() == sources::kSystemClockName;
    // These two algorithms use SWTS whichever clock is master. With others, a system master gets
    // SWTS, and a different master gets HWTS together with its relevant slaves.
    if (algo == "gamma" || algo == "rho") {
      clock->SetTSType(algos::SWTS);
      if (!master_is_system) {
        for (HostClock* slave : relevant_slave_clocks_) slave->SetTSType(algos::SWTS);
      }
    } else if (master_is_system) {
      clock->SetTSType(algos::SWTS);
    } else {
      clock->SetTSType(algos::HWTS);
      for (HostClock* slave : relevant_slave_clocks_) slave->SetTSType(algos::HWTS);
    }
    interval = interval_;
  }
  // Called outside the block because UpdatePPS locks mu_. Repeating the stored interval gives it
  // to the new master and 0 to the old one.
  UpdatePPS(interval);
}

void HostClockController::DetermineSlaveClockOffsets() {
  std::lock_guard lk(mu_);
  for (HostClock* slave : relevant_slave_clocks_) slave->AddCurrentPHCOffset();
}

void HostClockController::LogForSlaveClocks() {
  std::lock_guard lk(mu_);
  for (HostClock* slave : relevant_slave_clocks_) {
    slave->LogRawAndEMAData(0, slave->LastOffsetFiltered());
  }
}

void HostClockController::SlewSlaveClocks() {
  std::lock_guard lk(mu_);
  for (HostClock* slave : relevant_slave_clocks_) slave->SlewClock();
}

void HostClockController::SlewMasterClock() {
  HostClock* master = GetMasterHostClock();
  std::lock_guard lk(mu_);
  if (master == nullptr) return;
  master->SlewClock();
  // Read after SlewClock returns, so the time marks the end of the adjustment. Without a master
  // the previous value stays.
  master_clock_last_adjusted_ = backend_.GetPreciseTime();
}

// Handles the system clock first, under the configured limits, then the remaining slaves without a
// limit. An offset exactly at the boundary is not stepped.
void HostClockController::StepSlaveClocksIfNecessary() {
  HostClock* master = GetMasterHostClock();
  std::unique_lock lk(mu_);
  HostClock* system = SystemClockLocked();
  if (master != nullptr && system != nullptr && master != system && system->OffsetValid()) {
    const std::int64_t offset = system->GetDynamicPHCOffset();
    if (SaturatingAbs(offset) > SLAVE_TO_MASTER_STEP_BOUNDARY.count()) {
      // A positive offset selects the forward limit, and the known TAI offset is the floor. For
      // example, a 10 s limit with a 37 s TAI offset yields 37 s.
      std::chrono::nanoseconds limit =
          std::max(offset > 0 ? step_limits_.forwardStepLimit : step_limits_.backwardStepLimit,
                   KnownTAIOffset());
      if (config().clock_sync.advanced.stepandexit_enable) limit = UNLIMITED_STEP_LIMIT;
      if (system->StepClock(limit)) {
        // DetermineSlaveClockOffsets needs mu_, so it is released around the call. The new
        // measurement gives the loop below offsets taken after the system clock moved.
        lk.unlock();
        DetermineSlaveClockOffsets();
        lk.lock();
      }
    }
  }
  for (HostClock* slave : relevant_slave_clocks_) {
    if (slave == system || !slave->OffsetValid()) continue;
    if (SaturatingAbs(slave->GetDynamicPHCOffset()) > SLAVE_TO_MASTER_STEP_BOUNDARY.count()) {
      slave->StepClock(UNLIMITED_STEP_LIMIT);
    }
  }
}

StepDecision HostClockController::DoesOffsetWarrantSteppingInsteadOfSlewing(
    std::int64_t offset) const {
  // No lock: the limits never change after construction.
  return DecideStep(step_limits_, offset, tai_.KnownTAIOffset());
}

// The flag is set even without a master; only a master has its holdover frequency applied.
void HostClockController::EnableHoldover() {
  HostClock* master = GetMasterHostClock();
  std::lock_guard lk(mu_);
  in_holdover_ = true;
  if (master != nullptr) master->SetHoldoverFrequency();
}

// Clears the flag only and leaves the clock's frequency as it is.
void HostClockController::DisableHoldover() {
  std::lock_guard lk(mu_);
  in_holdover_ = false;
}

bool HostClockController::InHoldover() const {
  std::lock_guard lk(mu_);
  return in_holdover_;
}

void HostClockController::LogRawAndEMACompliance() {
  std::lock_guard lk(mu_);
  HostClock* master = MasterClockUnlocked();
  HostClock* system = SystemClockLocked();
  if (master == nullptr) return;
  // With a separate master the record totals two offsets: 300 ns for the system clock and -50 ns
  // for the master give 250 ns. Otherwise the master's own offset fills the system slot.
  if (master != system && system != nullptr) {
    host_compliance_.lastPHC = master->GetDynamicPHCOffset();
    host_compliance_.lastSystem = system->GetDynamicPHCOffset();
  } else {
    host_compliance_.lastSystem = master->GetDynamicPHCOffset();
  }
  host_compliance_.LogClientComplianceRecord();
}

// Copying under the lock keeps the totals and averages from the same update together.
HostCompliance HostClockController::ComplianceSnapshot() const {
  std::lock_guard lk(mu_);
  return host_compliance_;
}

void HostClockController::UpdatePPS(std::int8_t interval) {
  std::lock_guard lk(mu_);
  UpdatePPSLocked(interval);
}

void HostClockController::UpdatePPSLocked(std::int8_t interval) {
  // Remembered so that a later election can hand the same interval to its new master.
  interval_ = interval;
  HostClock* master = MasterClockUnlocked();
  for (const auto& clock : all_host_clocks_) {
    clock->UpdatePPS(clock.get() == master ? interval : 0);
  }
}

std::int8_t HostClockController::Interval() const {
  std::lock_guard lk(mu_);
  return interval_;
}

void HostClockController::ResetServos() {
  std::lock_guard lk(mu_);
  for (const auto& clock : all_host_clocks_) clock->ResetServo();
}

adjusttime::Time HostClockController::GetTimeOfLastMasterClockAdjustment() const {
  std::lock_guard lk(mu_);
  return master_clock_last_adjusted_;
}

void HostClockController::StopPHCHotPlugListener() {
  logger_.Info("PHC hot-plug netlink listener stopped");
}

namespace {
std::atomic<HostClockController*> g_existing{nullptr};
}  // namespace

HostClockController& GetHostClockController() {
  // Lives until the process ends, as the servo that created it does.
  static HostClockController* controller = [] {
    auto* c = new HostClockController();
    // Stored only once construction has finished, so ExistingHostClockController cannot return a
    // half-built controller. The release here pairs with its acquire.
    g_existing.store(c, std::memory_order_release);
    return c;
  }();
  return *controller;
}

HostClockController* ExistingHostClockController() {
  return g_existing.load(std::memory_order_acquire);
}

}  // namespace quorvane::hostclocks
