// The simulated clock: phase integration, applied rate, steps, the write log, failures.
#include "support/sim_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace quorvane::test_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Kind = SimWrite::Kind;

// TrueOffsetNs is true time minus local time, so a fast clock gives a negative value;
// LocalMinusTrueNs has the opposite sign. A drift of 10000 ppb gains 10000 ns per second, which
// makes 1,000,000 ns after 100 s.
TEST(SimClockTest, DriftAndAppliedRateMoveThePhase) {
  ManualClock truth;
  SimulatedClock sim(truth, {.drift_ppb = 10000});
  EXPECT_EQ(sim.TrueOffsetNs(), 0);
  EXPECT_EQ(sim.GetPreciseTime(), sim.TrueTime());
  sim.Advance(seconds(100));
  EXPECT_EQ(sim.TrueOffsetNs(), -1'000'000);  // 10 ppm fast: ahead by 1 ms
  EXPECT_EQ(adjusttime::UnixNanos(sim.GetPreciseTime()) - adjusttime::UnixNanos(sim.TrueTime()),
            1'000'000);
  // A positive frequency makes the clock run faster; cancelling the drift freezes the offset.
  ASSERT_TRUE(sim.SetFrequency(-10000).ok());
  EXPECT_EQ(sim.GetClockFrequency(), -10000);
  sim.Advance(seconds(1000));
  // Drift +10000 and applied rate -10000 add up to zero, so the 1 ms already gained stays put for
  // the whole 1000 s.
  EXPECT_NEAR(sim.LocalMinusTrueNs(), 1'000'000, 1);
  ASSERT_TRUE(sim.SetFrequency(+5000).ok());
  sim.Advance(seconds(10));
  // The new rate replaces the old one: 10000 + 5000 = 15000 ppb over 10 s adds 150,000 ns.
  EXPECT_NEAR(sim.LocalMinusTrueNs(), 1'000'000 + 150'000, 1);
}

TEST(SimClockTest, RateHasRangeAndQuantumAndIntegersRoundTrip) {
  ManualClock truth;
  SimulatedClock sim(truth, {.initial_frequency_ppb = 12000, .max_frequency_ppb = 500000});
  EXPECT_EQ(sim.GetClockFrequency(), 12000);  // a rate left by someone else
  for (int64_t f : {int64_t{1}, int64_t{-1}, int64_t{12345}, int64_t{-499999}}) {
    ASSERT_TRUE(sim.SetFrequency(f).ok());
    EXPECT_EQ(sim.GetClockFrequency(), f);
    // The rate is held in steps of 1000/65536 ppb, about 0.015, so rounding is off by at most half
    // a step. That is far below 1 ppb, which is why integer rates read back unchanged.
    EXPECT_NEAR(sim.AppliedRatePpb(), static_cast<double>(f), 1000.0 / 65536 / 2 + 1e-9);
    const adjusttime::SystemTimeAdjustmentParameters p = sim.GetSystemTimeAdjustmentParameters();
    // The periods are subtracted first and then cast to signed, so a slowed clock comes out as a
    // negative rate.
    EXPECT_EQ(static_cast<int64_t>(p.adjclockperiod - p.clockperiod) * sim.ClockPeriod(), f);
  }
  // Out-of-range requests succeed and are clamped to the configured 500000 ppb. INT64_MIN is
  // included because its absolute value does not fit the type.
  ASSERT_TRUE(sim.SetFrequency(600000).ok());
  EXPECT_EQ(sim.GetClockFrequency(), 500000);
  ASSERT_TRUE(sim.SetFrequency(INT64_MIN).ok());
  EXPECT_EQ(sim.GetClockFrequency(), -500000);
}

TEST(SimClockTest, StepsAndTheWriteLog) {
  ManualClock truth;
  // A clock that starts 2 s behind has a true offset of +2 s, so stepping by TrueOffsetNs brings
  // it exactly onto true time.
  SimulatedClock sim(truth, {.initial_offset_ns = -2'000'000'000});
  EXPECT_EQ(sim.TrueOffsetNs(), 2'000'000'000);
  sim.Advance(seconds(1));
  ASSERT_TRUE(sim.SetOffset(sim.TrueOffsetNs()).ok());
  EXPECT_EQ(sim.TrueOffsetNs(), 0);
  ASSERT_TRUE(sim.SetOffset(0).ok());
  const adjusttime::Time target = sim.TrueTime() + milliseconds(3);
  ASSERT_TRUE(sim.SetPlatformTime(target).ok());
  EXPECT_EQ(sim.GetPreciseTime(), target);
  ASSERT_TRUE(sim.SetFrequency(7).ok());

  const std::vector<SimWrite> w = sim.Writes();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].kind, Kind::kStep);
  EXPECT_EQ(w[0].value, 2'000'000'000);
  // No time passes after the single Advance, so the truth clock still shows the moment of the
  // write.
  EXPECT_EQ(w[0].true_time, truth.WallNow());
  EXPECT_EQ(w[1].kind, Kind::kStep);
  EXPECT_EQ(w[1].value, 0);
  EXPECT_EQ(w[2].kind, Kind::kSetTime);
  // A set-time entry logs the absolute target, while a step entry logs the relative amount.
  EXPECT_EQ(w[2].value, adjusttime::UnixNanos(target));
  EXPECT_EQ(w[3].kind, Kind::kFrequency);
  EXPECT_EQ(w[3].value, 7);
  // Setting the time counts as a step, and so does the step by 0: two steps and one set-time make
  // 3. The frequency write brings the successes to 4.
  EXPECT_EQ(sim.StepCount(), 3u);
  EXPECT_EQ(sim.SuccessfulWriteCount(), 4u);
}

TEST(SimClockTest, InjectedFailuresAndRefusedWritesChangeNothing) {
  ManualClock truth;
  SimulatedClock sim(truth, {.writes_allowed = false});
  EXPECT_EQ(sim.SetFrequency(100).message(), "clock adjustment is disabled");
  EXPECT_FALSE(sim.SetOffset(5).ok());
  EXPECT_EQ(sim.SuccessfulWriteCount(), 0u);
  // Refused writes are still logged as attempts, so a test can tell a write that was turned down
  // from one that was not tried.
  EXPECT_EQ(sim.WriteAttemptCount(), 2u);
  EXPECT_EQ(sim.GetClockFrequency(), 0);
  EXPECT_EQ(sim.TrueOffsetNs(), 0);

  sim.SetWritesAllowed(true);
  // Empties the log so that the indexes checked at the end start with the injected failures.
  sim.ClearWrites();
  // The count covers writes of either kind: one frequency write and one step use it up, and the
  // third write goes through.
  sim.FailNextWrites(2);
  EXPECT_EQ(sim.SetFrequency(-5).message(),
            "adjtimex failed setting the frequency to -5 ppb: Operation not permitted");
  EXPECT_EQ(sim.SetOffset(5).message(), "clock_settime failed: Operation not permitted");
  EXPECT_TRUE(sim.SetFrequency(-5).ok());
  EXPECT_EQ(sim.GetClockFrequency(), -5);
  // Stays in force until ClearFailures, unlike the counted failures above.
  sim.FailAllWrites(EACCES);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(sim.SetPlatformTime(adjusttime::Time{}).ok());
  sim.ClearFailures();
  EXPECT_TRUE(sim.SetOffset(5).ok());
  const std::vector<SimWrite> w = sim.Writes();
  // Two counted failures, one success, three failures under FailAllWrites and one success after
  // clearing make 7 entries.
  ASSERT_EQ(w.size(), 7u);
  EXPECT_THAT(std::vector<bool>({w[0].ok, w[1].ok, w[2].ok, w[3].ok, w[4].ok, w[5].ok, w[6].ok}),
              ::testing::ElementsAre(false, false, true, false, false, false, true));
  // The step of +5 puts the clock 5 ns ahead, hence -5. The rate of -5 ppb adds nothing because no
  // time has passed since it was set.
  EXPECT_EQ(sim.TrueOffsetNs(), -5);
}

// Long runs in small steps must not accumulate rounding: the phase after a day at 8 Hz equals
// the closed form, and a random-walk drift does not depend on how often the clock is read.
TEST(SimClockTest, IntegrationIsExactAndIndependentOfReadPattern) {
  ManualClock t1;
  ManualClock t2;
  SimulatedClock fine(t1, {.drift_ppb = 123.456});
  SimulatedClock coarse(t2, {.drift_ppb = 123.456});
  ASSERT_TRUE(fine.SetFrequency(-77).ok());
  ASSERT_TRUE(coarse.SetFrequency(-77).ok());
  // 86400 * 8 steps of 125 ms make one day, the same span the coarse clock covers in a single
  // step.
  for (int i = 0; i < 86400 * 8; ++i) {
    fine.Advance(milliseconds(125));
    (void)fine.GetPreciseTime();
  }
  coarse.Advance(seconds(86400));
  // Uses the applied rate, not the requested -77. A rounding error of half a step, about 0.0076
  // ppb, would grow to some 660 ns over a day, far beyond the 1e-3 ns tolerance.
  const double want = 86400.0 * (123.456 + coarse.AppliedRatePpb());
  EXPECT_NEAR(fine.LocalMinusTrueNs(), want, 1e-3);
  EXPECT_NEAR(coarse.LocalMinusTrueNs(), want, 1e-3);

  // Runs 600 s of random-walk drift with the given number of reads per second. That number must
  // divide 1000, or the millisecond step is cut short and the runs cover different spans.
  auto walk = [](int reads_per_second, uint64_t seed) {
    ManualClock truth;
    SimulatedClock sim(truth, {.drift_ppb = 1000, .drift_walk_ppb = 5, .seed = seed});
    for (int i = 0; i < 600 * reads_per_second; ++i) {
      sim.Advance(milliseconds(1000 / reads_per_second));
      (void)sim.TrueOffsetNs();
    }
    return std::pair(sim.DriftPpb(), sim.LocalMinusTrueNs());
  };
  const auto a = walk(1, 11);
  const auto b = walk(10, 11);
  // Exact equality is intended: with the same seed the drift must depend on elapsed time alone,
  // not on how many steps led there.
  EXPECT_EQ(a.first, b.first);
  EXPECT_NEAR(a.second, b.second, 1e-6);
  // Guards against a walk that stands still, which would pass the comparisons above. The line
  // after it checks that another seed gives another path.
  EXPECT_NE(a.first, 1000.0);
  EXPECT_NE(walk(1, 12).first, a.first);
}

TEST(SimClockTest, JitterAndMeasurementNoiseAreGaussianAroundTheTruth) {
  ManualClock truth;
  SimulatedClock sim(truth, {.initial_offset_ns = 250, .read_jitter_ns = 100});
  ObservationGenerator obs(sim, 1000);
  double sum = 0, sum2 = 0, osum = 0, osum2 = 0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    const double r = static_cast<double>(adjusttime::UnixNanos(sim.GetPreciseTime()) -
                                         adjusttime::UnixNanos(sim.TrueTime()));
    sum += r;
    sum2 += r * r;
    const double o = static_cast<double>(obs.MeasureOffsetNs());
    osum += o;
    osum2 += o * o;
  }
  // The mean of 20000 samples with a spread of 100 ns has a standard error near 0.7 ns, so a
  // tolerance of 5 leaves ample room. For the 1000 ns noise it is about 7 ns against 30.
  EXPECT_NEAR(sum / n, 250, 5);
  EXPECT_NEAR(std::sqrt(sum2 / n - (sum / n) * (sum / n)), 100, 5);
  // The sign flips against the read mean because a measurement is true minus local: a clock 250 ns
  // ahead measures as -250.
  EXPECT_NEAR(osum / n, -250, 30);
  EXPECT_NEAR(std::sqrt(osum2 / n - (osum / n) * (osum / n)), 1000, 30);
  obs.SetNoise(0);
  // The exact value shows that the clock's 100 ns read jitter does not enter the measured offset.
  EXPECT_EQ(obs.MeasureOffsetNs(), -250);
}

TEST(SimClockTest, ConcurrentReadersWhileTimeAdvancesAndRateChanges) {
  ManualClock truth;
  SimulatedClock sim(truth, {.drift_ppb = 50});
  std::atomic<bool> done{false};
  std::thread reader([&] {
    adjusttime::Time last{};
    while (!done.load()) {
      const adjusttime::Time t = sim.GetPreciseTime();
      // The applied rate varies from 0 to 99 ppb, which changes how fast the clock runs but cannot
      // turn it back.
      EXPECT_LE(last, t);  // no jitter, no steps: monotonic
      last = t;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    sim.Advance(milliseconds(10));
    ASSERT_TRUE(sim.SetFrequency(i % 100).ok());
  }
  done = true;
  // The reader uses sim and done by reference, so it has to finish before they go out of scope.
  reader.join();
}

}  // namespace
}  // namespace quorvane::test_support
