// One clock of the host that the agent measures and, when allowed, steers: its latest
// measurement, its steering algorithm, its interference monitor, its holdover ring and its
// per-second event. On Linux x86-64 there is one host clock, "system", always the master.
//
// Locking: callers hold the servo controller's lock or the host-clock controller's lock (or
// both); the clock itself serialises everything that writes to it (slew, step, holdover, and the
// algorithm calls) with its own write lock, which comes after both controller locks. The
// PHC-function lock is taken inside the write lock around device calls (a no-op here).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "clocksync/hostclocks/interference_monitor.h"
#include "clocksync/hostclocks/pps_holdoff.h"
#include "clocksync/hostclocks/step_limits.h"
#include "clocksync/servo/adjusttime/clock_backend.h"
#include "clocksync/servo/adjusttime/probes.h"
#include "clocksync/servo/algos/algo.h"
#include "clocksync/servo/algos/best_fit.h"
#include "clocksync/servo/filters/ema.h"
#include "clocksync/servo/filters/filter.h"
#include "clocksync/servo/filters/kalman.h"
#include "common/clock.h"
#include "config/config.h"
#include "logging/clock_events.h"
#include "logging/logger.h"

namespace quorvane::hostclocks {

using adjusttime::Time;

inline constexpr std::chrono::seconds WOULD_HAVE_STEPPED_BACKOFF_TIMER{900};
inline constexpr int kHoldoverRingSize = 100;

inline constexpr int ClockOffsetStrategyNotSet = 0;
inline constexpr int ClockOffsetStrategyTAI = 1;
inline constexpr int ClockOffsetStrategyExplicit = 2;

struct ClockRawData {
  std::int64_t Accuracy = 0;  // the offset to apply, ns
  std::int64_t PostFilterAccuracy = 0;
  std::int64_t Traceability = 0;
  std::int64_t Granularity = 0;
  Time LocalTS{};  // the offset's local time; the epoch once a slew consumed it
};

struct ClockEMAData {
  servo::filters::EMA Accuracy;
  std::int64_t Traceability = 0;
  servo::filters::EMA Granularity;
};

class HostClock;

// What a host clock needs of its controller. Neither call may take the controller's lock: both
// run inside operations the controller (or the servo controller) already serialises.
class HostClockOwner {
 public:
  virtual ~HostClockOwner() = default;
  virtual StepDecision DoesOffsetWarrantSteppingInsteadOfSlewing(std::int64_t offset) const = 0;
  virtual HostClock* MasterClockUnlocked() const = 0;
  virtual const StepLimits& GetStepLimits() const = 0;
};

// The back-off after outside interference; an error is fatal to every host clock.
Result<std::chrono::nanoseconds> ParseInterferenceBackoff(const config::Config& cfg);

// Collaborators and settings of one clock; defaults read the process-wide ones.
struct HostClockOptions {
  const config::Config* config = nullptr;  // nullptr: config::GetAppConfig()
  Clock* timer_clock = nullptr;            // back-offs and the would-have-stepped pause
  // Ends the process on unusable configuration (default: Critical on the clock's logger).
  std::function<void(const std::string&)> fatal;
  // Replaces the configured algorithm (tests that script the algorithm's answers).
  std::shared_ptr<servo::algos::Algorithm> algo;
};

class HostClock {
 public:
  // Algorithms, filter and monitor from the configuration; the algorithm continues from the
  // frequency read back from the device.
  // `backend` performs the device's clock calls and must outlive the clock.
  HostClock(adjusttime::PHCDevice device, adjusttime::ClockBackend& backend, bool should_sync,
            HostClockOwner* owner, HostClockOptions options = {});
  HostClock(const HostClock&) = delete;
  HostClock& operator=(const HostClock&) = delete;

  // Set by the servo controller before each slew and step of the master.
  void SetMeasurement(std::int64_t accuracy, Time local_ts);
  void SetTraceability(std::int64_t traceability);

  // Runs the algorithm and writes its answer (IN_ACTIVE only); in IN_MANUAL it writes nothing
  // and, with algorithm logging on, publishes a MANUAL_OVERRIDE record of the rate in force.
  void SlewClock();
  void SlewClockPossiblyAsync() { SlewClock(); }
  // Steps by the raw accuracy unless it exceeds `step_limit` (-1: no limit). True only when the
  // clock was actually stepped.
  bool StepClock(std::chrono::nanoseconds step_limit);
  void AddCurrentPHCOffset();
  // Manual override of the clock's rate: sets `ppb`, moves the clock to IN_MANUAL (slews then
  // leave the rate alone), commits the read-back and returns it. Refused, the clock untouched,
  // unless the agent steers this clock (IN_ACTIVE or already IN_MANUAL); a failed write is an
  // error and leaves the state as it was. No command or path engages it on this platform.
  Result<std::int64_t> SetManualOverride(std::int64_t ppb);
  // Back from IN_MANUAL to IN_ACTIVE; nothing in any other state.
  void ClearManualOverride();
  void SetHoldoverFrequency();
  void LogRawAndEMAData(std::int64_t traceability, bool filtered);
  void UpdatePPS(std::int8_t interval);
  void ResetServo();
  void SetTSType(int type);

  Result<Time> GetTimeNow();
  bool HasSinglePPSLatch();
  void HoldingPHCFunctions(const std::function<void()>& fn);

  const std::string& GetClockName() const { return name_; }
  std::uint32_t GetClockID() const { return device_.GetDeviceClockID(); }
  ClockRawData GetRawData() const;
  const adjusttime::PHCDevice& GetPhcDevice() const { return device_; }
  InterferenceMonitor& GetInterferenceMonitor() { return monitor_; }
  bool IsMaster() const { return is_master_.load(std::memory_order_acquire); }
  void SetMaster(bool master) { is_master_.store(master, std::memory_order_release); }
  std::string_view GetRoleName() const { return IsMaster() ? "master" : "slave"; }
  std::int64_t GetDynamicPHCOffset() const;
  std::chrono::nanoseconds GetStaticPHCOffset() const;
  void SetPHCStaticOffset(std::chrono::nanoseconds offset);
  int GetPHCOffsetStrategy() const { return offset_strategy_; }
  void SetPHCOffsetStrategy(int strategy) { offset_strategy_ = strategy; }
  void SetSyncedFrom(HostClock* clock) { synced_from_.store(clock, std::memory_order_release); }
  HostClock* GetSyncedFrom() const { return synced_from_.load(std::memory_order_acquire); }
  bool IsProvidingHWTSForSource() const { return false; }
  bool IsUsingPPSOffsetStrategy() const { return false; }
  bool IsQuorvaneHardware() const { return false; }

  bool ShouldSync() const { return should_sync_; }
  bool OffsetValid() const;
  bool LastOffsetFiltered() const;
  // The record of the last slew (what the per-second algorithm event publishes).
  logging::AlgoLogEntry LastAlgoLogEntry() const;
  // The frequency holdover would set now: the mean of the written slots of the ring (0 when
  // none was written).
  std::int64_t HoldoverFrequency() const;
  std::string_view AlgoName() const { return algo_name_; }
  servo::algos::Algorithm& Algo() { return *algo_; }
  bool PauseDidntStepMessages() const;
  // The clock's Kalman filter over its offsets. Nothing in the agent feeds it; it is made afresh
  // after every successful step. Call only where the clock's operations are serialised.
  servo::filters::KalmanFilter& GetKalmanFilter() { return kalman_filter_; }

 private:
  void AddCurrentPHCOffsetLocked();
  void SlewClockLocked(std::optional<logging::AlgoLogEntry>& manual_record);
  void LogWouldHaveSteppedMessage(std::chrono::nanoseconds step_limit);
  std::int64_t HoldoverFrequencyLocked() const;
  std::chrono::nanoseconds ParseBackoff();
  // After a successful step: the states and samples describe a clock that no longer exists.
  void ForgetPreStepStateLocked();
  servo::algos::AlgoChoice MakeAlgo();

  const config::Config& config() const;

  adjusttime::PHCDevice device_;
  const std::string name_;
  adjusttime::ClockBackend& backend_;
  const bool should_sync_;
  HostClockOwner* owner_;
  HostClockOptions options_;
  Clock& timer_clock_;

  mutable std::mutex write_mu_;  // serialises writes to this clock and the algorithm's calls
  ClockRawData raw_;
  ClockEMAData ema_;
  servo::filters::NoneGaussianFilter offset_filter_;
  servo::algos::BestFitFiltered holdover_offsets_{kHoldoverRingSize};
  logging::Logger logger_;
  servo::filters::KalmanFilter kalman_filter_;
  servo::algos::AlgoChoice algo_choice_;
  servo::algos::Algorithm* algo_;
  std::string_view algo_name_;
  InterferenceMonitor monitor_;
  PhcFunctionLock phc_lock_;
  std::once_flag single_pps_latch_once_;
  bool single_pps_latch_ = false;
  PpsHoldOff pps_hold_;

  // Internals.
  bool last_offset_filtered_ = false;
  bool offset_valid_ = false;
  bool awaiting_tai_offset_logged_ = false;
  // Mono deadline (ns since the clock's epoch) until which refused steps are not announced.
  std::atomic<std::int64_t> pause_didnt_step_until_{INT64_MIN};
  std::atomic<HostClock*> synced_from_{nullptr};
  std::atomic<bool> is_master_{false};
  logging::AlgoLogEntry scratch_entry_;
  logging::AlgoLogEntry last_algologging_entry_;
  bool phc_ng_filter_enabled_ = false;
  int offset_strategy_ = ClockOffsetStrategyNotSet;
  std::atomic<std::int64_t> static_offset_ns_{0};
};

}  // namespace quorvane::hostclocks
