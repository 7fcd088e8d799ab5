/*
 * Keeps the steering state of one clock and the back-off that ends an interference period.
 * HostClock reads the state before it writes and commits the rates it reads back.
 * TriggerInterference switches to IN_INTERFERENCE and starts a timer thread, which returns the
 * state to IN_ACTIVE once the back-off has passed. mu_ guards the state and the thread handle, so
 * a timer must be joined without holding it.
 */
#include "clocksync/hostclocks/interference_monitor.h"

#include <array>

#include "logging/clock_events.h"

namespace quorvane::hostclocks {

// The state value is the array index, so the names must stay in the order of the constants. Values
// outside 0 to 4 give an empty string.
std::string_view StateName(std::int8_t state) {
  static constexpr std::array<std::string_view, 5> kNames = {
      "IN_ACTIVE", "IN_PASSIVE", "IN_INTERFERENCE", "IN_MANUAL", "IN_DEVICE_GONE"};
  if (state < 0 || state >= static_cast<std::int8_t>(kNames.size())) return "";
  return kNames[state];
}

// logger_ reads clock_uri and clock_uri_ moves it away, so logger_ has to be declared first.
InterferenceMonitor::InterferenceMonitor(bool may_steer, std::chrono::nanoseconds backoff,
                                         std::string clock_uri, Clock& timer_clock)
    : backoff_(backoff),
      state_(may_steer ? IN_ACTIVE : IN_PASSIVE),
      logger_("Interference/Monitor/" + clock_uri),
      clock_uri_(std::move(clock_uri)),
      timer_clock_(timer_clock) {}

// The handle is moved out under the lock but joined after its release, when timer goes out of
// scope: RunTimer may be waiting for mu_ in SetState.
InterferenceMonitor::~InterferenceMonitor() {
  stop_.Stop();
  std::jthread timer;
  {
    std::lock_guard lk(mu_);
    timer = std::move(timer_);
  }
}

std::int8_t InterferenceMonitor::GetState() const {
  std::lock_guard lk(mu_);
  return state_;
}

void InterferenceMonitor::SetState(std::int8_t state) {
  std::lock_guard lk(mu_);
  state_ = state;
}

bool InterferenceMonitor::IsFrequencyUnchanged(std::int64_t read_back) {
  last_attempted_.store(read_back, std::memory_order_relaxed);
  return true;
}

void InterferenceMonitor::CommitFrequency(std::int64_t frequency) {
  last_frequency_.store(frequency, std::memory_order_relaxed);
  first_run_.store(false, std::memory_order_relaxed);
}

void InterferenceMonitor::TriggerInterference() {
  std::jthread previous;
  {
    std::lock_guard lk(mu_);
    state_ = IN_INTERFERENCE;
    // A newer trigger restarts the back-off; the old wait ends through its own stop token.
    previous = std::move(timer_);
  }
  previous.request_stop();
  LogInterferenceStateChange(fmt::format(
      "Clock with ID {} is being interfered with. Frequency read {}. We were expecting {}. "
      "Setting interference state to: {}",
      clock_uri_, LastAttempted(), LastFrequency(), StateName(IN_INTERFERENCE)));
  if (previous.joinable()) previous.join();
  std::lock_guard lk(mu_);
  // Once the destructor has signalled the stop, no new thread may start that would use this
  // object.
  if (stop_.stopped()) return;
  timer_ = std::jthread([this](std::stop_token st) { RunTimer(st); });
}

void InterferenceMonitor::RunTimer(std::stop_token stop) {
  // Both the monitor's own stop and a newer trigger end the wait.
  StopSignal local;
  std::stop_callback own(stop, [&] { local.Stop(); });
  std::stop_callback all(stop_.token(), [&] { local.Stop(); });
  // A wait cut short leaves the state untouched, so a replaced timer does not end the newer
  // back-off early.
  if (!timer_clock_.WaitUntil(timer_clock_.Now() + backoff_, local)) return;
  first_run_.store(true, std::memory_order_relaxed);
  // Logged before the state changes, so whoever sees IN_ACTIVE also finds the line.
  LogInterferenceStateChange("Resetting interference state for clock with ID \"" + clock_uri_ +
                             "\" to: " + std::string(StateName(IN_ACTIVE)));
  SetState(IN_ACTIVE);
}

void InterferenceMonitor::LogInterferenceStateChange(const std::string& text) {
  logger_.Error(text);
  logging::AnnotationLogEntry{text, "interference"}.Log();
}

}  // namespace quorvane::hostclocks
