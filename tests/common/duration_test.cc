#include "common/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quorvane {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(FormatDuration, MatchesGo) {
  const std::pair<nanoseconds, const char*> cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {milliseconds(500), "500ms"},
      {nanoseconds(1000001), "1.000001ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {seconds(1), "1s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {minutes(15), "15m0s"},
      {hours(168), "168h0m0s"},
      {hours(1) + seconds(1), "1h0m1s"},
      {milliseconds(-2500), "-2.5s"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(ParseDuration, AcceptsGoSyntax) {
  const std::pair<const char*, nanoseconds> cases[] = {
      {"0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", nanoseconds(100001000000)},
      {"1.5h", minutes(90)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},  // micro sign
      {"12\u03bcs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"3h30m", minutes(210)},
      {"10.5s4m", seconds(250) + milliseconds(500)},
      {"-2m3.4s", -(seconds(123) + milliseconds(400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      // Fractions rounded as Go rounds them (float64 scale, truncation).
      {"0.3333333333333333333h", minutes(20)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036854775.808us", nanoseconds(kMin)},
  };
  for (const auto& [in, want] : cases) {
    auto r = ParseDuration(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.message();
    EXPECT_EQ(r->count(), want.count()) << in;
  }
}

TEST(ParseDuration, ErrorsCarryGoTexts) {
  const std::pair<std::string, const char*> cases[] = {
      {"", R"(time: invalid duration "")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h2x3s", R"(time: unknown unit "x" in duration "1h2x3s")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      // The time package quotes bytes outside printable ASCII as \x escapes.
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\t\"", R"(time: invalid duration "\x09\"")"},
  };
  for (const auto& [in, want] : cases) {
    auto r = ParseDuration(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.message(), want);
  }
}

TEST(Duration, FormatRoundTripsThroughParse) {
  const int64_t values[] = {1, 999, 1001, 1500000, 59999999999, 3600000000001, kMax, kMin, -1};
  for (int64_t v : values) {
    auto r = ParseDuration(FormatDuration(nanoseconds(v)));
    ASSERT_TRUE(r.ok()) << v;
    EXPECT_EQ(r->count(), v);
  }
}

}  // namespace
}  // namespace quorvane
