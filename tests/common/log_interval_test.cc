/*
 * Checks the conversion of base-two logarithms of seconds to nanoseconds, with the exponent
 * clamped to -7..7 and without that clamp.
 */
#include "common/log_interval.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quorvane {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(LogInterval, MessageIntervalsAreClampedToMinus7To7) {
  const std::pair<int, std::int64_t> cases[] = {
      {0, 1'000'000'000}, {3, 8'000'000'000},    {-3, 125'000'000},      {7, 128'000'000'000},
      {-7, 7'812'500},    {8, 128'000'000'000},  {127, 128'000'000'000}, {-8, 7'812'500},
      {-128, 7'812'500},  {33, 128'000'000'000}, {-64, 7'812'500},       {1000, 128'000'000'000},
  };
  for (auto [in, ns] : cases) EXPECT_EQ(LogIntervalToDuration(in).count(), ns) << in;
}

TEST(LogInterval, AnyExponentSaturatesOrVanishes) {
  // Fractions are cut off: 2^-29 s is about 1.86 ns and gives 1. 2^33 s still fits in 64 bits, 34
  // and 63 saturate, while 64 and 127 give zero.
  const std::pair<int, std::int64_t> cases[] = {
      {-20, 953},
      {-29, 1},
      {-30, 0},
      {-63, 0},
      {-64, 0},
      {-128, 0},
      {33, 8'589'934'592'000'000'000},
      {34, kMax},
      {63, kMax},
      {64, 0},
      {127, 0},
  };
  for (auto [in, ns] : cases) EXPECT_EQ(Log2SecondsToDuration(in).count(), ns) << in;
}

}  // namespace
}  // namespace quorvane
