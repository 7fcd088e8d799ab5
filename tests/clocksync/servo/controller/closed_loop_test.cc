// The whole servo path on the simulated clock: observations through the real store and selection
// into the host clock's PID, at 1 Hz with a 10 ppm drift.
#include <gtest/gtest.h>

#include <cmath>

#include "clocksync/servo/controller/controller.h"
#include "fixture.h"

namespace quorvane::servo {
namespace {

using namespace std::chrono_literals;

class ClosedLoopTest : public testing::ServoTest {};

TEST_F(ClosedLoopTest, DefaultPidConvergesWithoutAStep) {
  sim_options_.drift_ppb = 10'000;
  Controller& c = Make();
  test_support::ObservationGenerator gen(Sim(), 0);
  double at_350 = 0, at_650 = 0;
  for (int second = 1; second <= 700; ++second) {
    Sim().Advance(1s);
    timers_.AdvanceAndRun(1s);
    Feed("server", gen.MeasureOffsetNs());
    c.DrainNotices();
    c.CheckIfWeShouldStep();
    c.LogForAllClocks();
    if (second == 350) at_350 = std::abs(static_cast<double>(Sim().TrueOffsetNs()));
    if (second == 650) at_650 = std::abs(static_cast<double>(Sim().TrueOffsetNs()));
    while (logging::GetZellLogger().TryGet()) {
    }
  }
  RecordProperty("abs_offset_ns_at_350s", std::to_string(at_350));
  RecordProperty("abs_offset_ns_at_650s", std::to_string(at_650));
  RecordProperty("applied_ppb", std::to_string(Sim().AppliedRatePpb()));
  EXPECT_LT(at_350, 10'000);
  EXPECT_LT(at_650, 1'000);
  EXPECT_NEAR(Sim().AppliedRatePpb(), -10'000, 50);
  EXPECT_EQ(Sim().StepCount(), 0u);

  // The source falls silent: it expires, the clock enters holdover at the learned frequency and
  // drifts only by what that frequency leaves uncorrected.
  for (int second = 0; second < 20; ++second) {
    Sim().Advance(1s);
    timers_.AdvanceAndRun(1s);
    c.DrainNotices();
    c.CheckIfWeShouldStep();
  }
  ASSERT_TRUE(host_->InHoldover());
  EXPECT_NEAR(Sim().AppliedRatePpb(), -10'000, 50);
  const std::int64_t entered = Sim().TrueOffsetNs();
  Sim().Advance(100s);
  const double expected_ns = -Sim().EffectiveRatePpb() * 100;  // reference minus local
  EXPECT_NEAR(static_cast<double>(Sim().TrueOffsetNs() - entered), expected_ns, 100);
  EXPECT_LT(std::abs(static_cast<double>(Sim().TrueOffsetNs() - entered)), 5'000);
}

TEST_F(ClosedLoopTest, TwoSecondsOffStepsOnceAfterElevenSeconds) {
  sim_options_.initial_offset_ns = -2'000'000'000;  // the local clock is 2 s behind
  Controller& c = Make();
  test_support::ObservationGenerator gen(Sim(), 0);
  int stepped_at = 0;
  for (int second = 1; second <= 30; ++second) {
    Sim().Advance(1s);
    timers_.AdvanceAndRun(1s);
    Feed("server", gen.MeasureOffsetNs());
    c.DrainNotices();
    c.CheckIfWeShouldStep();
    if (stepped_at == 0 && Sim().StepCount() == 1) stepped_at = second;
    while (logging::GetZellLogger().TryGet()) {
    }
  }
  EXPECT_EQ(stepped_at, 11);
  EXPECT_EQ(Sim().StepCount(), 1u);
  EXPECT_LT(std::abs(Sim().TrueOffsetNs()), 100'000'000);
}

}  // namespace
}  // namespace quorvane::servo
