/*
 * Pins the average's integer arithmetic: twenty samples are only collected and return 0, the next
 * call returns their truncated mean, and later calls move the average by 2/21 of the difference.
 */
#include "clocksync/servo/filters/ema.h"

#include <gtest/gtest.h>

namespace quorvane::servo::filters {
namespace {

TEST(EMATest, WarmUpSeedAndSmoothing) {
  EXPECT_DOUBLE_EQ(kEMAFactor, 0.09523809523809523);
  EMA ema;
  for (int v = 1; v <= 20; ++v) {
    EXPECT_EQ(ema.AddValue(v), 0) << v;
    EXPECT_EQ(ema.GetValue(), 0);
  }
  // The 21st value only triggers the seed: 210 / 20 = 10.5, truncated.
  EXPECT_EQ(ema.AddValue(1'000'000), 10);
  EXPECT_EQ(ema.GetPreviousValue(), 0);
  EXPECT_EQ(ema.AddValue(31), 12);  // 21 x 2/21 = 2.0 exactly
  EXPECT_EQ(ema.GetPreviousValue(), 10);
  EXPECT_EQ(ema.GetValue(), 12);
}

TEST(EMATest, NegativeValuesTruncateTowardZero) {
  EMA ema;
  for (int v = 1; v <= 20; ++v) ema.AddValue(-v);
  EXPECT_EQ(ema.AddValue(0), -10);
  // (-31 + 10) x 2/21 = -2, plus -10.
  EXPECT_EQ(ema.AddValue(-31), -12);
}

TEST(EMATest, ExtremeValuesDoNotOverflow) {
  EMA ema;
  for (int i = 0; i < 20; ++i) ema.AddValue(INT64_MAX);
  EXPECT_EQ(ema.AddValue(0), INT64_MAX);
  // INT64_MIN - INT64_MAX does not fit in int64. A step of 2/21 of it leaves about 0.81 x
  // INT64_MAX, hence the two bounds.
  const int64_t v = ema.AddValue(INT64_MIN);
  EXPECT_LT(v, INT64_MAX);
  EXPECT_GT(v, 0);
}

}  // namespace
}  // namespace quorvane::servo::filters
