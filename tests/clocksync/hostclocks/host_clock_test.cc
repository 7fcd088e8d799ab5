// The host clock on the simulated backend with a scripted algorithm: what a slew, a step and
// holdover write to the clock, and what they log and announce.
#include "clocksync/hostclocks/host_clock.h"

#include "clocksync/hostclocks/fixture.h"

namespace quorvane::hostclocks::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
namespace algos = servo::algos;
using Kind = test_support::SimWrite::Kind;

TEST_F(HostClockTest, LockedSlewSetsTheRateRecordsItAndFeedsTheReadBackBack) {
  HostClock& clock = Clock();
  algo_->script = {{algos::SERVO_UNLOCKED, 555}, {algos::SERVO_LOCKED, 1'234}};
  Measure(700);
  clock.SlewClock();  // unlocked: nothing written
  EXPECT_EQ(Sim().WriteAttemptCount(), 0u);
  Measure(800);
  clock.SlewClock();

  ASSERT_EQ(Sim().Writes().size(), 1u);
  EXPECT_EQ(Sim().Writes()[0].kind, Kind::kFrequency);
  EXPECT_EQ(Sim().Writes()[0].value, 1'234);
  EXPECT_EQ(algo_->offsets, (std::vector<double>{700, 800}));
  EXPECT_EQ(algo_->clock_freqs, (std::vector<double>{0, 1'234}));
  const auto entry = clock.LastAlgoLogEntry();
  EXPECT_EQ(entry.URI, "system");
  EXPECT_EQ(entry.Frequency, 1'234);
  EXPECT_EQ(entry.SteeringType, "NORMAL");
  EXPECT_EQ(clock.GetInterferenceMonitor().LastFrequency(), 1'234);
  // The master's offset time is consumed by the slew.
  EXPECT_EQ(clock.GetRawData().LocalTS, adjusttime::Time{});
  EXPECT_EQ(clock.HoldoverFrequency(), 1'234);
}

// A jump within the step boundary only sets the rate; beyond it the clock is stepped, the rate is
// set as returned and the algorithm starts over.
TEST_F(HostClockTest, JumpStepsOnlyBeyondTheBoundary) {
  HostClock& clock = Clock();
  algo_->script = {{algos::SERVO_JUMP, -5'000}};
  Measure(20'000'000);
  clock.SlewClock();
  EXPECT_EQ(Sim().StepCount(), 0u);
  EXPECT_EQ(algo_->resets, 0);
  EXPECT_EQ(Sim().GetClockFrequency(), -5'000);

  // The filter is fed here only to see it start over at the step.
  clock.GetKalmanFilter().AddValue(20'000'000, 0);
  Sim().ClearWrites();
  Measure(2'000'000'000);
  clock.SlewClock();
  ASSERT_EQ(Sim().StepCount(), 1u);
  EXPECT_EQ(clock.GetKalmanFilter().Updates(), 0u);
  EXPECT_EQ(Sim().Writes()[0].kind, Kind::kStep);
  EXPECT_EQ(Sim().Writes()[0].value, 2'000'000'000);
  EXPECT_EQ(algo_->resets, 1);
  EXPECT_EQ(Sim().GetClockFrequency(), -5'000);
  // A jump is not a locked rate: the holdover ring stays empty.
  EXPECT_EQ(clock.HoldoverFrequency(), 0);
}

TEST_F(HostClockTest, StepLimitIsInclusiveAndMinusOneNeverRefuses) {
  struct Case {
    std::int64_t offset;
    nanoseconds limit;
    bool stepped;
  } cases[] = {
      {1'000'000'000, seconds(1), true},
      {1'000'000'001, seconds(1), false},
      {-1'000'000'001, seconds(1), false},
      {-1'000'000'000, seconds(1), true},
      {900'000'000'000'000, UNLIMITED_STEP_LIMIT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    truth_.Advance(seconds(1000));  // past the announcement pause of the previous refusal
    HostClock& clock = Clock();
    const std::int64_t before = Sim().TrueOffsetNs();
    Measure(c.offset);
    EXPECT_EQ(clock.StepClock(c.limit), c.stepped);
    if (c.stepped) {
      EXPECT_NEAR(static_cast<double>(Sim().TrueOffsetNs()), before - c.offset, 2.0);
      EXPECT_FALSE(clock.OffsetValid());
    } else {
      EXPECT_EQ(Sim().TrueOffsetNs(), before);
    }
  }
}

TEST_F(HostClockTest, SuccessfulStepLogsResetsRateAndAnnounces) {
  HostClock& clock = Clock();
  Sim().SetFrequency(3'000).ok();
  Sim().ClearWrites();
  EXPECT_EQ(clock.GetKalmanFilter().id(), "system");
  clock.GetKalmanFilter().AddValue(-3'000'000'000, 0);  // nothing feeds it in the agent
  Measure(-3'000'000'000);
  ASSERT_TRUE(clock.StepClock(seconds(900)));
  EXPECT_EQ(clock.GetKalmanFilter().Updates(), 0u);  // made afresh
  EXPECT_EQ(clock.GetKalmanFilter().id(), "system");

  auto writes = Sim().Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].kind, Kind::kFrequency);  // nominal rate first
  EXPECT_EQ(writes[0].value, 0);
  EXPECT_EQ(writes[1].kind, Kind::kStep);
  EXPECT_EQ(algo_->resets, 1);
  auto logs = Logs();
  EXPECT_THAT(logs, Contains("Considering step of system clock...."));
  EXPECT_THAT(logs, Contains(HasSubstr("Stepping to: ")));
  EXPECT_THAT(logs, Contains("Stepping successful"));
  EXPECT_EQ(EventsWith("system clock stepped back 3 seconds.").size(), 1u);
}

// A write the kernel refuses is a failed step: no success line, no announcement, no reset of
// the algorithm or the Kalman filter.
TEST_F(HostClockTest, FailedStepIsReportedAsFailure) {
  HostClock& clock = Clock();
  Sim().FailAllWrites(EPERM);
  clock.GetKalmanFilter().AddValue(3'000'000'000, 0);
  Measure(3'000'000'000);
  EXPECT_FALSE(clock.StepClock(seconds(900)));
  EXPECT_EQ(Sim().StepCount(), 0u);
  EXPECT_EQ(algo_->resets, 0);
  EXPECT_EQ(clock.GetKalmanFilter().Updates(), 1u);
  EXPECT_THAT(Logs(), Not(Contains("Stepping successful")));
  EXPECT_TRUE(EventsWith("clock stepped").empty());
}

TEST_F(HostClockTest, RefusedStepsAreAnnouncedOncePerFifteenMinutes) {
  HostClock& clock = Clock();
  Measure(100'000'000'000);
  EXPECT_FALSE(clock.StepClock(seconds(37)));
  truth_.Advance(seconds(899));
  EXPECT_FALSE(clock.StepClock(seconds(37)));
  auto logs = Logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "Refusing to step system clock by 1m40s: exceeds the step limit of 37s"),
            1);
  EXPECT_EQ(EventsWith("Did not step the host's system clock").size(), 1u);

  truth_.Advance(seconds(1));
  EXPECT_FALSE(clock.StepClock(seconds(37)));
  EXPECT_EQ(EventsWith("Did not step the host's system clock").size(), 1u);
  EXPECT_EQ(Sim().WriteAttemptCount(), 0u);
}

// Clock adjustment off: the monitor is passive, nothing reaches the clock, and a step only says
// what it would have done.
TEST_F(HostClockTest, PassiveClockWritesNothing) {
  config_.clock_sync.adjust_clock = false;
  HostClock& clock = Clock();
  algo_->script = {{algos::SERVO_LOCKED, 4'000}};
  Measure(2'000'000'000);
  clock.SlewClock();
  EXPECT_FALSE(clock.StepClock(seconds(900)));
  EXPECT_FALSE(clock.StepClock(seconds(1)));
  clock.SetHoldoverFrequency();
  EXPECT_EQ(Sim().WriteAttemptCount(), 0u);
  EXPECT_TRUE(algo_->offsets.empty());
  EXPECT_EQ(clock.LastAlgoLogEntry().URI, "");
  auto logs = Logs();
  EXPECT_THAT(logs, Contains(HasSubstr("Time adjustments disabled, but would have stepped to: ")));
  EXPECT_THAT(logs, Contains("Time adjustments disabled and proposed time step is (in any event) "
                             "outside of the step limit set to 1s"));

  clock.LogRawAndEMAData(0, false);
  auto events = EventsWith("\"steering_status\":\"IN_PASSIVE\"");
  EXPECT_EQ(events.size(), 1u);
}

// A clock excluded from adjustment replaces its offset by its offset from the master (0) and
// writes nothing.
TEST_F(HostClockTest, UnsyncedClockOnlyMeasuresAgainstTheMaster) {
  HostClock& clock = Clock(/*should_sync=*/false);
  Measure(123'456);
  clock.SlewClock();
  EXPECT_EQ(clock.GetRawData().Accuracy, 0);
  EXPECT_TRUE(clock.OffsetValid());
  EXPECT_FALSE(clock.StepClock(UNLIMITED_STEP_LIMIT));
  EXPECT_EQ(Sim().WriteAttemptCount(), 0u);
}

TEST_F(HostClockTest, HoldoverSetsTheMeanOfTheWrittenSlots) {
  struct Case {
    std::vector<std::int64_t> locked;
    std::int64_t held;
  } cases[] = {
      {std::vector<std::int64_t>(10, 1'000), 1'000},
      {{}, 0},
      {{1, 2}, 1},  // 1.5 cut toward zero
      {{-1, -2}, -1},
  };
  for (const auto& c : cases) {
    HostClock& clock = Clock();
    algo_->script.clear();
    for (auto f : c.locked) algo_->script.push_back({algos::SERVO_LOCKED, f});
    if (algo_->script.empty()) algo_->script.push_back({algos::SERVO_UNLOCKED, 77});
    for (std::size_t i = 0; i < std::max<std::size_t>(c.locked.size(), 1); ++i) {
      truth_.Advance(seconds(1));
      Measure(0);
      clock.SlewClock();
    }
    Sim().ClearWrites();
    clock.SetHoldoverFrequency();
    ASSERT_EQ(Sim().Writes().size(), 1u);
    EXPECT_EQ(Sim().Writes()[0].value, c.held);
    EXPECT_EQ(algo_->clock_freqs.back(), static_cast<double>(c.held));
    EXPECT_EQ(clock.GetInterferenceMonitor().LastFrequency(), c.held);
  }
  EXPECT_THAT(Logs(), Contains("Entering Holdover"));
}

// The ring keeps the last 100 locked rates only.
TEST_F(HostClockTest, HoldoverRingForgetsOlderRates) {
  HostClock& clock = Clock();
  algo_->script.clear();
  for (int i = 0; i < 50; ++i) algo_->script.push_back({algos::SERVO_LOCKED, 100'000});
  for (int i = 0; i < 100; ++i) algo_->script.push_back({algos::SERVO_LOCKED, -200});
  for (int i = 0; i < 150; ++i) {
    truth_.Advance(seconds(1));
    Measure(0);
    clock.SlewClock();
  }
  EXPECT_EQ(clock.HoldoverFrequency(), -200);
}

TEST_F(HostClockTest, PerSecondEventsCarryTheReadBackAndWithAlgoLoggingTheAlgorithmsValue) {
  config_.clock_sync.advanced.steering.algo_logging = true;
  HostClock& clock = Clock();
  algo_->script = {{algos::SERVO_LOCKED, 2'500}};
  Sim().ClearWrites();
  Measure(-42);
  clock.SlewClock();
  Drain();
  clock.LogRawAndEMAData(17, true);
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[0], HasSubstr("\"accuracy\":-42"));
  EXPECT_THAT(events[0], HasSubstr("\"absaccuracy\":42"));
  EXPECT_THAT(events[0], HasSubstr("\"steering_status\":\"IN_ACTIVE\""));
  EXPECT_THAT(events[0], HasSubstr("\"traceability\":17"));
  EXPECT_THAT(events[1], HasSubstr("\"adjustment\":2500"));
}

// A manual override holds the rate: slews neither run the algorithm nor write, and with
// algorithm logging on they report the rate in force as MANUAL_OVERRIDE. Clearing it hands the
// clock back to the algorithm.
TEST_F(HostClockTest, ManualOverrideHoldsTheRateAndSlewsOnlyReportIt) {
  config_.clock_sync.advanced.steering.algo_logging = true;
  HostClock& clock = Clock();
  algo_->script = {{algos::SERVO_LOCKED, 9'999}};
  auto r = clock.SetManualOverride(2'500);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, 2'500);
  EXPECT_EQ(Sim().GetClockFrequency(), 2'500);
  EXPECT_EQ(clock.GetInterferenceMonitor().GetState(), IN_MANUAL);
  EXPECT_EQ(clock.GetInterferenceMonitor().LastFrequency(), 2'500);

  Sim().ClearWrites();
  Drain();
  Measure(10'000);
  clock.SlewClock();
  EXPECT_EQ(Sim().WriteAttemptCount(), 0u);
  EXPECT_TRUE(algo_->offsets.empty());
  EXPECT_EQ(clock.LastAlgoLogEntry().URI, "");  // the slew keeps no record
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0], HasSubstr("\"steeringtype\":\"MANUAL_OVERRIDE\""));
  EXPECT_THAT(events[0], HasSubstr("\"adjustment\":2500"));
  EXPECT_THAT(events[0], HasSubstr("\"uri\":\"system\""));
  EXPECT_FALSE(clock.StepClock(UNLIMITED_STEP_LIMIT));  // no step while held either
  EXPECT_EQ(Sim().WriteAttemptCount(), 0u);

  config_.clock_sync.advanced.steering.algo_logging = false;
  clock.SlewClock();
  EXPECT_TRUE(EventsWith("steeringtype").empty());

  clock.ClearManualOverride();
  EXPECT_EQ(clock.GetInterferenceMonitor().GetState(), IN_ACTIVE);
  Measure(10'000);
  clock.SlewClock();
  EXPECT_EQ(Sim().GetClockFrequency(), 9'999);
  EXPECT_EQ(clock.LastAlgoLogEntry().SteeringType, "NORMAL");
}

// The override writes only a clock the agent steers, and a failed write leaves the state alone.
TEST_F(HostClockTest, ManualOverrideRefusedUnlessTheClockIsSteered) {
  config_.clock_sync.adjust_clock = false;
  HostClock& passive = Clock();
  auto r = passive.SetManualOverride(100);
  EXPECT_FALSE(r.ok());
  EXPECT_THAT(r.message(), HasSubstr("IN_PASSIVE"));
  passive.ClearManualOverride();
  EXPECT_EQ(passive.GetInterferenceMonitor().GetState(), IN_PASSIVE);

  config_.clock_sync.adjust_clock = true;
  HostClock& unsynced = Clock(/*should_sync=*/false);
  EXPECT_FALSE(unsynced.SetManualOverride(100).ok());

  HostClock& failing = Clock();
  Sim().FailAllWrites(EPERM);
  EXPECT_FALSE(failing.SetManualOverride(100).ok());
  EXPECT_EQ(failing.GetInterferenceMonitor().GetState(), IN_ACTIVE);
  EXPECT_EQ(Sim().WriteAttemptCount(), 1u);
  EXPECT_EQ(Sim().SuccessfulWriteCount(), 0u);
}

TEST_F(HostClockTest, AlgorithmChoiceByExactName) {
  struct Case {
    const char* configured;
    const char* line;
  } cases[] = {
      {"rho", "system using rho steering algo"},     {"beta", "system using beta steering algo"},
      {"alpha", "system using alpha steering algo"}, {"gamma", "system using gamma steering algo"},
      {"sigma", "system using sigma steering algo"}, {"SIGMA", "system using sigma steering algo"},
      {"", "system using sigma steering algo"},
  };
  for (const auto& c : cases) {
    config_.clock_sync.advanced.steering.algo = c.configured;
    (void)Logs();
    auto controller = Controller();
    EXPECT_THAT(Logs(), Contains(c.line)) << c.configured;
  }
}

TEST_F(HostClockTest, UnparsableBackoffIsFatal) {
  config_.clock_sync.advanced.interference_monitor.backoff_timer = "soon";
  EXPECT_THROW(Clock(), std::runtime_error);
}

}  // namespace
}  // namespace quorvane::hostclocks::testing
