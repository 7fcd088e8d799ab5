#include "clocksync/servo/filters/kalman.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvane::servo::filters {
namespace {

// F = [[1, 1], [0, 1]], B = (-1, 0), H = (1, 0), Q = I, R = 20, seeded with P = diag(R, R).
TEST(KalmanFilterTest, FollowsAHandWorkedSequence) {
  KalmanFilter k("system");
  EXPECT_EQ(k.id(), "system");
  EXPECT_EQ(k.correction_factor(), 20.0);

  // 1: the seed. x = (1000, 0), P = diag(20, 20).
  EXPECT_EQ(k.AddValue(1000, 0), 1000);
  EXPECT_EQ(k.State()[1], 0);

  // 2: z = 1100, u = 0. Prediction x = (1000, 0), P = [[41, 20], [20, 21]]; S = 61,
  // K = (41/61, 20/61), innovation 100: x = (1000 + 4100/61, 2000/61),
  // P = [[820/61, 400/61], [400/61, 881/61]].
  EXPECT_DOUBLE_EQ(k.AddValue(1100, 0), 1000 + 4100.0 / 61);
  EXPECT_DOUBLE_EQ(k.State()[1], 2000.0 / 61);
  EXPECT_DOUBLE_EQ(k.Covariance()[0][0], 820.0 / 61);
  EXPECT_DOUBLE_EQ(k.Covariance()[0][1], 400.0 / 61);
  EXPECT_DOUBLE_EQ(k.Covariance()[1][0], 400.0 / 61);
  EXPECT_DOUBLE_EQ(k.Covariance()[1][1], 881.0 / 61);

  // 3: z = 1150 with a correction of 50 in force. Prediction: offset 1000 + 4100/61 + 2000/61
  // - 50 = 1050, rate 2000/61; P = [[2501/61 + 1, 1281/61], [1281/61, 881/61 + 1]]
  // = [[42, 21], [21, 942/61]]. S = 62, K = (21/31, 21/62), innovation 100:
  // x = (1050 + 2100/31, 2000/61 + 1050/31), P00 = 10/31 x 42, P01 = 10/31 x 21,
  // P11 = 942/61 - 21/62 x 21.
  EXPECT_DOUBLE_EQ(k.AddValue(1150, 50), 1050 + 2100.0 / 31);
  EXPECT_DOUBLE_EQ(k.State()[1], 2000.0 / 61 + 1050.0 / 31);
  EXPECT_DOUBLE_EQ(k.Covariance()[0][0], 420.0 / 31);
  EXPECT_DOUBLE_EQ(k.Covariance()[0][1], 210.0 / 31);
  EXPECT_DOUBLE_EQ(k.Covariance()[1][0], 210.0 / 31);
  EXPECT_DOUBLE_EQ(k.Covariance()[1][1], 942.0 / 61 - 441.0 / 62);
  EXPECT_EQ(k.Updates(), 3u);
}

TEST(KalmanFilterTest, LearnsAConstantRateAndItsCorrection) {
  // A clock 3 ns per cycle slow: the filter's rate converges to 3 and its offset to the truth.
  KalmanFilter k("system");
  double truth = 500;
  for (int i = 0; i < 200; ++i, truth += 3) k.AddValue(truth, 0);
  EXPECT_NEAR(k.State()[1], 3, 1e-6);
  EXPECT_NEAR(k.State()[0], truth - 3, 1e-6);
  // A correction of 3 per cycle stops the drift; the filter predicts it and does not read it as
  // a change of the clock's own rate.
  const double held = truth - 3;
  for (int i = 0; i < 5; ++i) k.AddValue(held, 3);
  EXPECT_NEAR(k.State()[0], held, 1e-6);
  EXPECT_NEAR(k.State()[1], 3, 1e-6);
}

TEST(KalmanFilterTest, NonFiniteOrOverflowingInputLeavesTheStateAlone) {
  KalmanFilter k("system");
  EXPECT_EQ(k.AddValue(NAN, 0), 0);  // not even a seed
  EXPECT_EQ(k.Updates(), 0u);
  k.AddValue(100, 0);
  k.AddValue(110, 0);
  const auto state = k.State();
  const auto cov = k.Covariance();
  const double inf = std::numeric_limits<double>::infinity();
  for (auto [z, u] : {std::pair{NAN, 0.0}, {inf, 0.0}, {-inf, 0.0}, {120.0, NAN}, {1e308, 1e308}}) {
    EXPECT_EQ(k.AddValue(z, u), state[0]) << z << " " << u;
    EXPECT_EQ(k.State(), state);
    EXPECT_EQ(k.Covariance(), cov);
  }
  EXPECT_EQ(k.Updates(), 2u);
  EXPECT_TRUE(std::isfinite(k.AddValue(120, 0)));
}

}  // namespace
}  // namespace quorvane::servo::filters
