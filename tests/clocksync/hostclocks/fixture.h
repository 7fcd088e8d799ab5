// Shared pieces of the host-clock tests: a private configuration, a simulated clock in virtual
// time, captured log lines and drained events, and a scripted steering algorithm.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "clocksync/hostclocks/controller.h"
#include "clocksync/hostclocks/host_clock.h"
#include "common/json_writer.h"
#include "config/config.h"
#include "logging/zell_logger.h"
#include "support/log_events.h"
#include "support/sim_clock.h"
#include "zell/logp.h"

namespace quorvane::hostclocks::testing {

// Answers with scripted (action, frequency) pairs; the last one repeats.
class ScriptedAlgo final : public servo::algos::Algorithm {
 public:
  struct Answer {
    int action;
    std::int64_t frequency;
  };
  std::deque<Answer> script{{servo::algos::SERVO_LOCKED, 0}};
  int resets = 0;
  std::vector<double> clock_freqs;
  std::vector<double> offsets;

  int CalculateFrequency(double offset_ns, servo::algos::LocalTime,
                         logging::AlgoLogEntry& entry) override {
    offsets.push_back(offset_ns);
    Answer a = script.front();
    if (script.size() > 1) script.pop_front();
    servo::algos::ClearAlgoLogEntry(entry);
    entry.Frequency = a.frequency;
    entry.WindowsFreqDelta = a.frequency;
    return a.action;
  }
  void ResetServo() override { ++resets; }
  void SetTSType(int) override {}
  void UpdateClockFreq(double ppb) override { clock_freqs.push_back(ppb); }
  void UpdatePPS(int8_t) override {}
};

// Step decisions from real limits, the clock as its own master.
class FakeOwner final : public HostClockOwner {
 public:
  StepLimits limits;
  HostClock* master = nullptr;
  StepDecision DoesOffsetWarrantSteppingInsteadOfSlewing(std::int64_t offset) const override {
    return DecideStep(limits, offset, DefaultTAIOffset);
  }
  HostClock* MasterClockUnlocked() const override { return master; }
  const StepLimits& GetStepLimits() const override { return limits; }
};

class HostClockTest : public ::testing::Test {
 protected:
  HostClockTest() : config_(config::DefaultConfig()) { config_.clock_sync.adjust_clock = true; }

  void SetUp() override {
    Drain();
    zell::StartLogCapture();
  }
  void TearDown() override { (void)zell::TakeCapturedLogs(); }

  test_support::SimulatedClock& Sim(test_support::SimClockOptions o = {}) {
    if (!sim_) sim_ = std::make_unique<test_support::SimulatedClock>(truth_, o);
    return *sim_;
  }

  // A system clock with a scripted algorithm, master of itself.
  HostClock& Clock(bool should_sync = true) {
    algo_ = std::make_shared<ScriptedAlgo>();
    HostClockOptions o;
    o.config = &config_;
    o.timer_clock = &truth_;
    o.fatal = [](const std::string& t) { throw std::runtime_error(t); };
    o.algo = algo_;
    clock_ = std::make_unique<HostClock>(adjusttime::SystemClockDevice(), Sim(), should_sync,
                                         &owner_, o);
    clock_->SetMaster(true);
    owner_.master = clock_.get();
    return *clock_;
  }

  std::unique_ptr<HostClockController> Controller() {
    ControllerOptions o;
    o.config = &config_;
    o.backend = &Sim();
    o.timer_clock = &truth_;
    o.fatal = [](const std::string& t) { throw std::runtime_error(t); };
    return std::make_unique<HostClockController>(o);
  }

  // Messages of the captured log lines (the text after the last tab).
  std::vector<std::string> Logs() { return test_support::TakeCapturedMessages(); }

  static void Drain() {
    while (logging::GetZellLogger().TryGet()) {
    }
  }
  // The field trees of the queued events as JSON texts.
  static std::vector<std::string> Events() {
    std::vector<std::string> out;
    while (auto e = logging::GetZellLogger().TryGet()) {
      auto j = ToJSON(e->fields);
      out.push_back(j.ok() ? *j : "");
    }
    return out;
  }
  static std::vector<std::string> EventsWith(const std::string& needle) {
    std::vector<std::string> out;
    for (auto& e : Events()) {
      if (e.find(needle) != std::string::npos) out.push_back(e);
    }
    return out;
  }

  void Measure(std::int64_t offset) { clock_->SetMeasurement(offset, Sim().GetPreciseTime()); }

  config::Config config_;
  ManualClock truth_;
  std::unique_ptr<test_support::SimulatedClock> sim_;
  FakeOwner owner_;
  std::shared_ptr<ScriptedAlgo> algo_;
  std::unique_ptr<HostClock> clock_;
};

}  // namespace quorvane::hostclocks::testing
