#include "clocksync/servo/controller/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"

namespace quorvane::servo {
namespace {

using namespace std::chrono_literals;
using testing::ServoTest;

using ConstructionTest = ServoTest;

TEST_F(ConstructionTest, FatalSettingsEndTheStart) {
  struct Case {
    const char* rtc;
    const char* timeout;
    const char* fatal;  // nullptr: accepted
  } cases[] = {
      {"30s", "2m", "RTC clock sync interval must be at least 1 minute"},
      {"0s", "2m", "RTC clock sync interval must be at least 1 minute"},
      {"abc", "2m", "RTC clock sync interval must be at least 1 minute"},
      {"1m", "2m", nullptr},
      {"1m", "soon", "Could not parse step-and-exit timeout value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtc + std::string(" ") + c.timeout);
    config_.clock_sync.advanced.synchronise_rtc.enable = false;  // checked even when off
    config_.clock_sync.advanced.synchronise_rtc.clock_interval = c.rtc;
    config_.clock_sync.advanced.stepandexit_timeout = c.timeout;
    if (c.fatal == nullptr) {
      EXPECT_NO_THROW(Make());
      continue;
    }
    try {
      Make();
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.fatal));
    }
  }
}

TEST_F(ConstructionTest, RegistersCommandsAndSwitchesHardwareTimestampsOffWithoutAdjustment) {
  config_.clock_sync.adjust_clock = false;
  Controller& c = Make();
  EXPECT_TRUE(c.Ready());
  EXPECT_FALSE(config_.clock_sync.advanced.linux_specific.hardware_timestamping);
  std::vector<std::string> words;
  for (const auto& cmd : registry_.Commands()) words.push_back(registry::JoinWords(cmd->Hierarchy));
  EXPECT_THAT(words,
              ::testing::ElementsAre("show clocks offset", "show tai offset", "show servo sources",
                                     "show servo pid", "show clock class",
                                     "set phc device frequency", "set servo pid coefficient"));
}

using StepCheckTest = ServoTest;

// The unfiltered median beyond the "500ms" boundary must hold for more than 10 consecutive
// seconds; a second within it starts the count again; a step pauses stepping for 5 s.
TEST_F(StepCheckTest, StepsAfterElevenConsecutiveSecondsBeyondTheBoundary) {
  Controller& c = Make();
  Feed("a", 1'000'000'000);
  for (int i = 0; i < 10; ++i) c.CheckIfWeShouldStep();
  EXPECT_EQ(c.ControlCounter(), 10);
  Feed("a", 1'000);  // within the boundary for one second
  c.CheckIfWeShouldStep();
  EXPECT_EQ(c.ControlCounter(), 0);
  Feed("a", 1'000'000'000);
  for (int i = 0; i < 10; ++i) c.CheckIfWeShouldStep();
  EXPECT_EQ(Sim().StepCount(), 0u);

  // The 11th second's step fails: nothing is paused and the next second retries.
  Sim().FailAllWrites();
  c.CheckIfWeShouldStep();
  EXPECT_EQ(Sim().StepCount(), 0u);
  EXPECT_FALSE(c.SteppingPaused());
  EXPECT_GT(c.ControlCounter(), CYCLES_BEFORE_STEP);
  Sim().ClearFailures();
  c.CheckIfWeShouldStep();
  EXPECT_EQ(Sim().StepCount(), 1u);
  EXPECT_TRUE(c.SteppingPaused());

  for (int i = 0; i < 20; ++i) c.CheckIfWeShouldStep();  // paused: the store still says 1 s
  EXPECT_EQ(Sim().StepCount(), 1u);
  timers_.AdvanceAndRun(PAUSE_FURTHER_STEPS_AFTER_STEP);
  EXPECT_FALSE(c.SteppingPaused());
  EXPECT_EQ(c.ControlCounter(), 0);
  for (int i = 0; i < 10; ++i) c.CheckIfWeShouldStep();
  EXPECT_EQ(Sim().StepCount(), 1u);
}

TEST_F(StepCheckTest, NoSourcesKeepsTheCount) {
  Controller& c = Make();
  c.CheckIfWeShouldStep();
  EXPECT_EQ(c.ControlCounter(), 0);
  EXPECT_EQ(Sim().StepCount(), 0u);
}

using WakeupTest = ServoTest;

TEST_F(WakeupTest, TickerFillsOnlyTheGapsBetweenArrivals) {
  Controller& c = Make();
  EXPECT_TRUE(c.DoWeRun(offsets::OFFSETSTORE));
  EXPECT_TRUE(c.DoWeRun(offsets::TICKER));  // no time has passed: E = 0 runs
  truth_.Advance(500ms);
  EXPECT_FALSE(c.DoWeRun(offsets::TICKER));
  EXPECT_TRUE(c.DoWeRun(offsets::OFFSETSTORE));  // arrivals always run
  truth_.Advance(999ms);
  EXPECT_FALSE(c.DoWeRun(offsets::TICKER));
  truth_.Advance(1ms);  // 1 s after the last run: beyond 0.9995 s
  EXPECT_TRUE(c.DoWeRun(offsets::TICKER));
}

TEST_F(WakeupTest, RunSendsNoTickThatTheLoopWouldIgnore) {
  // The ticker asks before it sends; the answer must be DoWeRun's at the same moment.
  for (bool arrival_driven : {true, false}) {
    config_.clock_sync.advanced.steering.servo_offset_arrival_driven = arrival_driven;
    Controller& c = Make();
    EXPECT_FALSE(c.TickWouldBeIgnored(truth_.Now())) << "no run yet";
    EXPECT_TRUE(c.DoWeRun(offsets::OFFSETSTORE));
    for (std::chrono::milliseconds step : {0ms, 400ms, 599ms, 1ms, 1ms, 200ms, 3000ms}) {
      truth_.Advance(step);
      const bool ignored = c.TickWouldBeIgnored(truth_.Now());
      EXPECT_EQ(ignored, arrival_driven && !c.DoWeRun(offsets::TICKER))
          << "arrival-driven " << arrival_driven << ", step " << step.count() << " ms";
      if (!ignored) {
        EXPECT_TRUE(c.DoWeRun(offsets::OFFSETSTORE));  // the next gap starts here
      }
    }
  }
}

// Counts the frequency writes of the periodic task on the simulated clock.
std::size_t FrequencyWrites(test_support::SimulatedClock& sim) {
  std::size_t n = 0;
  for (const auto& w : sim.Writes()) n += w.kind == test_support::SimWrite::Kind::kFrequency;
  return n;
}

TEST_F(WakeupTest, WithoutArrivalDrivenSteeringOnlyTicksRun) {
  config_.clock_sync.advanced.steering.servo_offset_arrival_driven = false;
  Controller& c = Make();
  Sim().ClearWrites();
  Feed("a", 10'000);
  EXPECT_EQ(c.Notices().size(), 1u);
  c.DrainNotices();  // the store's notice is taken and ignored
  EXPECT_EQ(FrequencyWrites(Sim()), 0u);
  c.HandleNotice(offsets::TICKER);
  EXPECT_EQ(FrequencyWrites(Sim()), 1u);
  Feed("a", 10'000);
  c.DrainNotices();
  EXPECT_EQ(FrequencyWrites(Sim()), 1u);
  c.HandleNotice(offsets::TICKER);  // at once: ticks run without the gap rule
  EXPECT_EQ(FrequencyWrites(Sim()), 2u);
}

TEST_F(WakeupTest, ServoIntervalFollowsTheShortestNonPositiveInterval) {
  struct Case {
    std::int8_t a, b, want;
  } cases[] = {{2, -1, -1}, {0, 3, 0}, {-3, -3, -3}};
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << int(k.a) << "," << int(k.b));
    Controller& c = Make();
    Feed("a", 1'000, k.a);
    Feed("b", 1'200, k.b);
    c.DrainNotices();
    EXPECT_EQ(c.ServoInterval(), k.want);
  }
}

TEST_F(WakeupTest, AdjustClockDelayHoldsTheServoBack) {
  const std::pair<const char*, const char*> cases[] = {
      {"2m", "delay adjust clock set to 2m0s"},
      {"abc", "unable to parse delay adjust clock: "},
  };
  for (const auto& [delay, line] : cases) {
    SCOPED_TRACE(delay);
    config_.clock_sync.adjust_clock_delay = delay;
    config_.clock_sync.advanced.synchronise_rtc.enable = false;
    Controller& c = Make();
    Sim().ClearWrites();
    testing::RunThread run(c, truth_);
    int seen = 0;
    for (int i = 0; i < 10000 && seen == 0; ++i) {
      seen = CountLogs(line);
      if (seen == 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(seen, 1);
    Feed("a", 10'000);
    // Delayed: the notice waits in the queue; without a delay the servo takes and runs it (wait
    // for that generously: sanitizer builds on a loaded machine are slow).
    const bool delayed = std::string(delay) == "2m";
    for (int i = 0; i < 500 && !delayed && FrequencyWrites(Sim()) == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    if (delayed) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(FrequencyWrites(Sim()), delayed ? 0u : 1u);
  }
}

using StepAndExitTest = ServoTest;

// Completion needs a real step; slews alone never complete it.
TEST_F(StepAndExitTest, CompletesOnlyAfterASuccessfulStep) {
  config_.clock_sync.advanced.stepandexit_enable = true;
  Controller& c = Make();
  Sim().FailAllWrites();
  for (int i = 0; i < 15; ++i) {
    Feed("a", 2'000'000);
    c.DrainNotices();
    c.CheckIfWeShouldStep();
  }
  EXPECT_EQ(Sim().StepCount(), 0u);
  truth_.Advance(10s);
  EXPECT_FALSE(ExitCode().has_value());
  EXPECT_EQ(CountLogs("Step-And-Exit operation completed"), 0);

  Sim().ClearFailures();
  c.CheckIfWeShouldStep();  // in this mode the step needs no boundary
  ASSERT_EQ(Sim().StepCount(), 1u);
  // The completion task waits out two pauses on the manual clock. It may not be waiting yet when
  // the test advances, so keep advancing until each stage shows.
  bool completed = false;
  for (int i = 0; i < 10000 && !completed; ++i) {
    truth_.Advance(kStepAndExitFirstPause);
    std::this_thread::sleep_for(1ms);
    completed = CountLogs("Step-And-Exit operation completed") > 0;
  }
  EXPECT_TRUE(completed);
  for (int i = 0; i < 10000 && !ExitCode(); ++i) {
    truth_.Advance(kStepAndExitSecondPause);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ExitCode(), 0);
}

TEST_F(StepAndExitTest, TimesOutWithoutASource) {
  config_.clock_sync.advanced.stepandexit_enable = true;
  config_.clock_sync.advanced.synchronise_rtc.enable = false;
  Controller& c = Make();
  testing::RunThread run(c, truth_);
  // On the manual clock wait: the TAI bootstrap, Run (its ticker and the once-a-second jobs)
  // and the timeout.
  truth_.AwaitWaiters(3);
  truth_.Advance(2min);
  for (int i = 0; i < 10000 && !Died(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(Died(), "Step-and-Exit operation timed out");
}

class RealRunTest : public ServoTest {};

TEST_F(RealRunTest, ArrivalsDriveTheServoAndStopIsClean) {
  config_.clock_sync.advanced.synchronise_rtc.enable = false;
  Controller& c = [&]() -> Controller& {
    hostclocks::ControllerOptions h;
    h.config = &config_;
    h.backend = &Sim();
    h.fatal = [](const std::string& t) { throw std::runtime_error(t); };
    host_ = std::make_unique<hostclocks::HostClockController>(h);
    ControllerOptions o;
    o.config = &config_;
    o.mutable_config = &config_;
    o.host = host_.get();
    o.backend = &Sim();
    o.timers = &timers_;
    o.registry = &registry_;
    controller_ = std::make_unique<Controller>(o);
    return *controller_;
  }();
  Sim().ClearWrites();
  StopSignal done;
  std::jthread run([&] { c.Run(done); });
  // 8 Hz arrivals for one second through the store's own loop.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    offsets::SingleObservation o;
    o.Source = "a";
    o.Offset = 1000ns;
    o.Role = offsets::PRIMARY_SOURCE;
    o.Protocol = 2;
    o.Interval = -3;
    o.LocalTS = Sim().GetPreciseTime();
    c.Store().RegisterObservation(std::move(o));
    std::this_thread::sleep_until(start + (i + 1) * 125ms);
  }
  const std::size_t runs = FrequencyWrites(Sim());
  EXPECT_GE(runs, 6u);
  EXPECT_LE(runs, 12u);
  EXPECT_EQ(c.ServoInterval(), -3);

  const auto stop_at = std::chrono::steady_clock::now();
  done.Stop();
  run.join();
  const auto took = std::chrono::steady_clock::now() - stop_at;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(CountLogs("Servo exiting"), 1);
}

}  // namespace
}  // namespace quorvane::servo

namespace quorvane::servo {
namespace {

// The controller's own Run on a manual clock, with the timer service on a thread of the same
// clock: Run's ticker, the once-a-second jobs, source expiry and the step pause all move in
// virtual time, and the stop ends Run after the exit pause on that clock.
class ManualRunTest : public testing::ServoTest {
 protected:
  ManualRunTest() {
    config_.clock_sync.advanced.synchronise_rtc.enable = false;
    timer_service_ = &thread_timers_;
  }
  void TearDown() override {
    run_.reset();
    thread_timers_.Stop();  // before the controller goes, so no expiry runs into it
    ServoTest::TearDown();
  }

  Controller& Start() {
    Controller& c = Make();
    run_ = std::make_unique<testing::RunThread>(c, truth_);
    // The TAI bootstrap and Run wait: the grids of Run's ticker and of the jobs start now.
    truth_.AwaitWaiters(2);
    return c;
  }

  // Puts a measurement through the store's own loop (the controller runs it).
  std::string Put(std::int64_t offset_ns) {
    offsets::SingleObservation o;
    o.Source = "a";
    o.Offset = std::chrono::nanoseconds(offset_ns);
    o.Role = offsets::PRIMARY_SOURCE;
    o.Protocol = 2;
    o.LocalTS = Sim().GetPreciseTime();
    std::string key = offsets::MakeTimeSourceKey(o);
    controller_->Store().RegisterObservation(std::move(o));
    return key;
  }

  // What the loops do once the clock moved happens on their threads: wait for it (bounded).
  template <typename F>
  static bool Eventually(F f) {
    for (int i = 0; i < 10000 && !f(); ++i) std::this_thread::sleep_for(1ms);
    return f();
  }
  // Whether the store's loop has filed the measurement with this offset.
  bool Filed(std::int64_t offset) {
    for (const auto& e : controller_->Store().LastLogEntries()) {
      if (e.Offset == offset) return true;
    }
    return false;
  }
  bool Logged(const std::string& text) {
    for (auto& l : Logs()) seen_.push_back(l);
    for (auto& l : seen_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  offsets::ThreadTimerService thread_timers_{truth_};
  std::unique_ptr<testing::RunThread> run_;
  std::vector<std::string> seen_;
};

std::size_t Writes(test_support::SimulatedClock& sim, test_support::SimWrite::Kind kind) {
  std::size_t n = 0;
  for (const auto& w : sim.Writes()) n += w.kind == kind;
  return n;
}

TEST_F(ManualRunTest, TicksAndExpiryInVirtualTimeAndStopAfterTheExitPause) {
  // Only ticks run the periodic task: one slew per virtual second with a fresh sample.
  config_.clock_sync.advanced.steering.servo_offset_arrival_driven = false;
  Controller& c = Start();
  Sim().ClearWrites();
  auto freq = [&] { return Writes(Sim(), test_support::SimWrite::Kind::kFrequency); };
  std::string key;
  for (std::size_t tick = 1; tick <= 5; ++tick) {
    truth_.Advance(500ms);
    const std::int64_t offset = 10'000 + static_cast<std::int64_t>(tick);
    key = Put(offset);
    EXPECT_TRUE(Eventually([&] { return Filed(offset); })) << tick;
    EXPECT_EQ(freq(), tick - 1);  // the arrival's notice is ignored in this mode
    truth_.Advance(500ms);        // the tick
    EXPECT_TRUE(Eventually([&] { return freq() == tick; })) << "tick " << tick << ": " << freq();
  }
  // Last filed at 4.5 s, the source lives 15 s of the clock: the expiry runs on the timer thread.
  truth_.Advance(14s);
  EXPECT_FALSE(Logged("Primary time source expired: " + key));
  truth_.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return Logged("Primary time source expired: " + key); }));
  EXPECT_TRUE(Eventually([&] { return Logged("Entering Holdover"); }));

  run_->done().Stop();
  ASSERT_TRUE(Eventually([&] { return Logged("Servo exiting"); }));
  // The loops end; Run waits out its pause on the manual clock, which stands still here.
  EXPECT_TRUE(Eventually([&] { return truth_.waiters() == 1; }));
  EXPECT_FALSE(run_->returned());
  run_->Stop();  // moves the clock on until Run returns
  EXPECT_TRUE(run_->returned());
  // Ticks without a fresh sample slew nothing: five slews and the holdover frequency.
  EXPECT_EQ(freq(), 6u);
  EXPECT_EQ(c.ControlCounter(), 0);
}

TEST_F(ManualRunTest, StepCheckEverySecondAndThePauseOnTheTimerThread) {
  Controller& c = Start();
  Sim().ClearWrites();
  auto steps = [&] { return Writes(Sim(), test_support::SimWrite::Kind::kStep); };
  truth_.Advance(500ms);
  const std::string key = Put(1'000'000'000);  // beyond the "500ms" boundary
  ASSERT_TRUE(Eventually([&] { return c.Store().HasSource(key); }));
  truth_.Advance(500ms);
  for (int second = 1; second <= 10; ++second) {
    EXPECT_TRUE(Eventually([&] { return c.ControlCounter() == second; })) << second;
    Put(1'000'000'000);  // keeps the source alive
    truth_.Advance(1s);
  }
  // The 11th consecutive second steps once and pauses stepping for 5 s of the clock.
  EXPECT_TRUE(Eventually([&] { return c.SteppingPaused(); }));
  EXPECT_EQ(steps(), 1u);
  for (int second = 0; second < 4; ++second) {
    Put(1'000'000'000);
    truth_.Advance(1s);
    thread_timers_.AwaitIdle();
    EXPECT_TRUE(c.SteppingPaused());
  }
  truth_.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return !c.SteppingPaused(); }));
  // Counting from 0 again: the checks of the 15th and 16th second may both run after the pause
  // ended, as nothing waits for the 15th before the clock moves on.
  EXPECT_LE(c.ControlCounter(), 2);
  EXPECT_EQ(steps(), 1u);
}

}  // namespace
}  // namespace quorvane::servo
