/*
 * Checks how a clock quality record is derived from configuration, from the chosen source and from
 * the GNSS phase, and how it reaches readers, subscribers and the log. The smaller pieces come
 * first: accuracy lookup, the lock and holdover phases, and the range of offsets. The update tests
 * then pass candidates to UpdateClockQuality and read the result back through Snapshot, the
 * getters or a subscriber's box. Time runs on a ManualClock, so the holdover limit and the
 * accuracy window are tested to the nanosecond. The final test runs a reader thread against the
 * updates.
 */
#include "clocksync/servo/quality/clock_quality.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_events.h"
#include "zell/logp.h"

namespace quorvane::servo {
namespace {

using namespace definitions;
using std::chrono::seconds;
using ::testing::ElementsAre;

std::vector<std::string> Messages() { return test_support::TakeCapturedMessages(); }

TEST(ClockQualityTest, ConfiguredValuesAtTheFieldWidths) {
  const ClockQuality defaults(config::ClockQualitySection{}, "1588-2008");
  const ClockQualityValues v = defaults.Snapshot();
  EXPECT_EQ(v.ClockClass, 248);
  EXPECT_EQ(v.ClockAccuracy, 0x23);
  EXPECT_EQ(v.OffsetScaledLogVariance, 65535);
  EXPECT_EQ(v.TimeSource, 0xA0);
  EXPECT_FALSE(v.TimeTraceable);
  EXPECT_FALSE(v.FrequencyTraceable);
  EXPECT_FALSE(v.PTPTimescale);
  EXPECT_EQ(defaults.GetSourceIPAddr(), std::nullopt);

  // Values wider than their fields keep only the low bits: 300 - 256 = 44 for the 8-bit class, and
  // 0x12345 becomes 0x2345 in 16 bits.
  config::ClockQualitySection c;
  c.class_ = 300;
  c.variance = 0x12345;
  ClockQuality wide(c, "1588-2008");
  EXPECT_EQ(wide.GetClockClass(true), 44);
  EXPECT_EQ(wide.GetClockClass(false), 44);
  EXPECT_EQ(wide.Snapshot().OffsetScaledLogVariance, 0x2345);

  // Class 6 makes the record time traceable even though `traceable` is not set; the default class
  // 248 above does not.
  c.class_ = 6;
  EXPECT_TRUE(ClockQuality(c, "1588-2008").Snapshot().TimeTraceable);
  c.class_ = 7;
  c.traceable = true;
  EXPECT_TRUE(ClockQuality(c, "1588-2008").Snapshot().FrequencyTraceable);
}

TEST(ClockQualityTest, SubscribeByNameAndUnsubscribe) {
  ClockQuality q(config::ClockQualitySection{}, "1588-2008");
  // The name is the key: subscribing again under it returns the existing box instead of a second
  // one, and unsubscribing succeeds once per subscription.
  auto a = q.Subscribe("PTP/Controller");
  EXPECT_EQ(q.Subscribe("PTP/Controller"), a);
  EXPECT_NE(q.Subscribe("NTP/Server"), a);
  EXPECT_TRUE(q.Unsubscribe("NTP/Server"));
  EXPECT_FALSE(q.Unsubscribe("NTP/Server"));
}

TEST(AccuracyTest, LookupsByStandard) {
  struct Case {
    int64_t offset;
    uint8_t v2008;
    uint8_t v2019;
  };
  // An offset equal to a limit belongs to the next class: 24 ns gives 0x20 but 25 ns gives 0x21.
  // The 2019 column differs only below 24 ns here, where it has finer classes. INT64_MIN has no
  // positive counterpart in 64 bits, so it guards the step that drops the sign.
  const Case cases[] = {
      {0, 0x20, 0x1D},
      {5, 0x20, 0x1F},
      {-5, 0x20, 0x1F},
      {24, 0x20, 0x20},
      {25, 0x21, 0x21},
      {999, 0x23, 0x23},
      {9'999'999'999, 0x30, 0x30},
      {10'000'000'000, 0x31, 0x31},
      {INT64_MIN, 0x31, 0x31},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AccuracyForOffset(c.offset, false), c.v2008) << c.offset;
    EXPECT_EQ(AccuracyForOffset(c.offset, true), c.v2019) << c.offset;
  }
  // A bound, unlike an offset, includes its limit: 1000 ns still gives 0x23 and 1000.5 ns moves on
  // to 0x24. Fractions count too, so 0.3 ns reaches the finest 2019 class.
  EXPECT_EQ(AccuracyForBound(0.3, true), 0x1D);
  EXPECT_EQ(AccuracyForBound(0.3, false), 0x20);
  EXPECT_EQ(AccuracyForBound(1000, false), 0x23);
  EXPECT_EQ(AccuracyForBound(1000.5, false), 0x24);
  EXPECT_EQ(AccuracyForBound(2e10, false), 0x31);
}

TEST(GNSSStateTest, LockHoldoverAndOutOfSpec) {
  zell::StartLogCapture();
  ManualClock clock;
  GNSSState g(clock);
  EXPECT_EQ(g.Phase(), GNSSPhaseNeverLocked);
  g.ObserveExtTs(sources::PTP, EXTTS_EXTERNAL_GPS);  // only NMEA counts
  EXPECT_EQ(g.Phase(), GNSSPhaseNeverLocked);
  g.ObserveExtTs(sources::NMEA, EXTTS_EXTERNAL_OSCILLATOR);  // never locked: nothing to lose
  g.ObserveExtTs(sources::NMEA, EXTTS_EXTERNAL_GPS);
  // Moving from one GPS source to another keeps the lock, so the log below holds a single
  // "acquired" message.
  g.ObserveExtTs(sources::NMEA, EXTTS_EXTERNAL_GPS_ATOMIC);
  EXPECT_EQ(g.Phase(), GNSSPhaseLocked);
  g.ObserveExtTs(sources::NMEA, EXTTS_EXTERNAL_OSCILLATOR);
  EXPECT_EQ(g.Phase(), GNSSPhaseHoldover);
  // Holdover lasts 24 hours inclusive, and one nanosecond more puts it out of spec. No observation
  // arrives in between, so the phase has to follow the clock when it is read. That last change
  // adds no log message.
  clock.Advance(std::chrono::hours(24));
  EXPECT_EQ(g.Phase(), GNSSPhaseHoldover);
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(g.Phase(), GNSSPhaseHoldoverOOS);
  EXPECT_THAT(Messages(), ElementsAre("GNSS primary reference lock acquired",
                                      "GNSS primary reference lock lost — entering holdover"));
}

TEST(TraceabilityTest, RangeOfMasterClockOffsets) {
  Traceability t;
  EXPECT_EQ(t.Range(), 0);
  t.AddOffset(5, true);
  t.AddOffset(-3, true);
  t.AddOffset(2, true);
  t.AddOffset(1000, false);
  // The range is the largest minus the smallest offset, 5 - (-3) = 8. The 1000 was added with
  // false and does not count.
  EXPECT_EQ(t.Range(), 8);
  // The true difference of these two extremes is 2^64 - 1, which does not fit in a signed 64-bit
  // result.
  t.AddOffset(INT64_MIN, true);
  t.AddOffset(INT64_MAX, true);
  EXPECT_EQ(t.Range(), INT64_MAX);  // saturates instead of overflowing
  t.ResetOffsets();
  EXPECT_EQ(t.Range(), 0);
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { zell::StartLogCapture(); }
  ManualClock clock_;
};

TEST_F(UpdateTest, SourceTablesAndTheChangeLog) {
  ClockQuality q(config::ClockQualitySection{}, "1588-2008", clock_);
  auto box = q.Subscribe("PTP/Controller");
  // Without a candidate the configured values apply. The record still goes to the subscriber, and
  // the first log line has no "was" part because nothing was logged before it.
  q.UpdateClockQuality(nullptr, GNSSPhaseNeverLocked);
  EXPECT_EQ(box->TryTake(), q.Snapshot());

  QualityCandidate ptp{.protocol = sources::PTP,
                       .offset_ns = 5,
                       .time_traceable = true,
                       .frequency_traceable = false,
                       .group = std::nullopt};
  // The source sets the time source, accuracy and traceability, while the class stays at the
  // configured 248. An offset of 5 ns falls in 0x20 under the 2008 table.
  q.UpdateClockQuality(&ptp, GNSSPhaseNeverLocked);
  ClockQualityValues v = q.Snapshot();
  EXPECT_EQ(v.TimeSource, TS_PTP);
  EXPECT_EQ(v.ClockClass, 248);
  EXPECT_EQ(v.ClockAccuracy, 0x20);
  EXPECT_TRUE(v.TimeTraceable);
  EXPECT_FALSE(v.FrequencyTraceable);

  QualityCandidate pps{.protocol = sources::PPS,
                       .ts_source = EXTTS_EXTERNAL_PPS,
                       .offset_ns = 30,
                       .group = std::nullopt};
  q.UpdateClockQuality(&pps, GNSSPhaseLocked);
  v = q.Snapshot();
  EXPECT_EQ(v.TimeSource, TS_GNSS);
  EXPECT_EQ(v.ClockClass, 6);
  EXPECT_TRUE(v.TimeTraceable);
  q.UpdateClockQuality(&pps, GNSSPhaseLocked);  // unchanged: not logged again
  // Out-of-spec holdover overrides what the PPS source gave while locked: class 6 drops to 187,
  // the time source becomes the internal oscillator and the 30 ns offset no longer yields an
  // accuracy.
  q.UpdateClockQuality(&pps, GNSSPhaseHoldoverOOS);
  v = q.Snapshot();
  EXPECT_EQ(v.TimeSource, TS_INTERNAL_OSCILLATOR);
  EXPECT_EQ(v.ClockClass, 187);
  EXPECT_EQ(v.ClockAccuracy, CA_UNKNOWN);
  // Four updates ran since the box was last emptied, yet one take returns the newest record, so
  // older ones are replaced and not queued.
  EXPECT_EQ(box->TryTake(), v);  // the latest record reaches a slow subscriber
  // Five updates give four lines, since the repeated one changed nothing. Each later line repeats
  // the previous values after "was", so the order of the updates above matters.
  EXPECT_THAT(
      Messages(),
      ElementsAre(
          "Clock quality: clockClass 248, timeSource 0xa0, timeTraceable 0, frequencyTraceable 0. "
          "Configured values",
          "Clock quality changed: clockClass 248, timeSource 0x40, timeTraceable 1, "
          "frequencyTraceable 0 (was: clockClass 248, timeSource 0xa0, timeTraceable 0, "
          "frequencyTraceable 0)",
          "Clock quality changed: clockClass 6, timeSource 0x20, timeTraceable 1, "
          "frequencyTraceable 1 (was: clockClass 248, timeSource 0x40, timeTraceable 1, "
          "frequencyTraceable 0)",
          "Clock quality changed: clockClass 187, timeSource 0xa0, timeTraceable 0, "
          "frequencyTraceable 0 (was: clockClass 6, timeSource 0x20, timeTraceable 1, "
          "frequencyTraceable 1)"));

  config::ClockQualitySection manual;
  manual.auto_ = false;
  ClockQuality fixed(manual, "1588-2019", clock_);
  fixed.UpdateClockQuality(&ptp, GNSSPhaseNeverLocked);
  EXPECT_EQ(fixed.Snapshot().TimeSource, 0xA0);  // auto off: configured values stay
}

TEST_F(UpdateTest, PpsClassByTimestampSourceAndPhase) {
  struct Case {
    int ts;
    uint8_t source;
    uint8_t classes[4];
  };
  // The phase number 0 to 3 indexes `classes`. With the plain oscillator the class goes 248, 6, 7,
  // 187, while the GPS and atomic PPS sources stay at 6 in every phase. The time source depends on
  // the timestamp source alone.
  const Case cases[] = {
      {EXTTS_EXTERNAL_OSCILLATOR, 0xA0, {248, 6, 7, 187}},
      {EXTTS_EXTERNAL_OSCILLATOR_ATOMIC, 0x10, {7, 6, 7, 187}},
      {EXTTS_EXTERNAL_GPS, 0x20, {6, 6, 6, 6}},
      {EXTTS_EXTERNAL_GPS_ATOMIC, 0x10, {6, 6, 6, 6}},
      {EXTTS_EXTERNAL_PPS_ATOMIC, 0x10, {6, 6, 6, 6}},
  };
  for (const Case& c : cases) {
    for (int phase = 0; phase < 4; ++phase) {
      // A new object for each pair keeps the result of one phase from carrying over into the next.
      ClockQuality q(config::ClockQualitySection{}, "1588-2008", clock_);
      QualityCandidate pps{.protocol = sources::PPS, .ts_source = c.ts, .group = std::nullopt};
      q.UpdateClockQuality(&pps, phase);
      EXPECT_EQ(q.GetTimeSource(), c.source) << c.ts << "/" << phase;
      EXPECT_EQ(q.GetClockClass(false), c.classes[phase]) << c.ts << "/" << phase;
    }
  }
  Messages();
}

TEST_F(UpdateTest, OscillatorFollowingAGroupTakesTheWorstAccuracyOfTheLastMinute) {
  ClockQuality q(config::ClockQualitySection{}, "1588-2008", clock_);
  QualityCandidate c{
      .protocol = sources::PPS, .ts_source = EXTTS_EXTERNAL_OSCILLATOR, .group = std::nullopt};
  // A disciplined group lends its quality to the oscillator: the time source becomes PTP although
  // the candidate itself is PPS. With no announced accuracy, the worst offset of 2000 ns alone
  // sets the accuracy.
  c.group = QualityCandidate::Group{.name = "g1",
                                    .disciplined = true,
                                    .members = 2,
                                    .time_traceable = true,
                                    .frequency_traceable = true,
                                    .not_traceable = {},
                                    .has_valid_samples = true,
                                    .worst_announced_accuracy = std::nullopt,
                                    .worst_offset_ns = 2000};
  q.UpdateClockQuality(&c, GNSSPhaseNeverLocked);
  EXPECT_EQ(q.GetClockAccuracy(), 0x24);  // 2 us
  EXPECT_EQ(q.GetTimeSource(), TS_PTP);
  clock_.Advance(seconds(30));
  c.group->worst_offset_ns = 10;
  c.group->worst_announced_accuracy = 0x21;  // 100 ns bound: 110 ns -> 0x22
  q.UpdateClockQuality(&c, GNSSPhaseNeverLocked);
  EXPECT_EQ(q.GetClockAccuracy(), 0x24);  // the 2 us sample is still in the window
  clock_.Advance(seconds(30));
  q.UpdateClockQuality(&c, GNSSPhaseNeverLocked);
  EXPECT_EQ(q.GetClockAccuracy(), 0x24);  // exactly 60 s old: kept
  clock_.Advance(std::chrono::nanoseconds(1));
  // The 2000 ns sample has now left the window, and the 110 ns samples remain as the worst.
  q.UpdateClockQuality(&c, GNSSPhaseNeverLocked);
  EXPECT_EQ(q.GetClockAccuracy(), 0x22);
  // An unknown announced accuracy makes the result unknown at once, although samples with known
  // bounds are still in the window.
  c.group->worst_announced_accuracy = 0x99;  // not a known bound
  q.UpdateClockQuality(&c, GNSSPhaseNeverLocked);
  EXPECT_EQ(q.GetClockAccuracy(), CA_UNKNOWN);

  c.group->time_traceable = false;
  c.group->not_traceable = {"a", "b"};
  q.UpdateClockQuality(&c, GNSSPhaseNeverLocked);
  // Once the group no longer disciplines the oscillator, its quality is not used and the class is
  // 248.
  c.group->disciplined = false;
  q.UpdateClockQuality(&c, GNSSPhaseNeverLocked);
  EXPECT_EQ(q.GetClockClass(false), 248);
  EXPECT_EQ(q.GetClockAccuracy(), CA_UNKNOWN);
  const auto lines = Messages();
  // Seven updates give three lines: the first, the loss of traceability and the end of steering.
  // The accuracy changes in between are not logged on their own.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(
                            ". Oscillator steered from source group g1, 2 sources, all traceable"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(
                            ". Oscillator steered from source group g1, 2 sources, not announcing "
                            "traceable: a, b"));
  EXPECT_THAT(
      lines[2],
      ::testing::EndsWith(". Oscillator not steered from source group g1 (holdover or no source)"));
}

// Readers copy the record under its lock while updates rewrite it: every copy a reader takes,
// and every record a subscriber receives, must be one that an update actually produced. A read
// that raced an update would mix fields of two records (a class from one, a source from another).
TEST(ClockQualityConcurrencyTest, ReadersCopyWhileUpdatesRun) {
  constexpr int kUpdates = 500;
  // Protocol, timestamp source and phase repeat every 5, 9 and 4 steps, so their combinations
  // repeat after 180 updates and 500 updates cover each of them at least twice.
  auto candidate = [](int i) {
    return QualityCandidate{
        .protocol = 1 + i % 5, .ts_source = i % 9, .offset_ns = i * 1000, .group = std::nullopt};
  };
  // The records the sequence produces, found first without any reader.
  ManualClock clock;
  std::vector<ClockQualityValues> produced;
  {
    // The starting record is kept as well, because the reader may take a copy before the first
    // update. The clock never advances, so the second run over the same candidates yields the same
    // records.
    ClockQuality reference(config::ClockQualitySection{}, "1588-2008", clock);
    produced.push_back(reference.Snapshot());
    for (int i = 0; i < kUpdates; ++i) {
      const QualityCandidate c = candidate(i);
      reference.UpdateClockQuality(&c, i % 4);
      produced.push_back(reference.Snapshot());
    }
  }
  auto known = [&](const ClockQualityValues& v) {
    return std::find(produced.begin(), produced.end(), v) != produced.end();
  };
  // The sequence must change fields together for a torn copy to be visible at all.
  std::set<std::pair<uint8_t, uint8_t>> class_and_source;
  for (const auto& v : produced) class_and_source.insert({v.ClockClass, v.TimeSource});
  ASSERT_GT(class_and_source.size(), 2u);

  // `produced` is not modified from here on, so both threads can search it without a lock.
  ClockQuality q(config::ClockQualitySection{}, "1588-2008", clock);
  auto box = q.Subscribe("NTP/Server");
  std::atomic<int> copies{0}, unknown{0};
  std::jthread reader([&](std::stop_token st) {
    while (!st.stop_requested()) {
      ClockQualityValues v;
      {
        // ValuesLocked is read with the lock held. The block ends before the search, so a long
        // comparison does not hold up the updates.
        std::lock_guard lk(q.Lock());
        v = q.ValuesLocked();
      }
      if (!known(v)) ++unknown;
      if (!known(q.Snapshot())) ++unknown;
      ++copies;
    }
  });
  int received = 0;
  for (int i = 0; i < kUpdates; ++i) {
    const QualityCandidate c = candidate(i);
    q.UpdateClockQuality(&c, i % 4);
    if (auto v = box->TryTake()) {
      ++received;
      EXPECT_TRUE(known(*v)) << i;
    }
  }
  // The reader is joined before the counters are checked, so that no copy is still being compared.
  reader.request_stop();
  reader.join();
  EXPECT_EQ(unknown.load(), 0) << "of " << copies.load() << " copies";
  EXPECT_GT(received, 0);
  EXPECT_EQ(q.Snapshot(), produced.back());
}

}  // namespace
}  // namespace quorvane::servo
