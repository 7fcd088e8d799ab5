/*
 * Checks an outlier filter that keeps a sorted window of recent samples and rejects values too far
 * outside two order statistics of it. IsFiltered judges a sample and files it, while
 * IsFilteredCache gives a verdict without changing the window or the run of rejections. A filter
 * has to take one sample more than its window size before it can reject, so the tests warm it up
 * first.
 */
#include "clocksync/servo/filters/filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace quorvane::servo::filters {
namespace {

TEST(FilterConfigTest, TypesAndConfigNames) {
  struct Case {
    int type;
    int size;
    double coefficient;
    int upper;
    int lower;
  };
  // The limits are zero-based positions in the sorted window. The relaxed type keeps 89 with 200
  // samples, so its upper bound lies below the median.
  for (const Case& c :
       {Case{BIG_FILTER_STRICT, 100, 3.0, 89, 10}, Case{SMALL_FILTER, 20, 3.0, 17, 2},
        Case{BIG_FILTER_MODERATE, 100, 10.0, 89, 10},
        Case{BIG_FILTER_RELAXED, 200, 30.0, 89, 10}}) {
    FilterConfig f = NewFilterConfig(c.type, true);
    EXPECT_EQ(f.filterType, c.type);
    EXPECT_EQ(f.filterSize, c.size) << c.type;
    EXPECT_EQ(f.rangeCoefficient, c.coefficient) << c.type;
    EXPECT_EQ(f.higherLimit, c.upper) << c.type;
    EXPECT_EQ(f.lowerLimit, c.lower) << c.type;
  }
  // A type that is not known falls back to the strict settings.
  EXPECT_EQ(NewFilterConfig(3, true).filterType, BIG_FILTER_STRICT);
  EXPECT_EQ(GetFilterFromConfig("strict"), 1);
  EXPECT_EQ(GetFilterFromConfig("moderate"), 4);
  EXPECT_EQ(GetFilterFromConfig("relaxed"), 5);
  // Names are case-sensitive; one that does not match gives the same type as "strict".
  EXPECT_EQ(GetFilterFromConfig("Relaxed"), 1);
  EXPECT_EQ(GetFilterFromConfig(""), 1);
}

// A strict filter after 101 samples of 0: every bound and the margin are 0.
class WarmFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 100 samples fill the window and the 101st is still accepted unjudged, so the next call is
    // the first that can reject.
    for (int i = 0; i < 101; ++i) ASSERT_FALSE(f_.IsFiltered(0)) << i;
  }
  NoneGaussianFilter f_{BIG_FILTER_STRICT, true, "src"};
};

TEST_F(WarmFilterTest, DeadBandAroundZeroIsNeverAnOutlier) {
  EXPECT_TRUE(f_.IsFilteredCache(1000));
  EXPECT_FALSE(f_.IsFilteredCache(10));
  EXPECT_FALSE(f_.IsFilteredCache(-10));
  EXPECT_TRUE(f_.IsFilteredCache(-11));
  EXPECT_FALSE(f_.IsFiltered(10));
  EXPECT_FALSE(f_.IsFiltered(-10));
  EXPECT_TRUE(f_.IsFiltered(1000));
  EXPECT_EQ(f_.higher(), 0);
  EXPECT_EQ(f_.lower(), 0);
}

TEST_F(WarmFilterTest, RunOfFiveRejectionsThenOneIsLetThrough) {
  // Rejected samples enter the window too. The seven values of 1000 in this test take sorted
  // positions 93 to 99, so the upper bound at 89 stays 0.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(f_.IsFiltered(1000)) << i;
  EXPECT_EQ(f_.outliers_in_a_row(), 5);
  EXPECT_FALSE(f_.IsFilteredCache(1000));  // would be let through; changes nothing
  EXPECT_EQ(f_.outliers_in_a_row(), 5);
  EXPECT_FALSE(f_.IsFiltered(1000));  // the sixth resets the run
  EXPECT_EQ(f_.outliers_in_a_row(), 0);
  EXPECT_TRUE(f_.IsFiltered(1000));

  // An accepted ordinary sample between rejections resets the run as well.
  EXPECT_TRUE(f_.IsFiltered(-1000));
  EXPECT_FALSE(f_.IsFiltered(0));
  EXPECT_EQ(f_.outliers_in_a_row(), 0);
}

TEST(FilterTest, WarmUpAndDisabledFilterRejectNothing) {
  for (int type : {BIG_FILTER_STRICT, SMALL_FILTER, BIG_FILTER_RELAXED}) {
    NoneGaussianFilter f(type, true, "src");
    const int n = f.config().filterSize;
    for (int i = 0; i <= n; ++i) {
      EXPECT_FALSE(f.IsFilteredCache(1'000'000)) << type << " " << i;
      EXPECT_FALSE(f.IsFiltered(i % 2 == 0 ? 0 : 1'000'000'000)) << type << " " << i;
    }
    EXPECT_EQ(f.outliers_in_a_row(), 0);
  }
  NoneGaussianFilter off(BIG_FILTER_STRICT, false, "src");
  // The jump at 150 comes after the 101 samples of warm-up, where an enabled filter would judge
  // it.
  for (int i = 0; i < 300; ++i) {
    EXPECT_FALSE(off.IsFiltered(i < 150 ? 0 : 1'000'000));
    EXPECT_FALSE(off.IsFilteredCache(1'000'000));
  }
}

// The incremental sorted window must agree with a fresh sort of the ring at every step, for
// every filter type, with duplicates and values at the int64 extremes.
TEST(FilterTest, IncrementalWindowMatchesSelectionOnACopy) {
  std::mt19937_64 rng(7);
  for (int type : {BIG_FILTER_STRICT, SMALL_FILTER, BIG_FILTER_MODERATE, BIG_FILTER_RELAXED}) {
    NoneGaussianFilter f(type, true, "src");
    const FilterConfig c = f.config();
    std::vector<int64_t> ring(c.filterSize, 0);
    for (int i = 0; i < 3000; ++i) {
      int64_t x;
      switch (rng() % 5) {
        case 0:
          x = static_cast<int64_t>(rng() % 7) - 3;
          break;  // many duplicates
        case 1:
          x = std::numeric_limits<int64_t>::max() - static_cast<int64_t>(rng() % 3);
          break;
        case 2:
          x = std::numeric_limits<int64_t>::min() + static_cast<int64_t>(rng() % 3);
          break;
        default:
          x = static_cast<int64_t>(rng() % 2'000'001) - 1'000'000;
      }
      // The ring overwrites its oldest entry whatever the verdict, because the filter's window
      // also keeps rejected samples.
      ring[i % c.filterSize] = x;
      const bool rejected = f.IsFiltered(x);
      if (i <= c.filterSize) {
        EXPECT_FALSE(rejected);
        continue;
      }
      std::vector<int64_t> copy = ring;
      std::nth_element(copy.begin(), copy.begin() + c.higherLimit, copy.end());
      ASSERT_EQ(f.higher(), copy[c.higherLimit]) << type << " step " << i;
      // Reusing the rearranged copy is fine: nth_element changes the order of the values, not the
      // set.
      std::nth_element(copy.begin(), copy.begin() + c.lowerLimit, copy.end());
      ASSERT_EQ(f.lower(), copy[c.lowerLimit]) << type << " step " << i;
    }
  }
}

TEST(FilterTest, RelaxedUpperBoundFollowsThe90thSmallest) {
  NoneGaussianFilter f(BIG_FILTER_RELAXED, true, "src");
  for (int i = 0; i < 201; ++i) ASSERT_FALSE(f.IsFiltered(0));
  // Rising values replace the zeros one by one; the 90th smallest stays 0 until 111 of the 200
  // are non-zero.
  for (int i = 1; i <= 120; ++i) {
    f.IsFiltered(i);
    // After 120 steps 80 zeros remain, so position 89 holds the tenth non-zero value: 120 - 110 =
    // 10.
    EXPECT_EQ(f.higher(), i <= 110 ? 0 : i - 110) << i;
  }
}

TEST(FilterTest, ConcurrentFullAndCachedTests) {
  NoneGaussianFilter f(SMALL_FILTER, true, "src");
  // 21 samples finish the warm-up before the writer starts; an unfinished one would let the
  // outlier through and spoil the count.
  for (int i = 0; i <= 20; ++i) f.IsFiltered(i);
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) f.IsFiltered(i % 100);
  });
  int rejected = 0;
  // The exact count also needs the writer to stay short of five rejections in a row, since a full
  // run makes the cached test return false.
  for (int i = 0; i < 20000; ++i) rejected += f.IsFilteredCache(1'000'000'000) ? 1 : 0;
  writer.join();
  EXPECT_EQ(rejected, 20000);  // the writer's samples all lie inside the band
}

}  // namespace
}  // namespace quorvane::servo::filters
