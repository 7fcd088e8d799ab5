// The servo controller: owns the offset store and the clock quality, holds the host-clock
// controller, and runs the servo. The periodic task (selection, then a slew of the master host
// clock) is woken by the ticker or by each accepted measurement; beside it run, once a second,
// the master election, the logging of the host clocks, the step check and the slave-clock job.
//
// Threads (all joined before Run returns): the store's processing loop, the step-and-exit
// timeout, the real-time-clock loop, the wake-up loop (the only runner of the periodic task), the
// status copy loop, and Run itself, which serves its ticker and the once-a-second jobs (election,
// logging, step check, and the slave clocks once the wake-up loop has started them) from one
// wait. The step-and-exit completion runs on a task of its own. Each blocks on its queue, its
// next deadline on the controller's clock, or the stop signal: none wakes without work.
//
// Lock order: mu_ (the controller lock), then the store's lock, then the host-clock
// controller's lock. Timer callbacks never take mu_; the servo interval, its changed flag, the
// step pause and the step counter are atomics for that reason.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clocksync/hostclocks/controller.h"
#include "clocksync/servo/offsets/observation.h"
#include "clocksync/servo/offsets/offsets.h"
#include "clocksync/servo/offsets/selection.h"
#include "clocksync/servo/offsets/timers.h"
#include "clocksync/servo/quality/clock_quality.h"
#include "common/clock.h"
#include "common/stop_signal.h"
#include "config/config.h"
#include "interactive/registry/registry.h"
#include "logging/logger.h"

namespace quorvane::servo {

inline constexpr int CYCLES_BEFORE_STEP = 10;
inline constexpr std::chrono::seconds PAUSE_FURTHER_STEPS_AFTER_STEP{5};
inline constexpr std::chrono::seconds oscillatorReferenceMaxAge{5};
inline constexpr std::chrono::milliseconds kServoExitPause{500};
inline constexpr std::chrono::seconds kStepAndExitFirstPause{3};
inline constexpr std::chrono::seconds kStepAndExitSecondPause{2};

struct ControllerOptions {
  const config::Config* config = nullptr;           // nullptr: config::GetAppConfig()
  config::Config* mutable_config = nullptr;         // where hardware timestamping is switched off
  hostclocks::HostClockController* host = nullptr;  // nullptr: GetHostClockController()
  adjusttime::ClockBackend* backend = nullptr;      // nullptr: adjusttime::GetBackend()
  Clock* clock = nullptr;                           // loops, tickers, pauses; nullptr: SystemClock
  offsets::TimerService* timers = nullptr;          // nullptr: offsets::ProcessTimerService()
  offsets::EventSink* events = nullptr;             // nullptr: offsets::DefaultEventSink()
  offsets::HostClockAccess* host_access = nullptr;  // store's view of the host clocks
  registry::Registry* registry = nullptr;           // nullptr: the process-wide registry
  // Ends the process on unusable configuration (default: Critical). Tests throw.
  std::function<void(const std::string&)> fatal;
  // Ends the process with a code after step-and-exit (default: flush logs, _exit).
  std::function<void(int)> exit;
  // Ends the process after the step-and-exit timeout (default: Critical with the text).
  std::function<void(const std::string&)> die;
};

struct StepAndExit {
  bool enabled = false;
  std::chrono::nanoseconds timeout{0};
  int counter = 0;
};

// The two durations the servo cannot start without, read from the configuration. The error is
// the text the controller ends the process with; `test config` reports the same.
struct ServoDurations {
  std::chrono::nanoseconds rtc_interval{0};
  std::chrono::nanoseconds step_and_exit_timeout{0};
};
Result<ServoDurations> ParseServoDurations(const config::Config& cfg);

class Controller {
 public:
  explicit Controller(ControllerOptions options = {});
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Starts the loops and ticks until `done` closes; returns 500 ms after "Servo exiting".
  void Run(const StopSignal& done);

  // The periodic task; run only by the wake-up loop (tests call it directly).
  void DoPeriodicTasks();
  // One second of each once-a-second job.
  void ElectMasterClock();
  void LogForAllClocks();
  void AdjustSlaveClocks();
  void CheckIfWeShouldStep();
  // Whether a notice from `sender` runs the periodic task now (updates the last run).
  bool DoWeRun(offsets::ServoNotice sender);
  // Whether DoWeRun would refuse a tick at `now`; Run sends no such tick.
  bool TickWouldBeIgnored(Clock::Mono now) const;
  // Handles one notice as the wake-up loop does.
  void HandleNotice(offsets::ServoNotice notice);
  // Handles every queued notice without waiting; returns how many (tests).
  int DrainNotices();

  adjusttime::Time GetUTCTimeFromMasterClock();
  void ResetAllServos();
  struct OscillatorReference {
    std::string group;
    bool present = false;
    bool disciplining = false;
  };
  // The oscillator reference as last reported, present only when its group is named and the
  // report is at most oscillatorReferenceMaxAge old; otherwise ("", false, false). Nothing on
  // this platform reports one, so it reads as absent.
  OscillatorReference getOscillatorReference() const;
  // Records a report of the oscillator reference (stamped with the controller's clock).
  void ReportOscillatorReference(std::string group, bool disciplining);

  offsets::Offsets& Store() { return *offsets_; }
  ClockQuality* GetClockQuality() { return clock_quality_.get(); }
  hostclocks::HostClockController& HostClocks() { return host_; }
  offsets::NoticeQueue& Notices() { return notices_; }
  std::mutex& Lock() { return mu_; }

  std::int8_t ServoInterval() const { return Unpack(servo_interval_.load()).first; }
  int ControlCounter() const { return control_counter_.load(); }
  bool SteppingPaused() const { return pause_started_.load() != pause_ended_.load(); }
  int SourcePoolInUse() const { return source_pool_in_use_.load(); }
  bool Ready() const { return servo_ready_.load(); }
  const StepAndExit& StepAndExitSettings() const { return step_and_exit_; }
  std::chrono::nanoseconds RTCInterval() const { return rtc_interval_; }

 private:
  static std::pair<std::int8_t, bool> Unpack(std::int32_t v) {
    return {static_cast<std::int8_t>(v & 0xff), (v & 0x100) != 0};
  }
  static std::int32_t Pack(std::int8_t interval, bool changed) {
    return (static_cast<std::int32_t>(static_cast<std::uint8_t>(interval))) | (changed ? 0x100 : 0);
  }
  const config::Config& config() const;
  bool StartPlatform();
  void Fatal(const std::string& text);
  void RunWakeupServoLoop(const StopSignal& done);
  void RunOnceASecondJobs();
  void RunRTCSetLoop(const StopSignal& done);
  void RunStepAndExitTimeout(const StopSignal& done);
  void DoTemperedClockStepProcedure(std::int64_t offset, std::chrono::nanoseconds limit);
  void StepAndExitInPeace();
  void SubmitNotice(offsets::ServoNotice notice);
  // Whether a tick at `now` falls within one interval of the last run (DoWeRun refuses it).
  bool TickWithinGap(Clock::Mono now) const;

  ControllerOptions options_;
  logging::Logger logger_;
  Clock& clock_;
  // The clock service starts before the host clocks exist: they read the device through it.
  bool precise_setter_ = false;
  hostclocks::HostClockController& host_;
  offsets::TimerService& timers_;
  offsets::NoticeQueue notices_{offsets::kNoticeQueueCapacity};
  std::unique_ptr<offsets::HostClockAccess> own_host_access_;
  std::unique_ptr<GNSSState> gnss_state_;
  std::unique_ptr<offsets::Offsets> offsets_;
  std::unique_ptr<ClockQuality> clock_quality_;
  Traceability traceability_;
  std::atomic<std::int32_t> source_pool_in_use_{0};
  offsets::SelectionContext selection_;

  mutable std::mutex oscillator_mu_;
  OscillatorReference oscillator_ref_;
  Clock::Mono oscillator_reported_{};

  std::mutex mu_;  // the controller lock
  StepAndExit step_and_exit_;
  std::chrono::nanoseconds rtc_interval_{0};
  // The pause after a step: paused while the last pause started has not ended. A pause is
  // numbered and published once its end is scheduled, so whoever sees it paused also finds its
  // end on the timers, and an end that came first leaves it ended.
  std::atomic<std::uint64_t> pause_started_{0};
  std::atomic<std::uint64_t> pause_ended_{0};
  std::atomic<int> control_counter_{0};
  std::atomic<std::int32_t> servo_interval_{0};  // interval in the low byte, changed flag 0x100
  int last_by_ = 0;
  // The last run of the periodic task, in ns of the monotonic clock; read by the ticker's thread.
  static constexpr std::int64_t kNeverRan = INT64_MIN;
  std::atomic<std::int64_t> last_run_ns_{kNeverRan};
  bool arrival_driven_ = true;
  bool master_slewed_since_logging_ = false;
  bool slaves_slewed_since_logging_ = false;
  std::atomic<bool> servo_ready_{false};
  std::atomic<bool> completing_{false};
  std::atomic<bool> slaves_running_{false};  // set by the wake-up loop after its delay
  std::mutex timer_ids_mu_;
  std::vector<offsets::TimerService::Id> timer_ids_;  // cancelled on destruction

  const StopSignal* done_ = nullptr;
  StopSignal completion_stop_;  // ends the completion task's pauses when the controller dies
  std::jthread completion_;
};

// The process-wide controller, created on first call (exactly once).
Controller& GetServoController();

}  // namespace quorvane::servo
