// Closed loops on the simulated clock in virtual time: each algorithm steers the system host
// clock from measured offsets (true offset plus noise) to within a microsecond, steps exactly when
// the step rules say so, and holds the learned rate when the source disappears.
#include "clocksync/hostclocks/closed_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <numeric>

namespace quorvane::hostclocks::testing {
namespace {

using std::chrono::seconds;

struct LoopCase {
  const char* name;
  const char* algo;
  std::int8_t interval;
  // Once converged the offset stays below this. Linear regression at 8 Hz fits as few as 4
  // points (half a second) whose intercept is scaled by the rate; with 1 µs of noise an unlucky
  // fit now and then pushes the offset to about 1.5-2 µs for a few samples.
  std::int64_t stay_bound_ns = 1'000;
};

std::string CaseName(const ::testing::TestParamInfo<LoopCase>& info) { return info.param.name; }

const LoopCase kCases[] = {
    {"PID_1Hz", "sigma", 0},   {"PID_8Hz", "sigma", -3},    {"PI_1Hz", "alpha", 0},
    {"PI_8Hz", "alpha", -3},   {"LinReg_1Hz", "beta", 0},   {"LinReg_8Hz", "beta", -3, 2'500},
};

class ClosedLoopTest : public ::testing::TestWithParam<LoopCase> {
 protected:
  ClosedLoopOptions Options() const {
    ClosedLoopOptions o;
    o.algo = GetParam().algo;
    o.interval = GetParam().interval;
    return o;
  }
  // Asserts convergence below 1 µs (staying below the case's bound) before `deadline_s`, and
  // reports the figures.
  void ExpectConverged(const ClosedLoop& loop, const char* what, double deadline_s) {
    const double converged = loop.ConvergenceSeconds(GetParam().stay_bound_ns);
    const double first_below = FirstSustainedBelow(loop, 1'000);
    const double rms = loop.RmsNs(deadline_s);
    std::cout << GetParam().name << " " << what << ": under 1 us (60 s sustained) from "
              << first_below << " s, staying under " << GetParam().stay_bound_ns << " ns from "
              << converged << " s, steady-state RMS " << rms << " ns, peak "
              << loop.MaxAbsNs(deadline_s) << " ns, steps " << loop.Steps() << "\n";
    RecordProperty(std::string(what) + "_converged_s", std::to_string(converged));
    RecordProperty(std::string(what) + "_rms_ns", std::to_string(rms));
    EXPECT_GT(first_below, 0);
    EXPECT_GT(converged, 0) << "above the bound at the end";
    EXPECT_LT(converged, deadline_s);
    EXPECT_LT(rms, 1'000);
  }
  // The start of the first 60 s stretch below `bound_ns`.
  static double FirstSustainedBelow(const ClosedLoop& loop, std::int64_t bound_ns) {
    double start = -1;
    for (const auto& s : loop.samples()) {
      if (std::llabs(s.true_offset_ns) >= bound_ns) {
        start = -1;
      } else if (start < 0) {
        start = s.t_s;
      } else if (s.t_s - start >= 60) {
        return start;
      }
    }
    return -1;
  }
};

// 10 ppm and 100 µs off, 1 µs of measurement noise: under 1 µs and staying there, with a
// steady-state RMS well under it.
TEST_P(ClosedLoopTest, ConvergesFromTenPpmAndHundredMicroseconds) {
  ClosedLoop loop(Options());
  loop.RunFor(seconds(2400));
  ExpectConverged(loop, "10ppm_100us", 1200);
  EXPECT_EQ(loop.Steps(), 0u);
}

// 2 s off with the step limits configured: the step check steps once, after which the loop
// converges without another step.
TEST_P(ClosedLoopTest, TwoSecondsOffStepsExactlyOnceThenConverges) {
  ClosedLoopOptions o = Options();
  o.initial_offset_ns = 2'000'000'000;
  o.step_limit = "60s";
  ClosedLoop loop(o);
  loop.RunFor(seconds(2400));
  ExpectConverged(loop, "2s", 1500);
  EXPECT_EQ(loop.Steps(), 1u);
}

// 20 ms is inside the 500 ms boundary: slewed away, never stepped (PI answers a jump at its
// second sample, which the host declines, and carries on in its loop).
TEST_P(ClosedLoopTest, TwentyMillisecondsOffConvergesWithoutStep) {
  ClosedLoopOptions o = Options();
  o.initial_offset_ns = 20'000'000;
  ClosedLoop loop(o);
  loop.RunFor(seconds(2400));
  ExpectConverged(loop, "20ms", 1500);
  EXPECT_EQ(loop.Steps(), 0u);
}

// PID and PI continue from the rate in force when the clock is created (here 12 ppm left by
// someone else, on a clock that drifts 10 ppm): they still lock.
TEST_P(ClosedLoopTest, StartsFromTheRateAlreadyApplied) {
  ClosedLoopOptions o = Options();
  o.initial_frequency_ppb = 12'000;
  ClosedLoop loop(o);
  EXPECT_EQ(loop.sim().GetClockFrequency(), 12'000);
  loop.RunFor(seconds(2400));
  ExpectConverged(loop, "from_12ppm_applied", 1200);
  EXPECT_NEAR(loop.sim().GetClockFrequency(), -10'000, 200);
}

// After lock the source disappears: holdover sets the mean of the rates written to the ring, and
// the clock then drifts exactly as that rate plus the natural drift say.
TEST_P(ClosedLoopTest, HoldoverHoldsTheMeanOfTheLockedRates) {
  ClosedLoop loop(Options());
  loop.RunFor(seconds(1800));
  ASSERT_GT(loop.ConvergenceSeconds(GetParam().stay_bound_ns), 0);

  // The last 100 successful locked writes are what the ring holds.
  std::vector<std::int64_t> rates;
  for (const auto& w : loop.sim().Writes()) {
    if (w.kind == test_support::SimWrite::Kind::kFrequency && w.ok) rates.push_back(w.value);
  }
  ASSERT_GE(rates.size(), 100u);
  const double expected =
      std::accumulate(rates.end() - 100, rates.end(), 0.0) / 100.0;

  loop.EnterHoldover();
  const std::int64_t held = loop.sim().GetClockFrequency();
  EXPECT_EQ(held, static_cast<std::int64_t>(std::trunc(expected)));
  EXPECT_EQ(held, loop.master().HoldoverFrequency());
  EXPECT_NEAR(held, -10'000, 50);

  const std::int64_t before = loop.sim().TrueOffsetNs();
  loop.AdvanceFreeRunning(seconds(1000));
  const std::int64_t after = loop.sim().TrueOffsetNs();
  // Reference minus local falls by (drift + held rate) ns per second of true time.
  const double predicted = -(loop.sim().DriftPpb() + static_cast<double>(held)) * 1000.0;
  EXPECT_NEAR(static_cast<double>(after - before), predicted, 20.0);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, ClosedLoopTest, ::testing::ValuesIn(kCases), CaseName);

// The default PID at 1 Hz without noise, against the model's figures with margin.
TEST(ClosedLoopPid, NoiselessTenPpmMeetsTheModelFigures) {
  ClosedLoopOptions o;
  o.noise_ns = 0;
  ClosedLoop loop(o);
  loop.RunFor(seconds(1200));
  EXPECT_GT(loop.ConvergenceSeconds(10'000), 0);
  EXPECT_LE(loop.ConvergenceSeconds(10'000), 350);
  EXPECT_GT(loop.ConvergenceSeconds(1'000), 0);
  EXPECT_LE(loop.ConvergenceSeconds(1'000), 650);
  EXPECT_NEAR(loop.sim().GetClockFrequency(), -10'000, 50);
  EXPECT_EQ(loop.Steps(), 0u);
}

}  // namespace
}  // namespace quorvane::hostclocks::testing
