#include "common/gofmt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

namespace quorvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(Quote, MatchesStrconvQuote) {
  const std::pair<std::string, const char*> cases[] = {
      {"", R"("")"},
      {"tab\there", R"("tab\there")"},
      {"quote\"", R"("quote\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01", R"("\x01")"},
      {"\x7f", R"("\x7f")"},
      {std::string(1, '\0'), R"("\x00")"},
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},      // truncated sequence: byte by byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\u0080", R"("\u0080")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u2028", R"("\u2028")"},
      {"\ufeff", R"("\ufeff")"},
      {"\u200f", R"("\u200f")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"é", "\"é\""},
      {"日本語 😀", "\"日本語 😀\""},
      {"\ufffd", "\"\ufffd\""},  // a real U+FFFD is printable
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

TEST(FormatFloat, MatchesPercentV) {
  const std::pair<double, const char*> cases[] = {
      {45, "45"},
      {1.4, "1.4"},
      {999999, "999999"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-5, "1e-05"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatFloat(v), want);
}

TEST(FormatFloat, Float32UsesItsOwnShortestDigits) {
  const std::pair<float, const char*> cases[] = {
      {1.4f, "1.4"},
      {1.0f, "1"},
      {0.1f, "0.1"},
      {16777216.0f, "1.6777216e+07"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatFloat32(v), want);
}

TEST(FormatFloat, AppendFloatLayouts) {
  struct Case {
    double v;
    char fmt;
    int bits;
    const char* want;
  };
  const Case cases[] = {
      {1.5, 'e', 64, "1.5e+00"},
      {0, 'e', 64, "0e+00"},
      {-1e100, 'e', 64, "-1e+100"},
      {1.25e-7, 'e', 64, "1.25e-07"},
      {1e21, 'f', 64, "1000000000000000000000"},
      {1.25e-7, 'f', 64, "0.000000125"},
      {12345678901234567890.0, 'f', 64, "12345678901234567000"},
      {static_cast<double>(1.4f), 'f', 32, "1.4"},
      {static_cast<double>(1.4f), 'f', 64, "1.399999976158142"},
  };
  for (const auto& c : cases) {
    std::string out = ">";
    AppendFloat(out, c.v, c.fmt, c.bits);
    EXPECT_EQ(out, std::string(">") + c.want);
  }
}

TEST(FormatFloat, LongestFixedLayouts) {
  std::string tiny;
  AppendFloat(tiny, -5e-324, 'f');
  EXPECT_EQ(tiny.size(), 327u);  // "-0." + 323 zeros + "5"
  EXPECT_EQ(tiny.substr(0, 5), "-0.00");
  EXPECT_EQ(tiny.back(), '5');
  std::string huge;
  AppendFloat(huge, -std::numeric_limits<double>::max(), 'f');
  EXPECT_EQ(huge.size(), 310u);
  EXPECT_EQ(huge.substr(0, 18), "-17976931348623157");
}

TEST(TitleCase, MatchesStringsTitle) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"ptp/server/domain0", "Ptp/Server/Domain0"},
      {"a-b_c", "A-B_c"},
      {"1abc", "1abc"},
      {"o'neil", "O'Neil"},
      {"hello  world", "Hello  World"},
      {"éte.x", "Éte.X"},
      {"ÿ ſ ı ß", "Ÿ S I ß"},
      {"a€b", "A€b"},                          // a non-ASCII symbol does not separate words
      {"x\u00a0y\u3000z", "X\u00a0Y\u3000Z"},  // Unicode spaces do
      {"łódź ωμέγα жук", "Łódź Ωμέγα Жук"},
      {"a\xff"
       "b c",
       "A\xff"
       "b C"},  // invalid bytes kept and not a separator
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TitleCase(in), want) << in;
}

// Time formatting in a chosen TZ; restores the process's zone afterwards.
class GoTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  static system_clock::time_point At(year_month_day day, nanoseconds since_midnight_utc) {
    return system_clock::time_point(sys_days(day).time_since_epoch() + since_midnight_utc);
  }

  std::optional<std::string> saved_;
};

TEST_F(GoTimeTest, UTCForms) {
  auto t = At(2024y / 3 / 5, 6h + 7min + 8s + 120ms);
  EXPECT_EQ(GoTimeStringUTC(t), "2024-03-05 06:07:08.12 +0000 UTC");
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-03-05T06:07:08.12Z");
  EXPECT_EQ(FormatRFC3339Millis(t), "2024-03-05T06:07:08.120Z");

  auto whole = At(2024y / 3 / 5, 6h);
  EXPECT_EQ(GoTimeStringUTC(whole), "2024-03-05 06:00:00 +0000 UTC");
  EXPECT_EQ(FormatRFC3339Nano(whole), "2024-03-05T06:00:00Z");
  EXPECT_EQ(FormatRFC3339Millis(whole), "2024-03-05T06:00:00.000Z");

  // Fractions are truncated, never rounded up into the next second.
  auto nano = At(1999y / 12 / 31, 23h + 59min + 59s + 999999999ns);
  EXPECT_EQ(FormatRFC3339Nano(nano), "1999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(FormatRFC3339Millis(nano), "1999-12-31T23:59:59.999Z");

  // Before the epoch the fraction still counts forward from the second.
  auto before = system_clock::time_point(-1500ms);
  EXPECT_EQ(FormatRFC3339Nano(before), "1969-12-31T23:59:58.5Z");

  // Calendar edges: a century that is not a leap year, a leap day.
  const std::pair<int64_t, const char*> dates[] = {
      {-2203891200, "1900-03-01T00:00:00Z"},
      {951868799, "2000-02-29T23:59:59Z"},
  };
  for (const auto& [secs, want] : dates) {
    EXPECT_EQ(FormatRFC3339Nano(system_clock::time_point(seconds(secs))), want);
  }
}

TEST_F(GoTimeTest, LocalZoneNameOffsetAndDST) {
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
  auto winter = At(2024y / 3 / 5, 5h + 7min + 8s + 120ms);
  EXPECT_EQ(GoTimeString(winter), "2024-03-05 06:07:08.12 +0100 CET");
  EXPECT_EQ(FormatLocalRFC3339Millis(winter), "2024-03-05T06:07:08.120+01:00");
  auto summer = At(2024y / 7 / 1, 10h);
  EXPECT_EQ(GoTimeString(summer), "2024-07-01 12:00:00 +0200 CEST");

  UseZone("<-0330>3:30");
  EXPECT_EQ(GoTimeString(At(2024y / 1 / 1, 0ns)), "2023-12-31 20:30:00 -0330 -0330");
  EXPECT_EQ(FormatLocalRFC3339Millis(At(2024y / 1 / 1, 0ns)), "2023-12-31T20:30:00.000-03:30");

  UseZone("UTC0");
  EXPECT_EQ(FormatLocalRFC3339Millis(At(2024y / 1 / 1, 1ms)), "2024-01-01T00:00:00.001Z");
}

// Times as JSON carries them: the offset they were written with survives printing and writing.
TEST(GoTimeValue, ParsesPrintsAndWritesBackWithItsOwnOffset) {
  struct Case {
    const char* in;
    const char* string;   // String()
    const char* rfc3339;  // RFC3339()
  };
  const Case cases[] = {
      {"2025-01-01T00:00:00.5+01:00", "2025-01-01 00:00:00.5 +0100 +0100",
       "2025-01-01T00:00:00.5+01:00"},
      {"2024-01-01T00:00:00Z", "2024-01-01 00:00:00 +0000 UTC", "2024-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59.123456789-03:30", "2024-02-29 23:59:59.123456789 -0330 -0330",
       "2024-02-29T23:59:59.123456789-03:30"},
      // Trailing zeros of the fraction are not needed; digits past the ninth are dropped.
      {"2024-06-01T12:00:00.250000Z", "2024-06-01 12:00:00.25 +0000 UTC",
       "2024-06-01T12:00:00.25Z"},
      {"2024-06-01T12:00:00.1234567891Z", "2024-06-01 12:00:00.123456789 +0000 UTC",
       "2024-06-01T12:00:00.123456789Z"},
      // A numeric zero offset is a fixed zone in text, written back as "Z".
      {"2024-06-01T12:00:00+00:00", "2024-06-01 12:00:00 +0000 +0000", "2024-06-01T12:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01 00:00:00 +0000 UTC", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = GoTime::ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(t->String(), c.string) << c.in;
    EXPECT_EQ(t->RFC3339(), c.rfc3339) << c.in;
  }

  // The instant is the UTC one whatever the offset.
  auto plus = GoTime::ParseRFC3339("2025-01-01T01:00:00+01:00");
  auto zulu = GoTime::ParseRFC3339("2025-01-01T00:00:00Z");
  ASSERT_TRUE(plus && zulu);
  EXPECT_TRUE(plus->Equal(*zulu));
  EXPECT_EQ(plus->TimePoint(),
            system_clock::time_point(sys_days(2025y / 1 / 1).time_since_epoch()));
  EXPECT_TRUE(GoTime::ParseRFC3339("2025-01-01T00:00:00.000000001Z")->After(*zulu));
  EXPECT_TRUE(GoTime().Before(*zulu));
}

TEST(GoTimeValue, ZeroTimeIsDistinguishable) {
  GoTime zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_TRUE(GoTime::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_FALSE(GoTime::FromTimePoint(system_clock::time_point{}).IsZero());
  EXPECT_EQ(GoTime::FromTimePoint(system_clock::time_point(-1500ms)).RFC3339(),
            "1969-12-31T23:59:58.5Z");
}

TEST(GoTimeValue, RefusesMalformedTexts) {
  for (const char* bad : {
           "2025-01-01T00:00:00",        // missing offset
           "2025-13-01T00:00:00Z",       // bad month
           "2025-00-01T00:00:00Z",       // bad month
           "2025-01-01T25:00:00Z",       // hour 25
           "2025-02-29T00:00:00Z",       // no leap day in 2025
           "2025-01-01T00:60:00Z",       // minute 60
           "2025-01-01 00:00:00Z",       // space for T
           "2025-01-01t00:00:00Z",       // lower-case t
           "2025-01-01T00:00:00.Z",      // fraction without digits
           "2025-01-01T00:00:00+0100",   // offset without colon
           "2025-01-01T00:00:00+24:00",  // offset hour out of range
           "2025-01-01T00:00:00Zjunk",   // trailing text
           "+2025-01-01T00:00:00Z",      // sign
           "",
       }) {
    EXPECT_FALSE(GoTime::ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(GoMonotonicSuffix, SignedSecondsWithNineDigits) {
  EXPECT_THAT(GoMonotonicSuffix(), ::testing::MatchesRegex(R"( m=\+[0-9]+\.[0-9]{9})"));
}

}  // namespace
}  // namespace quorvane
