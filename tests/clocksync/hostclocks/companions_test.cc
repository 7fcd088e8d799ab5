// The interference monitor and the PPS hold-off, with a manual clock driving their timers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "clocksync/hostclocks/interference_monitor.h"
#include "clocksync/hostclocks/pps_holdoff.h"
#include "zell/logp.h"

namespace quorvane::hostclocks {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::HasSubstr;

// The first constructor argument picks the starting state. A read-back that differs from the
// committed rate is recorded but still reported as unchanged; entering interference takes an
// explicit TriggerInterference call, as in the next test.
TEST(InterferenceMonitorTest, StartsByAdjustmentAndNeverTakesAReadBackForInterference) {
  InterferenceMonitor active(true, std::chrono::minutes(5), "system");
  InterferenceMonitor passive(false, std::chrono::minutes(5), "system");
  EXPECT_EQ(StateName(active.GetState()), "IN_ACTIVE");
  EXPECT_EQ(StateName(passive.GetState()), "IN_PASSIVE");
  EXPECT_EQ(StateName(IN_DEVICE_GONE), "IN_DEVICE_GONE");
  EXPECT_EQ(StateName(9), "");

  EXPECT_TRUE(active.FirstRun());
  active.CommitFrequency(100);
  EXPECT_TRUE(active.IsFrequencyUnchanged(555));  // someone else's rate: still unchanged
  EXPECT_EQ(active.GetState(), IN_ACTIVE);
  EXPECT_EQ(active.LastAttempted(), 555);
  EXPECT_EQ(active.LastFrequency(), 100);
  EXPECT_FALSE(active.FirstRun());
}

TEST(InterferenceMonitorTest, InterferenceBacksOffAndReturnsToActive) {
  ManualClock clock;
  zell::StartLogCapture();
  InterferenceMonitor monitor(true, seconds(300), "system", clock);
  monitor.CommitFrequency(100);
  monitor.IsFrequencyUnchanged(250);
  monitor.TriggerInterference();
  EXPECT_EQ(monitor.GetState(), IN_INTERFERENCE);
  // The back-off timer must be waiting before time moves, or the steps of 299 s and 1 s might not
  // line up with its 300 s deadline.
  clock.AwaitWaiters(1);
  clock.Advance(seconds(299));
  EXPECT_EQ(monitor.GetState(), IN_INTERFERENCE);
  clock.Advance(seconds(1));
  // The state changes on another thread shortly after the advance, so the loop polls for up to
  // about 2 s of real time.
  for (int i = 0; i < 2000 && monitor.GetState() != IN_ACTIVE; ++i) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(monitor.GetState(), IN_ACTIVE);
  EXPECT_TRUE(monitor.FirstRun());
  auto logs = zell::TakeCapturedLogs();
  EXPECT_THAT(logs, Contains(HasSubstr("Clock with ID system is being interfered with. Frequency "
                                       "read 250. We were expecting 100. Setting interference "
                                       "state to: IN_INTERFERENCE")));
  EXPECT_THAT(logs,
              Contains(HasSubstr(
                  "Resetting interference state for clock with ID \"system\" to: IN_ACTIVE")));
}

TEST(PpsHoldOffTest, HoldsTheLockAroundExpectedPulsesUntilANewerPulse) {
  ManualClock clock;
  PhcFunctionLock lock;
  lock.SetReal(true);
  PpsTiming timing;
  timing.misses = 3;
  PpsHoldOff hold(lock, clock, timing);
  // Polls for up to about 2 s of real time but returns at once on a match, so wait_held(false)
  // proves the state at that moment only.
  auto wait_held = [&](bool want) {
    for (int i = 0; i < 2000 && hold.Held() != want; ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    return hold.Held() == want;
  };

  hold.PPSRegistered();
  clock.AwaitWaiters(1);
  // The hold is due 1000 - 300 = 700 ms after the pulse, so 699 ms must leave the lock free.
  clock.Advance(milliseconds(699));
  EXPECT_TRUE(wait_held(false));
  clock.Advance(milliseconds(1));  // 300 ms before the first expected pulse
  EXPECT_TRUE(wait_held(true));
  clock.AwaitWaiters(1);
  clock.Advance(milliseconds(549));  // 249 ms after it: still held
  EXPECT_TRUE(wait_held(true));

  // A newer pulse releases the hold at once and takes over.
  hold.PPSRegistered();
  // Checked without polling, so PPSRegistered must have dropped the hold before it returns.
  EXPECT_FALSE(hold.Held());
  EXPECT_EQ(hold.Generation(), 2u);
  lock.Lock();  // the device is free again
  lock.Unlock();
}

TEST(PpsHoldOffTest, ClockWithoutSinglePpsLatchIgnoresPulses) {
  ManualClock clock;
  PhcFunctionLock lock;
  // Unlike the test above, this one neither calls SetReal nor passes a PpsTiming, and the pulse is
  // then not counted at all.
  PpsHoldOff hold(lock, clock);
  hold.PPSRegistered();
  EXPECT_EQ(hold.Generation(), 0u);
  EXPECT_FALSE(hold.Held());
}

}  // namespace
}  // namespace quorvane::hostclocks
