#include "common/numeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvane {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(TruncToInt64, TruncatesAndSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, int64_t> cases[] = {
      {std::nan(""), 0},
      {inf, kMax},
      {-inf, kMin},
      {1e19, kMax},
      {-1e19, kMin},
      {9223372036854775808.0, kMax},  // 2^63: one past the range
      {-9223372036854775808.0, kMin},
      {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
      {1.9, 1},
      {-1.9, -1},
      {0.5, 0},
      {-0.0, 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TruncToInt64(in), want) << in;
}

TEST(SaturatingAbs, MinSaturates) {
  EXPECT_EQ(SaturatingAbs(kMin), kMax);
  EXPECT_EQ(SaturatingAbs(kMin + 1), kMax);
  EXPECT_EQ(SaturatingAbs(-5), 5);
  EXPECT_EQ(SaturatingAbs(kMax), kMax);
  EXPECT_EQ(SaturatingAbs(0), 0);
}

TEST(Int128Sum, SumsBeyondInt64) {
  Int128Sum s;
  EXPECT_EQ(s.Mean(), 0.0);
  for (int i = 0; i < 4; ++i) s.Add(kMax);
  EXPECT_EQ(s.count(), 4);
  EXPECT_TRUE(s.sum() == static_cast<__int128>(kMax) * 4);
  EXPECT_EQ(s.Mean(), static_cast<double>(kMax));

  s.Reset();
  s.Add(kMin);
  s.Add(kMin);
  s.Add(kMax);
  EXPECT_DOUBLE_EQ(s.Mean(), (2.0 * static_cast<double>(kMin) + static_cast<double>(kMax)) / 3);

  s.Reset();
  s.Add(-3);
  s.Add(0);
  EXPECT_EQ(s.Mean(), -1.5);
}

}  // namespace
}  // namespace quorvane
