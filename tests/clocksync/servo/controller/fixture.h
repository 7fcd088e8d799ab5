// A private servo controller over the simulated clock: manual time for the loops and timers, a
// private command registry, fatal ends and exits that the test records instead of ending.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clocksync/hostclocks/controller.h"
#include "clocksync/servo/controller/controller.h"
#include "clocksync/servo/offsets/timers.h"
#include "config/config.h"
#include "logging/zell_logger.h"
#include "support/log_events.h"
#include "support/sim_clock.h"
#include "zell/logp.h"

namespace quorvane::servo::testing {

// The controller's Run on a thread of its own over a manual clock. Stop ends it: it stops the
// signal and moves the clock through the exit pause, which waits on that clock.
class RunThread {
 public:
  RunThread(Controller& c, ManualClock& clock)
      : clock_(clock), thread_([this, &c] {
          c.Run(done_);
          returned_ = true;
        }) {}
  ~RunThread() { Stop(); }
  RunThread(const RunThread&) = delete;
  RunThread& operator=(const RunThread&) = delete;

  void Stop() {
    done_.Stop();
    for (int i = 0; i < 10000 && !returned_; ++i) {
      clock_.Advance(kServoExitPause);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (thread_.joinable()) thread_.join();
  }
  StopSignal& done() { return done_; }
  bool returned() const { return returned_; }

 private:
  ManualClock& clock_;
  StopSignal done_;
  std::atomic<bool> returned_{false};
  std::jthread thread_;
};

class ServoTest : public ::testing::Test {
 protected:
  ServoTest() : config_(config::DefaultConfig()) { config_.clock_sync.adjust_clock = true; }

  void SetUp() override {
    while (logging::GetZellLogger().TryGet()) {
    }
    zell::StartLogCapture();
  }
  void TearDown() override {
    controller_.reset();
    host_.reset();
    (void)zell::TakeCapturedLogs();
  }

  test_support::SimulatedClock& Sim() {
    if (!sim_) sim_ = std::make_unique<test_support::SimulatedClock>(truth_, sim_options_);
    return *sim_;
  }

  Controller& Make() {
    controller_.reset();
    hostclocks::ControllerOptions h;
    h.config = &config_;
    h.backend = &Sim();
    h.timer_clock = &truth_;
    h.fatal = [](const std::string& t) { throw std::runtime_error(t); };
    host_ = std::make_unique<hostclocks::HostClockController>(h);
    ControllerOptions o;
    o.config = &config_;
    o.mutable_config = &config_;
    o.host = host_.get();
    o.backend = &Sim();
    o.clock = &truth_;
    o.timers = timer_service_ ? timer_service_ : &timers_;
    o.registry = &registry_;
    o.fatal = [](const std::string& t) { throw std::runtime_error(t); };
    o.exit = [this](int code) {
      std::lock_guard lk(ends_mu_);
      exit_code_ = code;
    };
    o.die = [this](const std::string& t) {
      std::lock_guard lk(ends_mu_);
      died_ = t;
    };
    controller_ = std::make_unique<Controller>(o);
    return *controller_;
  }

  // Files one measurement of a primary NTP source and hands its notice to the servo.
  void Feed(const std::string& source, std::int64_t offset_ns, std::int8_t interval = 0,
            int role = offsets::PRIMARY_SOURCE) {
    offsets::SingleObservation o;
    o.Source = source;
    o.Offset = std::chrono::nanoseconds(offset_ns);
    o.Role = role;
    o.Protocol = sources::NTP;
    o.Interval = interval;
    o.LocalTS = Sim().GetPreciseTime();
    controller_->Store().RegisterObservation(std::move(o));
    controller_->Store().DrainOnce();
  }

  // Messages of the captured log lines (the text after the last tab).
  std::vector<std::string> Logs() { return test_support::TakeCapturedMessages(); }
  int CountLogs(const std::string& text) {
    int n = 0;
    for (auto& l : Logs()) n += l.find(text) != std::string::npos;
    return n;
  }

  config::Config config_;
  ManualClock truth_;
  test_support::SimClockOptions sim_options_;
  std::unique_ptr<test_support::SimulatedClock> sim_;
  offsets::ManualTimerService timers_;
  offsets::TimerService* timer_service_ = nullptr;  // replaces timers_ when set
  registry::Registry registry_;
  std::unique_ptr<hostclocks::HostClockController> host_;
  std::unique_ptr<Controller> controller_;
  std::optional<int> ExitCode() {
    std::lock_guard lk(ends_mu_);
    return exit_code_;
  }
  std::optional<std::string> Died() {
    std::lock_guard lk(ends_mu_);
    return died_;
  }

  std::mutex ends_mu_;
  std::optional<int> exit_code_;
  std::optional<std::string> died_;
};

}  // namespace quorvane::servo::testing
