// The host-clock controller on the simulated backend: construction, election, the step decision,
// holdover, compliance and the interval fan-out.
#include "clocksync/hostclocks/controller.h"

#include "clocksync/hostclocks/fixture.h"

namespace quorvane::hostclocks::testing {
namespace {

using std::chrono::seconds;
using ::testing::Contains;
using ::testing::HasSubstr;

// The controller is built from a pointer to config_, so the tests change the configuration before
// they call Controller().
class ControllerTest : public HostClockTest {};

TEST_F(ControllerTest, ConstructionElectsTheSystemClock) {
  auto controller = Controller();
  auto logs = Logs();
  EXPECT_THAT(logs, Contains("No master clock elected"));
  EXPECT_THAT(logs, Contains("Electing system clock as new master"));
  EXPECT_THAT(logs, Contains("TAI offset config: auto"));
  // EventsWith empties the whole event queue, not just the matches, so the later check for no new
  // announcement sees only what was queued after this line.
  EXPECT_EQ(EventsWith("New master clock: system").size(), 1u);

  HostClock* master = controller->GetMasterHostClock();
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master, controller->GetClockWithURI("system"));
  EXPECT_EQ(controller->GetClockWithURI("eth0"), nullptr);
  EXPECT_TRUE(master->IsMaster());
  EXPECT_EQ(master->GetRoleName(), "master");
  EXPECT_TRUE(master->ShouldSync());
  EXPECT_EQ(controller->GetTimeOfLastMasterClockAdjustment(), adjusttime::Time{});

  // A second election of the same clock changes nothing but re-sends the interval.
  controller->UpdatePPS(-3);
  controller->ElectMasterClock(master);
  EXPECT_EQ(controller->Interval(), -3);
  EXPECT_TRUE(EventsWith("New master clock").empty());
}

// The fixture's fatal handler throws std::runtime_error, which turns a fatal configuration error
// into something the test can catch. A zero limit is refused just like text that is no duration.
TEST_F(ControllerTest, UnparsableStepLimitIsFatal) {
  for (auto bad : {"0s", "abc"}) {
    config_.clock_sync.step_limit = bad;
    EXPECT_THROW(Controller(), std::runtime_error) << bad;
  }
}

TEST_F(ControllerTest, StepDecisionRaisesLimitsToTheTaiOffset) {
  config_.clock_sync.step_limit = "10s";
  auto controller = Controller();
  // The offset is 20 s backward, past the default 500 ms boundary. The configured 10 s limit is
  // below the TAI-UTC offset, so the decision carries 37 s instead.
  const StepDecision d = controller->DoesOffsetWarrantSteppingInsteadOfSlewing(-20'000'000'000);
  EXPECT_TRUE(d.beyond_boundary);
  EXPECT_EQ(d.step_limit, seconds(37));
  // Exactly 500 ms is not beyond the boundary, because the comparison is strict.
  EXPECT_FALSE(controller->DoesOffsetWarrantSteppingInsteadOfSlewing(500'000'000).beyond_boundary);
}

TEST_F(ControllerTest, SlewRecordsTheAdjustmentTimeAndHoldoverFollowsTheStore) {
  auto controller = Controller();
  HostClock* master = controller->GetMasterHostClock();
  truth_.Advance(seconds(3));
  master->SetMeasurement(1'000, Sim().GetPreciseTime());
  controller->SlewMasterClock();
  // Exact equality holds because manual time stands still between the slew and this read.
  EXPECT_EQ(controller->GetTimeOfLastMasterClockAdjustment(), Sim().GetPreciseTime());

  controller->EnableHoldover();
  EXPECT_TRUE(controller->InHoldover());
  EXPECT_THAT(Logs(), Contains("Entering Holdover"));
  controller->DisableHoldover();
  EXPECT_FALSE(controller->InHoldover());
}

TEST_F(ControllerTest, SystemClockListedAsNotAdjustedNeverWrites) {
  config_.clock_sync.advanced.linux_specific.disable_adjustment = {"system"};
  auto controller = Controller();
  HostClock* master = controller->GetMasterHostClock();
  EXPECT_FALSE(master->ShouldSync());
  master->SetMeasurement(5'000'000, Sim().GetPreciseTime());
  controller->SlewMasterClock();
  controller->EnableHoldover();
  // The 5 ms measurement is replaced by the clock's offset from the master. This clock is the
  // master itself, so the result is 0.
  EXPECT_EQ(master->GetRawData().Accuracy, 0);
  // Attempts are counted rather than successes, so a write that was tried and failed would show up
  // too.
  EXPECT_EQ(Sim().WriteAttemptCount(), 0u);
}

TEST_F(ControllerTest, AdjustmentOffRecordsNoWritesThroughAnyPath) {
  config_.clock_sync.adjust_clock = false;
  auto controller = Controller();
  HostClock* master = controller->GetMasterHostClock();
  for (int i = 0; i < 30; ++i) {
    truth_.Advance(seconds(1));
    // An offset of 3 s is past the default 500 ms boundary, so with adjustment on it could call
    // for a step and not just a rate change.
    master->SetMeasurement(3'000'000'000, Sim().GetPreciseTime());
    controller->SlewMasterClock();
  }
  // With no step limit in force, a refusal here can only come from adjustment being off.
  master->StepClock(UNLIMITED_STEP_LIMIT);
  controller->EnableHoldover();
  controller->StepSlaveClocksIfNecessary();
  EXPECT_EQ(Sim().WriteAttemptCount(), 0u);
}

TEST_F(ControllerTest, ComplianceCarriesTheSystemOffsetOfTheSecond) {
  auto controller = Controller();
  HostClock* master = controller->GetMasterHostClock();
  Drain();
  for (int i = 1; i <= 21; ++i) {
    master->SetMeasurement(-100 * i, Sim().GetPreciseTime());
    controller->LogRawAndEMACompliance();
  }
  auto events = EventsWith("\"compliance\"");
  ASSERT_EQ(events.size(), 21u);
  EXPECT_THAT(events[0], HasSubstr("\"accuracy\":-100"));
  EXPECT_THAT(events[0], HasSubstr("\"absaccuracy\":100"));
  // The 20th record still reports an average of 0. The next one has the mean of the first 20 to
  // start from: -100 * (1 + ... + 20) / 20 = -1050.
  EXPECT_THAT(events[19], HasSubstr("\"accuracy_ema\":0"));
  const HostCompliance c = controller->ComplianceSnapshot();
  EXPECT_EQ(c.Accuracy, -2'100);
  EXPECT_EQ(c.Absaccuracy, 2'100);
  // The 21st record seeds the averages with the mean of the first 20.
  EXPECT_EQ(c.AccuracyEMA.GetValue(), -1'050);
  EXPECT_EQ(c.lastPHC, 0);
}

TEST_F(ControllerTest, ClocksKeepingTaiWaitForTheOffsetAndThenTakeIt) {
  config_.clock_sync.advanced.linux_specific.tai_offset = "ptp";
  auto controller = Controller();
  HostClock* master = controller->GetMasterHostClock();
  master->SetPHCOffsetStrategy(ClockOffsetStrategyTAI);
  // Called twice so that the count below proves the waiting message is logged once and not on each
  // call.
  master->AddCurrentPHCOffset();
  master->AddCurrentPHCOffset();
  EXPECT_FALSE(master->OffsetValid());
  auto logs = Logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "Not adjusting system clock until the TAI-UTC offset is known"),
            1);
  controller->NotifyTAIOffset(seconds(37), TaiSourcePTP, "ptp-test");
  EXPECT_EQ(master->GetStaticPHCOffset(), seconds(37));
  // The notification has already stored the 37 s; this call applies them to the offset, with a
  // negative sign, and makes it valid.
  master->AddCurrentPHCOffset();
  EXPECT_TRUE(master->OffsetValid());
  EXPECT_EQ(master->GetRawData().Accuracy, -37'000'000'000);
}

}  // namespace
}  // namespace quorvane::hostclocks::testing
