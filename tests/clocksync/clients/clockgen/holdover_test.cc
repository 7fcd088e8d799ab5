#include "clocksync/clients/clockgen/holdover.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "common/clock.h"

namespace quorvane::clockgen {
namespace {

using namespace std::chrono_literals;

// A clock generator whose driver is the test: it owns a monitor (or none) and feeds it reads.
class FakeClockGen : public ClockGen {
 public:
  explicit FakeClockGen(bool watching) {
    if (watching) monitor_.emplace(2);
  }
  std::string uri() const override { return "i2c:/dev/i2c-1:0x5b"; }
  const DPLLStatusMonitor* status_monitor() const override {
    return monitor_ ? &*monitor_ : nullptr;
  }
  DPLLStatusMonitor& monitor() { return *monitor_; }

 private:
  std::optional<DPLLStatusMonitor> monitor_;
};

class HoldoverTest : public ::testing::Test {
 protected:
  TimePoint Now() const { return clock_.WallNow(); }
  ManualClock clock_;
};

TEST_F(HoldoverTest, NoClockGeneratorOrNoMonitorGivesNoReport) {
  EXPECT_TRUE(HoldoverReportsOf(nullptr, Now()).empty());
  FakeClockGen idle(false);
  EXPECT_TRUE(HoldoverReportsOf(&idle, Now()).empty());
  // This build has no driver: the process-wide list stays empty.
  EXPECT_EQ(ClockGenClient(), nullptr);
  EXPECT_TRUE(HoldoverReports(Now()).empty());
}

TEST_F(HoldoverTest, NeverReadMonitorReportsUnknown) {
  FakeClockGen gen(true);
  clock_.Advance(1h);
  auto reports = HoldoverReportsOf(&gen, Now());
  ASSERT_EQ(reports.size(), 1u);
  const HoldoverReport& r = reports[0];
  EXPECT_EQ(r.Uri, "i2c:/dev/i2c-1:0x5b");
  EXPECT_EQ(r.DpllID, 2);
  EXPECT_EQ(r.State, "unknown");
  EXPECT_FALSE(r.Stale);
  EXPECT_EQ(r.Since, TimePoint{});
  EXPECT_EQ(r.LastReadAt, TimePoint{});
  EXPECT_FALSE(r.SinceObserved);
}

TEST_F(HoldoverTest, StatesPeriodsAndStaleness) {
  FakeClockGen gen(true);
  const TimePoint first = Now();
  gen.monitor().RecordRead(DPLL_STATE_LOCKED, first);  // found in place
  clock_.Advance(1s);
  gen.monitor().RecordRead(DPLL_STATE_LOCKED, Now());
  auto r = gen.status_monitor()->holdoverReport(gen.uri(), Now());
  EXPECT_EQ(r.State, "locked");
  EXPECT_EQ(r.Since, first);
  EXPECT_FALSE(r.SinceObserved);
  EXPECT_EQ(r.LastReadAt, Now());

  clock_.Advance(1s);
  const TimePoint change = Now();
  gen.monitor().RecordRead(DPLL_STATE_HOLDOVER, change);  // seen changing
  clock_.Advance(5s);
  r = gen.status_monitor()->holdoverReport(gen.uri(), Now());
  EXPECT_EQ(r.State, "holdover");
  EXPECT_EQ(r.Since, change);
  EXPECT_TRUE(r.SinceObserved);
  EXPECT_FALSE(r.Stale) << "exactly 5 s is not stale";
  clock_.Advance(1ms);
  r = gen.status_monitor()->holdoverReport(gen.uri(), Now());
  EXPECT_TRUE(r.Stale);
  EXPECT_EQ(r.State, "holdover") << "the last known state is still named";

  gen.monitor().RecordRead(9, Now());
  r = gen.status_monitor()->holdoverReport(gen.uri(), Now());
  EXPECT_EQ(r.State, "unknown");
  EXPECT_FALSE(r.Stale);
  EXPECT_TRUE(r.SinceObserved);
}

TEST(HoldoverNames, StateAndReferenceModeNames) {
  const char* states[] = {"freerun",  "lock_acquisition", "lock_recovery", "locked",
                          "holdover", "open_loop",        "disabled",      "unknown"};
  for (uint8_t s = 0; s < 8; ++s) EXPECT_EQ(DpllStateName(s), states[s]);
  EXPECT_EQ(DpllRefModeName(DPLL_REF_MODE_GPIO_SLAVE), "GPIO_slave");
  EXPECT_EQ(DpllRefModeName(5), "unknown");
}

// The driver's loop writes while the config-sync task reads.
TEST(HoldoverConcurrency, ReadsAndReportsFromTwoThreads) {
  FakeClockGen gen(true);
  const TimePoint t0{std::chrono::seconds(1700000000)};
  std::jthread driver([&] {
    for (int i = 0; i < 2000; ++i) {
      gen.monitor().RecordRead(static_cast<uint8_t>(i % 7), t0 + std::chrono::milliseconds(i));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto r = HoldoverReportsOf(&gen, t0 + 10s);
    ASSERT_EQ(r.size(), 1u);
    if (r[0].LastReadAt != TimePoint{}) EXPECT_NE(r[0].State, "unknown");
  }
}

}  // namespace
}  // namespace quorvane::clockgen
