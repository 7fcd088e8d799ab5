// The host-clock controller: owns every host clock, elects the master, carries the step limits
// and the step decision, enters and leaves holdover, fans the servo interval out to the clocks'
// algorithms, records when the master was last adjusted, and holds the TAI-UTC offset and the
// compliance record. On Linux x86-64 it holds one clock, "system", which is always the master.
//
// Lock order: the servo controller's lock, then the offset store's, then this controller's mu_
// (not re-entrant: methods that need the master fetch it before taking mu_), then a clock's own
// write lock. The TAI object's lock is a leaf: its change hook walks the clock list without mu_
// (the list only grows during construction) and writes only the clocks' atomic static offsets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clocksync/hostclocks/compliance.h"
#include "clocksync/hostclocks/host_clock.h"
#include "clocksync/hostclocks/step_limits.h"
#include "clocksync/hostclocks/tai/tai_offset.h"
#include "clocksync/servo/adjusttime/clock_backend.h"
#include "common/clock.h"
#include "config/config.h"
#include "logging/logger.h"

namespace quorvane::hostclocks {

struct ControllerOptions {
  const config::Config* config = nullptr;       // nullptr: config::GetAppConfig()
  adjusttime::ClockBackend* backend = nullptr;  // nullptr: adjusttime::GetBackend()
  Clock* timer_clock = nullptr;                 // nullptr: SystemClock()
  // Ends the process on unusable configuration (default: Critical). Tests throw instead.
  std::function<void(const std::string&)> fatal;
};

class HostClockController final : public HostClockOwner {
 public:
  explicit HostClockController(ControllerOptions options = {});
  ~HostClockController() override;
  HostClockController(const HostClockController&) = delete;
  HostClockController& operator=(const HostClockController&) = delete;

  HostClock* GetMasterHostClock() const;
  HostClock* GetClockWithURI(std::string_view name) const;

  // Takes ownership; measures the new clock against the master when there is one.
  HostClock* AddSlaveHostClock(std::unique_ptr<HostClock> clock);
  void ElectMasterClock(HostClock* clock);

  void DetermineSlaveClockOffsets();
  void LogForSlaveClocks();
  void SlewSlaveClocks();
  void SlewMasterClock();
  void StepSlaveClocksIfNecessary();

  StepDecision DoesOffsetWarrantSteppingInsteadOfSlewing(std::int64_t offset) const override;
  HostClock* MasterClockUnlocked() const override;

  void EnableHoldover();
  void DisableHoldover();
  bool InHoldover() const;

  void LogRawAndEMACompliance();
  void UpdatePPS(std::int8_t interval);
  void ResetServos();
  // The zero time until the first master slew.
  adjusttime::Time GetTimeOfLastMasterClockAdjustment() const;

  std::shared_ptr<TaiMailbox> GetTAINotificationChan() { return tai_.GetTAINotificationChan(); }
  Mailbox<LeapSecondInfo>& GetLeapSecondNotificationChan() {
    return tai_.GetLeapSecondNotificationChan();
  }
  void NotifyTAIOffset(std::chrono::nanoseconds offset, int source_type,
                       const std::string& source_id) {
    tai_.NotifyTAIOffset(offset, source_type, source_id);
  }
  TaiOffset& Tai() { return tai_; }
  std::chrono::nanoseconds KnownTAIOffset() const { return tai_.KnownTAIOffset(); }

  void StopPHCHotPlugListener();

  const StepLimits& GetStepLimits() const override { return step_limits_; }
  adjusttime::ClockBackend& Backend() { return backend_; }
  // A copy of the compliance record's figures (under the lock).
  HostCompliance ComplianceSnapshot() const;
  std::int8_t Interval() const;

 private:
  const config::Config& config() const;
  [[noreturn]] void Fatal(const std::string& text) const;
  void RecomputeRelevantSlavesLocked();
  void PromoteLocked(HostClock* clock);
  void DemoteLocked(HostClock* clock, HostClock* new_master);
  HostClock* SystemClockLocked() const;
  void UpdatePPSLocked(std::int8_t interval);

  ControllerOptions options_;
  adjusttime::ClockBackend& backend_;
  logging::Logger logger_;
  mutable std::mutex mu_;
  std::atomic<HostClock*> host_master_clock_{nullptr};
  std::vector<std::unique_ptr<HostClock>> all_host_clocks_;
  std::vector<HostClock*> relevant_slave_clocks_;
  bool sync_nic_slaves_ = false;
  HostCompliance host_compliance_;
  StepLimits step_limits_;
  std::int8_t interval_ = 0;
  TaiOffset tai_;
  bool in_holdover_ = false;
  adjusttime::Time master_clock_last_adjusted_{};
};

// The process-wide controller, created on first use with the process-wide configuration and
// clock backend.
HostClockController& GetHostClockController();

// The process-wide controller when something has already created it, else nullptr. Stop paths use
// it so that stopping never builds a controller (and its clocks) just to log a line.
HostClockController* ExistingHostClockController();

}  // namespace quorvane::hostclocks
