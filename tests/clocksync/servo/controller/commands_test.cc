/*
 * Checks the text and JSON that the clock and servo show commands produce, the replies of the set
 * commands, and the number parsers. The fixture tests call Make() first, which builds the
 * controllers over the simulated clock and passes them the registry; Run and RunJSON then send
 * command lines through that registry. Time zone and adjusttime backend are process-wide, so the
 * fixture sets them before each test and puts them back afterwards. The set command and parser
 * tests need no controller and call the functions directly.
 */
#include "clocksync/servo/controller/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "clocksync/hostclocks/commands.h"
#include "clocksync/servo/algos/pid.h"
#include "common/json_writer.h"
#include "fixture.h"
#include "interactive/registry/show.h"

namespace quorvane::servo {
namespace {

using namespace std::chrono_literals;

class CommandsTest : public testing::ServoTest {
 protected:
  void SetUp() override {
    ServoTest::SetUp();
    const char* tz = std::getenv("TZ");
    // Copied into a string because the setenv below may invalidate the pointer from getenv. An
    // unset TZ is kept apart from an empty one, so TearDown knows whether to restore or unset it.
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "Europe/Berlin", 1);
    // Makes the C library reread TZ; changing the environment alone need not affect later local
    // time conversions.
    tzset();
    adjusttime::SetBackendForTest(&Sim());
  }
  void TearDown() override {
    // The simulated clock dies with the fixture, so the global pointer to it must be cleared
    // first.
    adjusttime::SetBackendForTest(nullptr);
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    ServoTest::TearDown();
  }
  // Moves true time to 2024-03-05 05:07:08.12 UTC (06:07:08.12 CET).
  void AtGoldenTime() {
    auto target = std::chrono::system_clock::time_point(std::chrono::seconds(1709615228) + 120ms);
    // Advance takes a difference, so the target is reached from whatever wall time the clock shows
    // now. Call this before filing measurements whose timestamps a test compares.
    truth_.Advance(target - truth_.WallNow());
  }
  std::string Run(const std::string& line) { return registry_.ProcessCmd(line, nullptr); }
  std::string RunJSON(const std::string& line) {
    auto r = registry::ProcessShowCommandJSON(registry_, line);
    auto j = ToJSON(r.Data);
    // A failed conversion gives an empty string, so the caller's comparison fails instead of an
    // empty result being dereferenced.
    return j.ok() ? *j : "";
  }

  std::optional<std::string> saved_tz_;
};

TEST_F(CommandsTest, ShowClocksOffsetHasOneSystemMasterRow) {
  Make();
  AtGoldenTime();
  // -1'500'000 ns shows as "-1.5ms" in the text but stays a plain nanosecond count in the JSON.
  host_->GetMasterHostClock()->SetMeasurement(-1'500'000, Sim().GetPreciseTime());
  EXPECT_EQ(hostclocks::GetAllClockOffsets(*host_),
            "Clock  Role   Clock Offset PHC Offset Time                             \n"
            "system master -1.5ms       0s         2024-03-05 06:07:08.12 +0100 CET \n");
  EXPECT_EQ(RunJSON("show clocks offset"),
            R"({"clocks":[{"clock":"system","role":"master","clock_offset_ns":-1500000,)"
            R"("phc_offset_ns":0,"time":"2024-03-05T06:07:08.12+01:00"}]})");
}

TEST_F(CommandsTest, ShowTaiOffsetFollowsTheBootstrap) {
  // Must precede Make(), which constructs the host clock controller from config_.
  config_.clock_sync.advanced.linux_specific.tai_offset = "auto";
  Make();
  const std::string note =
      "Note: current offset value is a hardcoded fallback; no NMEA/PTP source has taken over "
      "yet.\n";
  EXPECT_EQ(
      Run("show tai offset"),
      "TAI-UTC offset:       0s\nConfigured strategy:  auto\nActive source:        not-set\n" +
          note);
  EXPECT_EQ(RunJSON("show tai offset"),
            R"({"offset_ns":0,"configured_strategy":"auto","active_source":"not-set",)"
            R"("fallback_active":true})");
  truth_.Advance(hostclocks::kTaiBootstrapDelay + 1s);
  std::string text;
  // The new offset may appear a little after the clock moves, so poll up to 2000 times, 1 ms
  // apart, and leave at the first match.
  for (int i = 0; i < 2000; ++i) {
    text = Run("show tai offset");
    if (text.rfind("TAI-UTC offset:       37s\n", 0) == 0) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_THAT(text, ::testing::StartsWith("TAI-UTC offset:       37s\n"));
  // The note remains at 37s: the bootstrap value is itself a fallback, not one taken from a
  // source.
  EXPECT_THAT(text, ::testing::EndsWith(note));
  EXPECT_EQ(hostclocks::TaiStrategyName(7), "unknown(7)");
}

TEST_F(CommandsTest, ServoSourcesTextKeepsStoreOrderAndJSONIsSortedWithLocalTimes) {
  Controller& c = Make();
  EXPECT_EQ(Run("show servo sources"), "ParentURI\t\tLast Offset\tInterface\r\n");
  AtGoldenTime();
  // "b" is filed before "a", yet "a" is expected first in both outputs, so plain arrival order
  // would fail here.
  Feed("b", 1'500);
  Feed("a", -250);
  const std::string text = Run("show servo sources");
  EXPECT_THAT(text, ::testing::StartsWith("ParentURI\t\tLast Offset\tInterface\r\nntp:a:\t\t"));
  EXPECT_THAT(text, ::testing::HasSubstr("\r\nntp:b:\t\t"));
  auto json = GetServoSourcesJSON(c);
  ASSERT_EQ(json["sources"].size(), 2u);
  EXPECT_EQ(json["sources"][0]["source"], "ntp:a:");
  EXPECT_EQ(json["sources"][0]["protocol"], "ntp");
  EXPECT_EQ(json["sources"][0]["role"], "primary");
  EXPECT_EQ(json["sources"][0]["unfiltered_offset_ns"], -250);
  // Feed sets no interface, and the key is then left out rather than written empty.
  EXPECT_FALSE(json["sources"][0].contains("interface"));
  EXPECT_EQ(json["sources"][0]["update_time"], "2024-03-05T06:07:08.12+01:00");
}

TEST_F(CommandsTest, ClockClass) {
  Controller& c = Make();
  EXPECT_EQ(Run("show clock class"),
            std::to_string(c.GetClockQuality()->GetClockClass(false)) + "\r\n");
  EXPECT_THAT(RunJSON("show clock class"), ::testing::StartsWith(R"({"clock_class":)"));
}

TEST(SetCommandsTest, PhcDeviceFrequency) {
  // An empty reply means the arguments were accepted.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"eth0", "100"}, ""},
      {{"eth0", "disable"}, ""},
      {{"eth0", "fast"}, "Unknown frequency argument: fast"},
      {{"eth0"}, "Usage: set phc device frequency <interface> <frequency>|disable"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(SetPHCDeviceFrequency(args), want);
}

TEST(SetCommandsTest, PidCoefficientPatches) {
  auto pid = algos::NewAlgoPID(algos::AlgoPIDOptions{});
  // The id is read from the instance, so the test does not depend on how many were registered
  // earlier.
  const std::string id = std::to_string(pid->regID());
  const auto before = pid->coefficients();

  // The first case starts with a valid "p 0.5" and fails only at the dangling "i", so KP staying
  // put shows that nothing is applied until the whole list is valid. Errors name the canonical
  // field: "KI" is reported as i and "limit" as steeringlimit.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } refused[] = {
      {{id, "p", "0.5", "i"}, "missing value for field: i"},
      {{id, "limit", "5.5"}, "invalid steeringlimit: 5.5"},
      {{id, "KI", "x"}, "invalid i: x"},
      {{id, "divisor", "0x10"}, "invalid divisor: 0x10"},
      {{id, "gain", "1"}, "unknown field: gain (expected p, i, d, divisor, steeringlimit)"},
      {{"abc", "p", "1"}, "invalid id: abc"},
      {{"+1", "p", "1"}, "invalid id: +1"},
      {{"99999", "p", "1"}, "unknown PID id (use \"show servo pid\" to list instances)\n"},
      {{id, "p"},
       "Usage: set servo pid coefficient <id> <field> <value> [<field> <value> ...]\n"
       "Fields: p|kp, i|ki, d|kd, divisor, steeringlimit\n"
       "Example: set servo pid coefficient 1 p 0.5 i 0.0001 divisor 8\n"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(SetServoPIDCoefficient(c.args), c.want);
    EXPECT_EQ(pid->coefficients().KP, before.KP);  // nothing changed
    EXPECT_EQ(pid->coefficients().STEERINGLIMIT, before.STEERINGLIMIT);
  }
  // Field names ignore case, and "limit" is an alias. KP is given as 0.5 and then 0.25.
  EXPECT_EQ(SetServoPIDCoefficient({id, "P", "0.5", "limit", "5000", "p", "0.25"}),
            "coefficients updated\n");
  EXPECT_EQ(pid->coefficients().KP, 0.25);  // a repeated field takes its last value
  EXPECT_EQ(pid->coefficients().STEERINGLIMIT, 5000);
}

TEST(NumberParsingTest, FollowsTheCommandLineRules) {
  for (const char* ok : {"+1.5", ".5", "5.", "1e3", "-Inf", "inf", "infinity", "NaN", "nan"}) {
    EXPECT_TRUE(ParseFloat(ok).has_value()) << ok;
  }
  EXPECT_EQ(*ParseFloat("+1.5"), 1.5);
  EXPECT_TRUE(std::isinf(*ParseFloat("-Inf")) && *ParseFloat("-Inf") < 0);
  // The whole string must be a decimal number, so surrounding spaces and hex are refused. 1e400
  // exceeds the range of a double and is refused rather than turned into infinity, although a
  // literal "inf" is accepted.
  for (const char* bad : {" 1", "", "0x10", "1e400", "1.5 ", "+-1", "--1", "-nan"}) {
    EXPECT_FALSE(ParseFloat(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseInt("+5"), 5);
  EXPECT_EQ(ParseInt("007"), 7);
  // The lowest value has no positive counterpart in int64, so parsing the digits first and
  // negating afterwards would overflow.
  EXPECT_EQ(ParseInt("-9223372036854775808"), INT64_MIN);
  // The last entry is INT64_MAX + 1.
  for (const char* bad : {"5.5", "", "+", "+-5", "9223372036854775808"}) {
    EXPECT_FALSE(ParseInt(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseUint("18446744073709551615"), UINT64_MAX);
  // Unlike ParseInt, the unsigned parser refuses even a plus sign.
  EXPECT_FALSE(ParseUint("+1").has_value());
  EXPECT_FALSE(ParseUint("-1").has_value());
}

}  // namespace
}  // namespace quorvane::servo
