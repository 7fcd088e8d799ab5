// Step limits from the configuration and the step decision.
#include "clocksync/hostclocks/step_limits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_events.h"
#include "zell/logp.h"

namespace quorvane::hostclocks {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::EndsWith;

// Takes the captured lines, so a test must call zell::StartLogCapture() before the code whose
// messages it checks.
std::vector<std::string> Messages() { return test_support::TakeCapturedMessages(); }

TEST(StepLimitsTest, DefaultsLogTheMissingLimitsAndTheFourValues) {
  zell::StartLogCapture();
  logging::Logger logger("Host/Clock/Controller");
  auto limits = ParseConfiguredStepLimits(config::DefaultConfig(), logger);
  ASSERT_TRUE(limits.ok());
  EXPECT_EQ(limits->forwardStepLimit, seconds(900));
  EXPECT_EQ(limits->backwardStepLimit, seconds(900));
  EXPECT_EQ(limits->forwardStepBoundary, milliseconds(500));
  EXPECT_EQ(limits->backwardStepBoundary, milliseconds(500));
  // ElementsAre fixes both the number and the order of the lines: an extra message or a swap of
  // the boundary and limit lines fails the test.
  EXPECT_THAT(Messages(),
              ElementsAre("No forward step limit configured, using default of 15m0s",
                          "No backward step limit configured, using default of 15m0s",
                          "Forward step limit: 15m0s", "Forward step boundary: 500ms",
                          "Backward step boundary: 500ms", "Backward step limit: 15m0s"));
}

TEST(StepLimitsTest, LimitsBelowTheTaiOffsetAreWarnedAndRaisedInDecisions) {
  zell::StartLogCapture();
  config::Config cfg = config::DefaultConfig();
  cfg.clock_sync.step_limit = "10s";
  cfg.clock_sync.advanced.extended_step_limits.backward.boundary = "";
  logging::Logger logger("Host/Clock/Controller");
  auto limits = ParseConfiguredStepLimits(cfg, logger);
  ASSERT_TRUE(limits.ok());
  // Parsing keeps the configured 10 s and only warns. The raise to the TAI-UTC offset happens
  // later, in DecideStep.
  EXPECT_EQ(limits->forwardStepLimit, seconds(10));
  EXPECT_EQ(limits->backwardStepBoundary, milliseconds(500));  // empty: the default
  auto logs = Messages();
  // Stops the test here if lines are missing, since indexing past the end of the vector below
  // would be undefined.
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[0],
            "Forward step limit of 10s is below the TAI-UTC offset of 37s. Using the TAI-UTC "
            "offset as the step limit");
  EXPECT_EQ(logs[1],
            "Backward step limit of 10s is below the TAI-UTC offset of 37s. Using the TAI-UTC "
            "offset as the step limit");
  EXPECT_EQ(DecideStep(*limits, 20'000'000'000, DefaultTAIOffset).step_limit, seconds(37));
  // The offset passed in counts, not the default: with 38 s given, the 10 s limit is raised to 38
  // s.
  EXPECT_EQ(DecideStep(*limits, -20'000'000'000, seconds(38)).step_limit, seconds(38));
}

TEST(StepLimitsTest, ExtendedLimitsWinOverTheCommonOne) {
  config::Config cfg = config::DefaultConfig();
  cfg.clock_sync.step_limit = "60s";
  // The boundary comes first in the braces and the limit second, so this sets a 1 s boundary and a
  // 2 m limit.
  cfg.clock_sync.advanced.extended_step_limits.forward = {"1s", "2m"};
  // An empty extended limit falls back to the common step_limit, which gives 60 s backward, while
  // the 250 ms boundary still applies.
  cfg.clock_sync.advanced.extended_step_limits.backward = {"250ms", ""};
  auto limits = ParseConfiguredStepLimits(cfg, logging::Logger("t"));
  ASSERT_TRUE(limits.ok());
  EXPECT_EQ(limits->forwardStepLimit, seconds(120));
  EXPECT_EQ(limits->forwardStepBoundary, seconds(1));
  EXPECT_EQ(limits->backwardStepLimit, seconds(60));
  EXPECT_EQ(limits->backwardStepBoundary, milliseconds(250));
}

TEST(StepLimitsTest, UnparsableValuesReturnTheParserText) {
  for (auto bad : {"0s", "abc"}) {
    config::Config cfg = config::DefaultConfig();
    cfg.clock_sync.step_limit = bad;
    auto limits = ParseConfiguredStepLimits(cfg, logging::Logger("t"));
    ASSERT_FALSE(limits.ok()) << bad;
    // The message has to end with the rejected text, so whoever reads it can find the wrong
    // setting.
    EXPECT_THAT(limits.message(), EndsWith(bad));
  }
  config::Config cfg = config::DefaultConfig();
  // The step limits are left at their defaults here, so one bad boundary is enough to fail the
  // whole parse.
  cfg.clock_sync.advanced.extended_step_limits.forward.boundary = "x";
  EXPECT_FALSE(ParseConfiguredStepLimits(cfg, logging::Logger("t")).ok());
}

TEST(StepLimitsTest, DecisionUsesTheDirectionsBoundaryStrictly) {
  // Both limits are set above the 37 s offset, so the raise never applies and 100 s or 200 s shows
  // which direction was chosen.
  StepLimits limits;
  limits.forwardStepBoundary = milliseconds(500);
  limits.backwardStepBoundary = seconds(2);
  limits.forwardStepLimit = seconds(100);
  limits.backwardStepLimit = seconds(200);
  // The pairs sit on and 1 ns past a boundary: 500'000'000 stays within it and 500'000'001 does
  // not. INT64_MIN has no positive counterpart in 64 bits, so the decision must not depend on
  // plainly negating the offset.
  struct Case {
    std::int64_t offset;
    bool beyond;
    nanoseconds limit;
  } cases[] = {
      {500'000'000, false, seconds(100)},   {500'000'001, true, seconds(100)},
      {-500'000'001, false, seconds(200)},                             // backward boundary is 2 s
      {-2'000'000'001, true, seconds(200)}, {0, false, seconds(200)},  // zero counts as backward
      {INT64_MIN, true, seconds(200)},
  };
  for (const auto& c : cases) {
    const StepDecision d = DecideStep(limits, c.offset, DefaultTAIOffset);
    EXPECT_EQ(d.beyond_boundary, c.beyond) << c.offset;
    EXPECT_EQ(d.step_limit, c.limit) << c.offset;
  }
}

}  // namespace
}  // namespace quorvane::hostclocks
