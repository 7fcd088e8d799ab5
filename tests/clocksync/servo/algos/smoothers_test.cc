/*
 * Checks the integer window smoothers and the floating-point statistics against answers worked out
 * by hand or by brute force. Small literal sequences pin down eviction, rounding and reset, and a
 * seeded random run compares the median with a freshly sorted window. The statistics part covers
 * too few values, a ring that has wrapped, and squares too large for 64 bits.
 */
#include "clocksync/servo/algos/smoothers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <vector>

namespace quorvane::servo::algos {
namespace {

using ::testing::ElementsAreArray;

std::vector<int64_t> Feed(PathDelaySmoother& s, const std::vector<int64_t>& in) {
  std::vector<int64_t> out;
  for (int64_t v : in) out.push_back(s.Sample(v));
  return out;
}

TEST(SmootherTest, KnownSequences) {
  auto m4 = NewMovingMedian(4);
  // An even count averages the two middle values: 10, 20, 30, 41 gives (20 + 30) / 2 = 25. Then 5
  // evicts 10, and the middle pair is still 20 and 30.
  EXPECT_THAT(Feed(*m4, {10, 20, 30, 41, 5}), ElementsAreArray({10, 15, 20, 25, 25}));
  EXPECT_EQ(m4->GetMovingMedian(), 25);
  m4->Reset();
  EXPECT_EQ(m4->Sample(7), 7);

  auto m2 = NewMovingMedian(2);
  EXPECT_THAT(Feed(*m2, {-3, -4}), ElementsAreArray({-3, -3}));  // -7 / 2 toward zero
  auto m1 = NewMovingMedian(1);
  EXPECT_THAT(Feed(*m1, {5, -9, 100}), ElementsAreArray({5, -9, 100}));
  auto big = NewMovingMedian(2);
  // Adding the two middle values directly would overflow int64.
  EXPECT_EQ(Feed(*big, {INT64_MAX, INT64_MAX}).back(), INT64_MAX);

  auto min3 = NewMovingMinimum(3);
  // The 3 stays the minimum until 8 pushes it out, leaving 7, 9, 8.
  EXPECT_THAT(Feed(*min3, {5, 3, 7, 9, 8}), ElementsAreArray({5, 3, 3, 3, 7}));
  min3->Reset();
  EXPECT_EQ(min3->Sample(2000), 2000);  // not the preset slots

  EXPECT_EQ(NewMovingMedian(0), nullptr);
  EXPECT_EQ(NewMovingMinimum(-1), nullptr);
}

TEST(SmootherTest, MovingMedianMatchesBruteForce) {
  std::mt19937_64 rng(3);
  for (int size : {1, 2, 5, 150}) {
    MovingMedian m(size);
    std::deque<int64_t> window;
    for (int i = 0; i < 2000; ++i) {
      // By now even the 150-wide window is full, so anything surviving the reset would show up as
      // a mismatch.
      if (i == 1000) {
        m.Reset();
        window.clear();
      }
      // The cast comes before the subtraction, which would otherwise wrap in unsigned arithmetic;
      // the range is -20 to 20.
      const int64_t v = static_cast<int64_t>(rng() % 41) - 20;  // many equal values
      window.push_back(v);
      if (static_cast<int>(window.size()) > size) window.pop_front();
      std::vector<int64_t> sorted(window.begin(), window.end());
      std::sort(sorted.begin(), sorted.end());
      const size_t n = sorted.size(), h = n / 2;
      const int64_t want = n % 2 ? sorted[h] : (sorted[h - 1] + sorted[h]) / 2;
      ASSERT_EQ(m.Sample(v), want) << "size " << size << " step " << i;
    }
  }
}

TEST(StdDevTest, EmptySingleAndPair) {
  StdDev s(100);
  EXPECT_EQ(s.GetMean(), 1e9);
  EXPECT_EQ(s.GetVariance(), 1e9);
  EXPECT_EQ(s.GetStdDev(), 1e9);
  EXPECT_EQ(s.Weight(), 0);
  EXPECT_THAT(s.GetResults(), ::testing::Each(0.0));  // the empty answer is not recorded

  s.AddValue(5);
  EXPECT_EQ(s.Mean(), 5);
  EXPECT_TRUE(std::isnan(s.Variance()));
  EXPECT_TRUE(std::isnan(s.GetStdDev()));

  StdDev p(100);
  p.AddValue(1);
  p.AddValue(3);
  EXPECT_EQ(p.GetMean(), 2);
  // Divided by n - 1: (1 + 1) / 1 = 2.
  EXPECT_EQ(p.GetVariance(), 2);
  EXPECT_DOUBLE_EQ(p.GetStdDev(), std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(p.GetResults()[0], std::sqrt(2.0));
  EXPECT_EQ(p.Weight(), 2);
}

TEST(StdDevTest, RingKeepsTheLastValuesAndMatchesTwoPassVariance) {
  StdDev s(100);
  for (int v = 1; v <= 150; ++v) s.AddValue(1e9 + v);  // large offset: the compensation matters
  EXPECT_EQ(s.GetN(), 100);
  EXPECT_EQ(s.Weight(), 100);
  const auto data = s.GetData();
  ASSERT_EQ(data.size(), 100u);
  // Value 101 wraps to slot 0 and 150 lands in slot 49, so slot 50 holds the oldest value left,
  // 51.
  EXPECT_EQ(data[0], 1e9 + 101);
  EXPECT_EQ(data[49], 1e9 + 150);
  EXPECT_EQ(data[50], 1e9 + 51);
  EXPECT_DOUBLE_EQ(s.GetMean(), 1e9 + 100.5);
  EXPECT_NEAR(s.GetVariance(), 841.6666666666666, 1e-9);  // values 51..150
}

TEST(RMSTest, IntegerMeanSquareAndNoOverflow) {
  RMS r;
  EXPECT_EQ(r.Get(), 0);
  r.Add(3);
  r.Add(-4);
  EXPECT_EQ(r.Get(), 3);  // sqrt(25 / 2 = 12) cut
  r.Reset();
  for (int i = 0; i < 10; ++i) r.Add(5'000'000'000);  // 5 s: squares leave the int64 range
  EXPECT_EQ(r.Get(), 5'000'000'000);
  r.Reset();
  // Each square is 2^126, so eight add up to 2^129, beyond even 128 bits; only the sign is
  // checked.
  for (int i = 0; i < 8; ++i) r.Add(INT64_MIN);
  EXPECT_GT(r.Get(), 0);
}

}  // namespace
}  // namespace quorvane::servo::algos
