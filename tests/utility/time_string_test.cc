/*
 * Checks which texts ParseTimeString turns into nanoseconds, whole days among them, and the exact
 * messages for those it rejects.
 */
#include "utility/time_string.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::utility {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;

TEST(ParseTimeStringTest, DurationsAndDays) {
  struct Case {
    std::string text;
    nanoseconds want;
  } cases[] = {
      {"500ms", milliseconds(500)},
      {"5m", minutes(5)},
      {"1h30m", minutes(90)},
      {"-2.5s", milliseconds(-2500)},
      {"1.5µs", nanoseconds(1500)},
      {"7d", hours(168)},
      {"2d", hours(48)},
      {"-1d", hours(-24)},
      {"+3d", hours(72)},
      {"0d", nanoseconds(0)},
      {"106751d", hours(24LL * 106751)},
      {"-106751d", hours(-24LL * 106751)},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> r = ParseTimeString(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ParseTimeStringTest, Errors) {
  EXPECT_EQ(ParseTimeString("").message(), "time string is empty");
  // Zero is accepted as "0d" above but not as "0s" or "0", and days take no fraction, though
  // seconds do.
  for (const char* text : {"0s", "0", "abc", "1.5d", "d", "-d", "1 d", "106752d",
                           "99999999999999999999d", "5", "1x", "d5", "1dd"}) {
    Result<nanoseconds> r = ParseTimeString(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.message(), std::string("time string is not valid: ") + text);
  }
}

}  // namespace
}  // namespace quorvane::utility
