// TAI-UTC offset: strategy parsing, the 5 s bootstrap in virtual time, the submission rules and
// the announcements.
#include "clocksync/hostclocks/tai/tai_offset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/clock.h"
#include "support/log_events.h"
#include "zell/logp.h"

namespace quorvane::hostclocks {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Taking the lines also empties the capture, so a bare Messages() call discards what was logged so
// far and the next assertion sees just the lines after it.
std::vector<std::string> Messages() { return test_support::TakeCapturedMessages(); }

class TaiOffsetTest : public ::testing::Test {
 protected:
  void SetUp() override { zell::StartLogCapture(); }

  // Lets the bootstrap task reach its 5 s wait, then moves virtual time past it and waits for the
  // announcement.
  nanoseconds RunBootstrap(TaiOffset& tai, const std::shared_ptr<TaiMailbox>& box) {
    // The task must already be waiting when time moves. Were the clock advanced first, the task
    // would count its 5 s from the later time and its wait would not end.
    clock_.AwaitWaiters(1);
    clock_.Advance(seconds(5));
    StopSignal never;
    // This deadline is on the real clock, unlike the 5 s above. A missing announcement therefore
    // ends as -1 ns after 10 s, a value no test expects, instead of hanging the run.
    auto v = box->Take(never, std::chrono::steady_clock::now() + seconds(10));
    tai.Stop();  // joins the task, so its trailing log line is written
    return v.value_or(nanoseconds(-1));
  }

  // Belongs to the fixture, so it outlives the TaiOffset that each test builds on its stack around
  // it.
  ManualClock clock_;
  logging::Logger logger_ = logging::NewLogger("Host/Clock/Controller");
};

TEST_F(TaiOffsetTest, StrategyFromTheSetting) {
  struct Case {
    std::string setting;
    int strategy;
    std::vector<std::string> lines;
  };
  // Upper and lower case are treated alike, and "auto-ptp" lands on the same strategy as "auto". A
  // zero duration is rejected like an unknown word. "37s" expects no line here because a static
  // setting is logged after the 5 s wait, and virtual time stands still in this test.
  const Case cases[] = {
      {"AUTO", TaiSourceAuto, {"TAI offset config: auto"}},
      {"auto-ptp", TaiSourceAuto, {"TAI offset config: auto"}},
      {"Ptp", TaiSourcePTP, {"TAI offset config: ptp"}},
      {"nmea", TaiSourceNMEA, {"TAI offset config: nmea"}},
      {"37s", TaiSourceStatic, {}},
      {"0s", TaiSourceNotSet, {"Unknown TAI offset config: 0s"}},
      {"foo", TaiSourceNotSet, {"Unknown TAI offset config: foo"}},
  };
  for (const Case& c : cases) {
    // A new object for each case keeps the strategy of one setting from leaking into the next.
    TaiOffset tai(logger_, clock_);
    tai.Configure(c.setting, {});
    EXPECT_EQ(tai.Snapshot().configured, c.strategy) << c.setting;
    EXPECT_EQ(Messages(), c.lines) << c.setting;
  }
}

TEST_F(TaiOffsetTest, AutoBootstrapsTo37sThenPtpTakesOver) {
  TaiOffset tai(logger_, clock_);
  std::vector<nanoseconds> applied;
  tai.SetOnChange([&](nanoseconds o) { applied.push_back(o); });
  // Subscribed before the bootstrap fires, since an announcement made without a subscriber is not
  // delivered.
  auto box = tai.GetTAINotificationChan();
  tai.Configure("auto", {});
  EXPECT_EQ(tai.Snapshot().offset, nanoseconds(0));
  // With nothing stored yet the snapshot shows the raw 0, while KnownTAIOffset substitutes the 37
  // s default.
  EXPECT_EQ(tai.KnownTAIOffset(), seconds(37));
  Messages();

  // RunBootstrap also stops the task. The submissions below still work, so they do not depend on
  // it running.
  EXPECT_EQ(RunBootstrap(tai, box), seconds(37));
  EXPECT_EQ(tai.Snapshot().offset, seconds(37));
  EXPECT_EQ(tai.Snapshot().active, TaiSourceNotSet);  // the fallback does not count
  EXPECT_THAT(
      Messages(),
      ElementsAre("TAI auto: bootstrapped to hardcoded 37s (auto-fallback, awaiting NMEA/PTP)"));

  // The first measured report is a change even when it equals the fallback.
  tai.NotifyTAIOffset(seconds(37), TaiSourcePTP, "gm1");
  // Moving from no active source to ptp is what makes this equal value count as a change, and so
  // it is announced.
  EXPECT_EQ(box->TryTake(), seconds(37));
  EXPECT_EQ(tai.Snapshot().active, TaiSourcePTP);
  // With a source active the fallback is ignored.
  tai.NotifyTAIOffset(seconds(37), TaiSourceAuto, "auto-fallback");
  tai.NotifyTAIOffset(seconds(38), TaiSourcePTP, "gm1");
  tai.NotifyTAIOffset(seconds(38), TaiSourcePTP, "gm1");  // unchanged: nothing
  // NMEA is preferred: the strategy switches; the same value is no offset change.
  tai.NotifyTAIOffset(seconds(38), TaiSourceNMEA, "gps0");
  tai.NotifyTAIOffset(seconds(39), TaiSourceNMEA, "gps0");
  tai.NotifyTAIOffset(seconds(40), TaiSourcePTP, "gm1");  // ptp now ranks below: ignored
  // The repeated 38s from ptp, the late fallback and the outranked 40s leave no line. In the "Set
  // from" texts the source appears as its number, 4 for ptp and 3 for nmea, while the other lines
  // use its name.
  EXPECT_THAT(Messages(), ElementsAre("TAI set from ptp (gm1) to: 37s",
                                      "Changing TAI offset. Set from 4 (gm1) to: 38s",
                                      "Changing TAI strategy to nmea",
                                      "Changing TAI offset. Set from 3 (gps0) to: 39s"));
  EXPECT_EQ(box->TryTake(), seconds(39));  // latest value wins; none lost to a slow reader
  EXPECT_EQ(tai.Snapshot().offset, seconds(39));
  EXPECT_EQ(tai.Snapshot().active, TaiSourceNMEA);
  // The callback runs once per accepted change: 37 s from the fallback, 37 s from the first ptp
  // report, then 38 s and 39 s. The switch to nmea at an unchanged 38 s does not call it.
  EXPECT_THAT(applied, ElementsAre(seconds(37), seconds(37), seconds(38), seconds(39)));
}

TEST_F(TaiOffsetTest, ConfiguredSourceOnly) {
  TaiOffset tai(logger_, clock_);
  tai.Configure("ptp", {});
  auto box = tai.GetTAINotificationChan();
  Messages();
  tai.NotifyTAIOffset(seconds(36), TaiSourceNMEA, "gps0");  // not the configured source
  // No AwaitWaiters before this advance: under "ptp" no task is expected to wait, so the call
  // would have nothing to wait for.
  clock_.Advance(seconds(10));                              // no fallback task runs under "ptp"
  EXPECT_EQ(box->TryTake(), std::nullopt);
  tai.NotifyTAIOffset(seconds(37), TaiSourcePTP, "gm1");
  tai.NotifyTAIOffset(seconds(38), TaiSourcePTP, "gm2");
  // The first value and later ones are worded differently, and a new value from another
  // grandmaster (gm2) is accepted because the source type still matches.
  EXPECT_THAT(Messages(), ElementsAre("TAI set from ptp (gm1) to: 37s",
                                      "Changing TAI set from ptp (gm2) to: 38s"));
  // 37 s was announced too but not read in between, so the mailbox holds just the newer 38 s.
  EXPECT_EQ(box->TryTake(), seconds(38));
}

TEST_F(TaiOffsetTest, StaticValueIsSetAfterFiveSecondsAndEverySubmissionAnnounced) {
  TaiOffset tai(logger_, clock_);
  auto box = tai.GetTAINotificationChan();
  tai.Configure("37s", {});
  EXPECT_EQ(RunBootstrap(tai, box), seconds(37));
  EXPECT_THAT(Messages(), ElementsAre("TAI set from static configuration to: 37s",
                                      "TAI offset config: static (37s)"));
  // Unlike the auto fallback, which leaves the active source not-set, a static value makes its
  // source active.
  EXPECT_EQ(tai.Snapshot().active, TaiSourceStatic);
  // The same 37 s again is still announced, whereas under "auto" a repeated value from the active
  // source is dropped.
  tai.NotifyTAIOffset(seconds(37), TaiSourceStatic, "config-file");
  EXPECT_EQ(box->TryTake(), seconds(37));
  tai.NotifyTAIOffset(seconds(38), TaiSourcePTP, "gm1");  // not configured: ignored
  tai.NotifyTAIOffset(seconds(38), 9, "x");               // unknown type: ignored
  // The take above emptied the mailbox, so a value here could only come from one of the two
  // ignored submissions.
  EXPECT_EQ(box->TryTake(), std::nullopt);
}

TEST_F(TaiOffsetTest, WithoutASubscriberTheChangeIsStoredAppliedAndLoggedAsUndelivered) {
  TaiOffset tai(logger_, clock_);
  // A setting that does not parse leaves the strategy not-set. Static submissions are still
  // accepted in that state, as the 38 s below shows.
  tai.Configure("not a setting", {});
  Messages();
  nanoseconds applied{0};
  tai.SetOnChange([&](nanoseconds o) { applied = o; });
  tai.NotifyTAIOffset(seconds(38), TaiSourcePTP, "gm1");  // not-set: measured sources ignored
  EXPECT_EQ(tai.KnownTAIOffset(), seconds(37));
  tai.NotifyTAIOffset(seconds(38), TaiSourceStatic, "config-file");
  EXPECT_EQ(applied, seconds(38));
  EXPECT_EQ(tai.KnownTAIOffset(), seconds(38));
  // Nobody has asked for a mailbox yet, so delivery fails and is logged, but the offset was
  // already stored and passed to the callback.
  EXPECT_THAT(Messages(), ElementsAre("TAI set from static configuration to: 38s",
                                      "unable to notify of new tai offset: 38s"));
  auto box = tai.GetTAINotificationChan();
  tai.Unsubscribe(box);
  tai.NotifyTAIOffset(seconds(39), TaiSourceStatic, "config-file");
  // The test's shared pointer keeps the mailbox alive after Unsubscribe, so it can still be read,
  // and it stays empty.
  EXPECT_EQ(box->TryTake(), std::nullopt);
}

TEST_F(TaiOffsetTest, PhcOffsetEntries) {
  TaiOffset tai(logger_, clock_);
  // An entry must split at ':' into exactly two parts, the second being "tai" or a signed
  // duration. A bad entry is logged and skipped without affecting the others, so eth0 and eth1
  // survive the three malformed ones.
  tai.Configure("nmea", {"eth0:tai", "eth1:-2s", "eth2", "eth3:1s:2s", "eth4:abc"});
  EXPECT_THAT(tai.IfacesSetToTAI(), ElementsAre("eth0"));
  EXPECT_EQ(tai.PhcExplicitOffsets(), (std::map<std::string, nanoseconds>{{"eth1", seconds(-2)}}));
  EXPECT_THAT(
      Messages(),
      ElementsAre(
          "TAI offset config: nmea",
          "phc_offsets definition improperly formatted (not two components): eth2",
          "phc_offsets definition improperly formatted (not two components): eth3:1s:2s",
          "phc_offsets definition improperly formatted (not valid time interval): eth4:abc"));
}

TEST(TaiNamesTest, StrategyAndClockStateNames) {
  EXPECT_EQ(TaiStrategyName(0), "not-set");
  EXPECT_EQ(TaiStrategyName(4), "ptp");
  // A number without a name is printed inside the text instead of failing.
  EXPECT_EQ(TaiStrategyName(7), "unknown(7)");
  EXPECT_EQ(ClockStateName(TimeINS), "TIME_INS: Leap second insert pending");
  EXPECT_EQ(ClockStateName(TimeERROR), "TIME_ERROR: Clock not synchronized");
}

TEST_F(TaiOffsetTest, ConcurrentSubmissionsAndReaders) {
  TaiOffset tai(logger_, clock_);
  tai.Configure("auto", {});
  auto box = tai.GetTAINotificationChan();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        // The values cycle through 37, 38 and 39 s so that submissions keep changing the offset.
        // Even threads report as nmea and odd ones as ptp.
        tai.NotifyTAIOffset(seconds(37 + (k % 3)), i % 2 ? TaiSourcePTP : TaiSourceNMEA, "src");
        (void)tai.Snapshot();
        (void)tai.KnownTAIOffset();
      }
    });
  }
  // The bootstrap is released while submissions may still be running, so the fallback can race
  // with measured reports.
  clock_.AwaitWaiters(1);
  clock_.Advance(seconds(5));
  // Destroying a jthread joins it, so all submissions are finished before the final state is
  // checked.
  threads.clear();
  tai.Stop();
  // Holds for any interleaving: nmea outranks ptp, so once an nmea report is in, later ptp reports
  // cannot take over. The offset itself depends on timing and is not checked.
  EXPECT_EQ(tai.Snapshot().active, TaiSourceNMEA);
  EXPECT_TRUE(box->TryTake().has_value());
  Messages();
}

}  // namespace
}  // namespace quorvane::hostclocks
