#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "clocksync/servo/algos/linreg.h"
#include "clocksync/servo/algos/pi.h"

namespace quorvane::servo::algos {
namespace {

constexpr int64_t kT0 = 1'700'000'000'000'000'000;

LocalTime AtNs(int64_t ns) { return LocalTime(std::chrono::nanoseconds(kT0 + ns)); }
LocalTime At(double s) { return AtNs(static_cast<int64_t>(s * 1e9)); }

struct PiStep {
  int action;
  int64_t freq;
};

PiStep Sample(Algorithm& a, double offset, LocalTime t) {
  logging::AlgoLogEntry e;
  e.URI = "stale";
  const int action = a.CalculateFrequency(offset, t, e);
  EXPECT_TRUE(e.URI.empty());  // only the frequency is set
  return {action, e.Frequency};
}

TEST(PiTest, GainsFollowTimestampTypeAndInterval) {
  struct Case {
    int ts;
    int interval;
    double kp, ki;
  };
  const Case cases[] = {
      {SWTS, 0, 0.1, 0.001},
      {HWTS, 0, 0.7, 0.3},
      {SWTS, -3, 0.1 * std::pow(0.125, -0.3), 0.001 * std::pow(0.125, 0.3)},
      {HWTS, 3, 1.0 / 8, 2.0 / 8},  // both held at their norm maximum over T
      {SWTS, 100, 1.0 / 128, 0.001 * std::pow(128.0, 0.3)},  // interval clamped to 7
  };
  for (const Case& c : cases) {
    Pi pi(PiOptions{.ts_type = c.ts});
    pi.UpdatePPS(static_cast<int8_t>(c.interval));
    EXPECT_DOUBLE_EQ(pi.core().kp, c.kp) << c.ts << " " << c.interval;
    EXPECT_DOUBLE_EQ(pi.core().ki, c.ki) << c.ts << " " << c.interval;
  }
  Pi pi(PiOptions{.ts_type = SWTS});
  pi.SetTSType(HWTS);
  EXPECT_EQ(pi.core().kp, 0.7);
}

TEST(PiTest, StartUpEstimatesDriftFromTwoSamples) {
  Pi pi(PiOptions{.current_freq = 0});
  EXPECT_EQ(Sample(pi, 0, At(0)).action, SERVO_UNLOCKED);
  for (int s = 1; s <= 15; ++s) {
    const PiStep r = Sample(pi, 100.0 * s, At(s));
    EXPECT_EQ(r.action, SERVO_UNLOCKED) << s;
    EXPECT_EQ(r.freq, 0) << s;
  }
  // 15.985 s x 1.001 = 16.001 s >= 0.016 / 0.001: enough.
  const PiStep r = Sample(pi, 1600, AtNs(15'985'000'000));
  EXPECT_EQ(r.action, SERVO_LOCKED);
  EXPECT_EQ(r.freq, 100);  // 1e9 x 1600 / 15.985e9 = 100.09 -> 100
  EXPECT_EQ(pi.core().count, 2);

  Pi exact(PiOptions{.current_freq = 0});
  Sample(exact, 0, At(0));
  EXPECT_EQ(Sample(exact, 1600, At(16)).freq, 100);
  // PI loop: kp x o + drift + ki x o.
  EXPECT_EQ(Sample(exact, 1000, At(17)).freq, 100 + 100 + 1);
  EXPECT_DOUBLE_EQ(exact.core().drift, 101);

  // A second sample that is not later than the first starts over.
  Pi back(PiOptions{.current_freq = 42});
  Sample(back, 0, At(5));
  EXPECT_EQ(Sample(back, 0, At(5)).freq, 42);
  EXPECT_EQ(back.core().count, 0);
}

TEST(PiTest, JumpAtTheSecondSampleAndResetKeepsDrift) {
  Pi pi(PiOptions{.current_freq = 0});
  Sample(pi, 0, At(0));
  const PiStep r = Sample(pi, 20'000'000, At(20));  // 20 ms: beyond the 5 ms step threshold
  EXPECT_EQ(r.action, SERVO_JUMP);
  EXPECT_EQ(r.freq, 1'000'000);  // the drift estimate is taken all the same
  pi.ResetServo();
  EXPECT_EQ(pi.core().count, 0);
  EXPECT_EQ(pi.core().drift, 1'000'000);
  EXPECT_EQ(Sample(pi, 10, At(21)).freq, 1'000'000);
}

TEST(PiTest, LargeOffsetInTheLoopRestartsOnlyWhenTheHostWouldStep) {
  struct Case {
    std::chrono::nanoseconds boundary;
    double offset;
    int action;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {milliseconds(1), 5'000'001, SERVO_UNLOCKED},  // host steps beyond 1 ms: start over
      {milliseconds(1), 5'000'000, SERVO_LOCKED},
      {milliseconds(1), -5'000'001, SERVO_UNLOCKED},
      {kDefaultHostStepBoundary, 20'000'000, SERVO_LOCKED},  // host would decline: keep steering
      {kDefaultHostStepBoundary, 500'000'001, SERVO_UNLOCKED},
  };
  for (const Case& c : cases) {
    Pi pi(PiOptions{.current_freq = 0});
    pi.SetStepBoundary(c.boundary);
    Sample(pi, 0, At(0));
    Sample(pi, 0, At(16));
    const PiStep r = Sample(pi, c.offset, At(17));
    EXPECT_EQ(r.action, c.action) << c.offset;
    if (c.action == SERVO_UNLOCKED) {
      EXPECT_EQ(r.freq, 0);  // the previous result
      EXPECT_EQ(pi.core().count, 0);
    } else {
      EXPECT_EQ(r.freq, static_cast<int64_t>(c.offset * 0.1 + c.offset * 0.001));
    }
  }
}

TEST(PiTest, NoBoundWithoutMaximumAdjustmentAndNoOverflow) {
  Pi pi(PiOptions{.current_freq = 0});
  pi.SetStepBoundary(std::chrono::hours(1000));
  Sample(pi, 0, At(0));
  Sample(pi, 0, At(16));
  EXPECT_EQ(Sample(pi, 400'000'000, At(17)).freq, 40'400'000);  // beyond the PID's limit: unbounded

  // Offsets of many seconds: 1e9 x 1.8e19 needs the 128-bit product.
  Pi big(PiOptions{.current_freq = 0});
  Sample(big, -9e18, At(0));
  const PiStep r = Sample(big, 9e18, At(16));
  EXPECT_EQ(r.action, SERVO_JUMP);
  EXPECT_EQ(r.freq, 1'125'000'000'000'000'000);

  Pi limited(PiOptions{.max_adjust = 1000, .current_freq = 0});
  Sample(limited, 0, At(0));
  const PiStep l = Sample(limited, 4'000'000, At(16));
  EXPECT_EQ(l.freq, 1000);  // drift bounded by max_frequency, then rate-limited to +-1000
}

// The rate limit of the PI and linear-regression wrappers: cut toward zero, held within
// max_adjust of the last result, and a band that would leave the int64 range saturates instead
// of wrapping around (a wrapped band would pass any value or clamp to the wrong end).
TEST(LimitToMaxAdjustTest, HoldsWithinTheBandAndSaturatesAtTheRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    double r;
    int64_t max_adjust, last, want;
  };
  const Case cases[] = {
      {12'345.9, 0, 0, 12'345},  // no limit
      {-12'345.9, 0, 0, -12'345},
      {150.7, 100, 100, 150},  // within the band
      {500, 100, 100, 200},
      {-500, 100, 100, 0},
      {500, -100, 100, 200},  // a negative limit is its size
      {1e30, 10, kMax - 5, kMax},
      {-1e30, 10, kMin + 5, kMin},
      {-1e30, 10, kMax - 5, kMax - 15},
      {1e30, kMin, 0, kMax},
      {NAN, 1, 3, 2},  // NaN counts as 0, then held to the band
  };
  for (const Case& c : cases) {
    int64_t last = c.last;
    EXPECT_EQ(LimitToMaxAdjust(c.r, c.max_adjust, last), c.want)
        << c.r << " " << c.max_adjust << " " << c.last;
    EXPECT_EQ(last, c.want);
  }
}

// Independent weighted least squares over the newest n points of the ring.
void CheckFit(const LinRegServo& s, unsigned k) {
  const unsigned n = 1u << k;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (unsigned j = 0; j < n; ++j) {
    const LinRegPoint& p = s.points[(s.last_point + 64 - j) % 64];
    const double x = static_cast<double>(p.x - s.reference.x);
    const double y = static_cast<double>(p.y - s.reference.y);
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  const double intercept = (sy - slope * sx) / n;
  const LinRegResult& r = s.results[k - 2];
  EXPECT_NEAR(r.slope, slope, 1e-12) << k;
  EXPECT_NEAR(r.intercept, intercept, 1e-6 * std::max(1.0, std::fabs(intercept))) << k;
}

TEST(LinRegTest, UnlockedUntilFourPointsThenFitsAgreeWithDirectLeastSquares) {
  LinReg lr(0);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 70; ++i) {
    const double offset = 500.0 - 3.0 * i + static_cast<double>(rng() % 41) - 20;
    const PiStep r = Sample(lr, offset, At(i + (rng() % 100) * 1e-6));
    EXPECT_EQ(r.action, i < 3 ? SERVO_UNLOCKED : SERVO_LOCKED) << i;
    if (i < 3) {
      EXPECT_EQ(r.freq, 0);
    }
    lr.UpdateClockFreq(static_cast<double>(r.freq));
    const LinRegServo& s = lr.core();
    for (unsigned k = 2; k <= 6 && s.num_points >= (1u << k); ++k) CheckFit(s, k);
  }
  EXPECT_EQ(lr.core().num_points, 64u);
  EXPECT_GE(lr.core().size, 2u);

  lr.ResetServo();
  EXPECT_EQ(lr.core().num_points, 0u);
  EXPECT_EQ(lr.core().size, 0u);
  for (const auto& r : lr.core().results) {
    EXPECT_EQ(r.slope, 0);
    EXPECT_EQ(r.err_updates, 0);
  }
  EXPECT_EQ(Sample(lr, 0, At(100)).action, SERVO_UNLOCKED);
}

TEST(LinRegTest, ReadBackFrequencyScalesTheReferenceStep) {
  LinReg lr(0);
  lr.UpdateClockFreq(200);
  EXPECT_EQ(lr.core().clock_freq, -200);
  Sample(lr, 0, At(0));
  Sample(lr, 0, At(1));
  EXPECT_EQ(lr.core().reference.y, 1'000'000'000);
  EXPECT_EQ(lr.core().reference.x, static_cast<int64_t>(1e9 / (1 - 200 / 1e9)));
}

TEST(LinRegTest, SamplesAtOneLocalTimeGiveNoFit) {
  LinReg lr(77);
  for (int i = 0; i < 10; ++i) {
    const PiStep r = Sample(lr, 100 * i, At(3));
    EXPECT_EQ(r.action, SERVO_UNLOCKED) << i;
    EXPECT_EQ(r.freq, 77) << i;
  }
  for (const auto& r : lr.core().results) {
    EXPECT_TRUE(std::isfinite(r.slope));
    EXPECT_TRUE(std::isfinite(r.intercept));
  }
}

}  // namespace
}  // namespace quorvane::servo::algos
