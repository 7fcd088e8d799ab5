// The steering state of one host clock: whether slews and steps may write to it. A clock starts
// active when clock adjustment is on and passive otherwise. Interference (someone else changed
// the clock's rate) moves it aside for a back-off period; on Linux the rate read back is always
// the rate we set, so nothing triggers it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/stop_signal.h"
#include "logging/logger.h"

namespace quorvane::hostclocks {

enum InterferenceState : std::int8_t {
  IN_ACTIVE = 0,
  IN_PASSIVE = 1,
  IN_INTERFERENCE = 2,
  IN_MANUAL = 3,
  IN_DEVICE_GONE = 4,
};

// "IN_ACTIVE" ... "IN_DEVICE_GONE"; "" for a value without a name.
std::string_view StateName(std::int8_t state);

class InterferenceMonitor {
 public:
  // `timer_clock` runs the back-off wait (tests pass a ManualClock).
  InterferenceMonitor(bool may_steer, std::chrono::nanoseconds backoff, std::string clock_uri,
                      Clock& timer_clock = SystemClock());
  ~InterferenceMonitor();
  InterferenceMonitor(const InterferenceMonitor&) = delete;
  InterferenceMonitor& operator=(const InterferenceMonitor&) = delete;

  std::int8_t GetState() const;
  void SetState(std::int8_t state);
  bool IsDeviceGone() const { return GetState() == IN_DEVICE_GONE; }

  // Remembers the rate read back before a slew. The kernel reports the rate we set, so a
  // difference is never taken for interference here.
  bool IsFrequencyUnchanged(std::int64_t read_back);
  void CommitFrequency(std::int64_t frequency);

  // Moves the clock to IN_INTERFERENCE, logs and announces it, and returns it to IN_ACTIVE after
  // the back-off.
  void TriggerInterference();

  bool FirstRun() const { return first_run_.load(std::memory_order_relaxed); }
  std::int64_t LastFrequency() const { return last_frequency_.load(std::memory_order_relaxed); }
  std::int64_t LastAttempted() const { return last_attempted_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds Backoff() const { return backoff_; }

 private:
  void LogInterferenceStateChange(const std::string& text);
  void RunTimer(std::stop_token stop);

  std::atomic<bool> first_run_{true};
  const std::chrono::nanoseconds backoff_;
  mutable std::mutex mu_;  // guards state_ and timer_
  std::int8_t state_;
  std::atomic<std::int64_t> last_frequency_{0};
  std::atomic<std::int64_t> last_attempted_{0};
  logging::Logger logger_;
  const std::string clock_uri_;
  Clock& timer_clock_;
  StopSignal stop_;
  std::jthread timer_;
};

}  // namespace quorvane::hostclocks
