/*
 * Checks how source snapshots are reduced to one steering offset per clock, or to nothing when no
 * fresh, unused sample qualifies. Small groups are judged from hand-built snapshots: a single
 * source passes its own offset and an even group averages its middle pair. With three sources a
 * designated one steers, and that choice is kept in the store between calls. The last test runs a
 * whole cycle, from filing through pool choice and clock names to the sample being marked as used.
 */
#include "clocksync/servo/offsets/selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace quorvane::servo::offsets::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a new sample for the clock "system". An ema_before of 0 stands for "same as ema", so a
// real previous average of 0 cannot be expressed unless ema is 0 as well.
SourceSnapshot Snap(std::string name, std::int64_t offset, std::int64_t ema, Time local,
                    Time arrival, bool used = false, std::int64_t ema_before = 0) {
  SourceSnapshot s;
  s.Name = std::move(name);
  s.Offset = offset;
  s.UnfilteredOffset = offset;
  s.Ema = ema;
  s.EmaBefore = ema_before == 0 ? ema : ema_before;
  s.LocalTS = local;
  s.ArrivalInStore = arrival;
  s.WasUsed = used;
  s.IsNew = true;
  s.ClockName = "system";
  return s;
}

class SelectionTest : public StoreFixture {};

TEST_F(SelectionTest, OneAndTwoSources) {
  auto t = At(1s);
  auto one = DetermineSnapshotKeyIndicators(store(), "system", {Snap("a", 7, 0, t, t)});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->medianOffset, 7);
  // The same sample must not steer twice, so a used one gives no result.
  EXPECT_FALSE(DetermineSnapshotKeyIndicators(store(), "system", {Snap("a", 7, 0, t, t, true)}));

  // Even: the truncated mean of the two middle offsets; usable only when neither was used and
  // one of them is the newest arrival.
  auto a = Snap("a", -3, 1, At(1s), At(1s));
  auto b = Snap("b", 0, 2, At(2s), At(2s));
  auto two = DetermineSnapshotKeyIndicators(store(), "system", {a, b});
  ASSERT_TRUE(two);
  // (-3 + 0) / 2 = -1.5 is cut toward zero. The time stamp is likewise the midpoint, 1.5 s between
  // 1 s and 2 s.
  EXPECT_EQ(two->medianOffset, -1);
  EXPECT_EQ(two->emaRange, 1);
  EXPECT_EQ(two->localTs, At(1500ms));
  auto used = b;
  used.WasUsed = true;
  EXPECT_FALSE(DetermineSnapshotKeyIndicators(store(), "system", {a, used}));
  // Four entries: the newest (d) is ranked outside the middle pair.
  auto c = Snap("c", 5, 3, At(1s), At(1s));
  auto d = Snap("d", 9, 4, At(3s), At(3s));
  // b and c form the middle pair with averages 2 and 3, but both arrived before d, so the group
  // waits.
  EXPECT_FALSE(DetermineSnapshotKeyIndicators(store(), "system", {a, b, c, d}));
}

TEST_F(SelectionTest, UnfilteredMedian) {
  auto t = At(0s);
  SnapshotMap even{{"1", Snap("1", 1, 0, t, t)},
                   {"2", Snap("2", 2, 0, t, t)},
                   {"3", Snap("3", 3, 0, t, t)},
                   {"4", Snap("4", 4, 0, t, t)}};
  // (2 + 3) / 2 = 2.5 becomes 2.
  EXPECT_EQ(DetermineUnfilteredMedianOffset(even), 2);
  SnapshotMap neg{{"a", Snap("a", -1, 0, t, t)}, {"b", Snap("b", -2, 0, t, t)}};
  // -3 / 2 is cut toward zero to -1; rounding down would give -2.
  EXPECT_EQ(DetermineUnfilteredMedianOffset(neg), -1);
  SnapshotMap odd{
      {"a", Snap("a", 9, 0, t, t)}, {"b", Snap("b", -4, 0, t, t)}, {"c", Snap("c", 5, 0, t, t)}};
  // By key order the middle entry would be -4. Sorting by offset gives -4, 5, 9 and so 5.
  EXPECT_EQ(DetermineUnfilteredMedianOffset(odd), 5);
}

// The designated source of three: who is designated, when it steers and when it is replaced.
TEST_F(SelectionTest, DesignatedSourceStateMachine) {
  struct Entry {
    const char* name;
    std::int64_t ema;
    // The average before this sample, which reveals a jump: C going from 30 to 1000 loses the
    // designation at once, while B going from 34 to 35 does not.
    std::int64_t ema_before;
    int local;  // sample number
    int arrival_ms;
    bool used;
  };
  // One selection cycle. The rows build on each other through the designation and challenger count
  // kept in the store, so they cannot be reordered or run alone.
  struct Step {
    const char* what;
    std::vector<Entry> entries;
    bool usable;
    std::int64_t offset;  // when usable
    const char* designated_after;
    int challengers_after;
  };
  // Offsets are 100 x the sample number plus the source's letter index.
  const std::vector<Step> steps = {
      {"first cycle designates the middle and steers",
       {{"A", 10, 10, 1, 99, false}, {"B", 20, 20, 1, 100, false}, {"C", 30, 30, 1, 99, false}},
       true,
       101,
       "B",
       0},
      {"the same sample again is used",
       {{"A", 10, 10, 1, 99, false}, {"B", 20, 20, 1, 100, true}, {"C", 30, 30, 1, 99, false}},
       false,
       0,
       "B",
       0},
      {"C takes the middle: first challenge, B still steers",
       {{"A", 10, 10, 1, 99, false}, {"B", 35, 34, 2, 200, false}, {"C", 30, 30, 1, 99, false}},
       true,
       201,
       "B",
       1},
      {"second challenge",
       {{"A", 10, 10, 1, 99, false}, {"B", 35, 35, 3, 300, false}, {"C", 30, 30, 1, 99, false}},
       true,
       301,
       "B",
       2},
      {"third challenge hands over to C, B steers once more",
       {{"A", 10, 10, 1, 99, false}, {"B", 35, 35, 4, 400, false}, {"C", 30, 30, 1, 99, false}},
       true,
       401,
       "C",
       0},
      {"C steers",
       {{"A", 10, 10, 1, 99, false}, {"B", 35, 35, 4, 400, true}, {"C", 30, 30, 5, 500, false}},
       true,
       502,
       "C",
       0},
      {"C's average jumps: designation moves to the middle at once, nothing steers",
       {{"A", 10, 10, 1, 99, false}, {"B", 35, 35, 4, 400, true}, {"C", 1000, 30, 6, 600, false}},
       false,
       0,
       "B",
       0},
      {"B's sample is 10 ms older than the newest: not fresh",
       {{"A", 10, 10, 7, 710, false},
        {"B", 35, 35, 7, 700, false},
        {"C", 1000, 1000, 6, 600, true}},
       false,
       0,
       "B",
       0},
      {"B silent beyond 2 s: the middle of the live ones (C) is designated and steers",
       {{"A", 10, 10, 8, 2999, false},
        {"B", 35, 35, 7, 700, false},
        {"C", 1000, 1000, 8, 3000, false}},
       true,
       802,
       "C",
       0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    std::vector<SourceSnapshot> group;
    for (const auto& e : step.entries) {
      int idx = e.name[0] - 'A';
      // Each source and sample number gets its own local time, such as 21 s for sample 2 of B, so
      // no two samples can be mistaken for each other.
      auto s =
          Snap(e.name, 100 * e.local + idx, e.ema, At(std::chrono::seconds(e.local * 10 + idx)),
               At(std::chrono::milliseconds(e.arrival_ms)), e.used, e.ema_before);
      group.push_back(s);
    }
    // Called for cycles without a result as well, because the call itself updates the designation.
    auto ki = DetermineSnapshotKeyIndicators(store(), "system", group);
    EXPECT_EQ(ki.has_value(), step.usable);
    if (ki && step.usable) {
      EXPECT_EQ(ki->medianOffset, step.offset);
    }
    // Read after the call, so the third challenge already shows C with a count of 0 although B's
    // offset 401 was returned.
    auto d = store().Designation("system");
    EXPECT_EQ(d.source, step.designated_after);
    EXPECT_EQ(d.challengerCount, step.challengers_after);
  }
}

TEST_F(SelectionTest, PoolChoiceAnnouncesItsRoleTwoSecondsLater) {
  // Receives the chosen pool: 0 while there is no source, 1 for primary and 2 for secondary.
  std::atomic<std::int32_t> pool{0};
  SelectionContext ctx{store(), pool, &timers, &sink, nullptr, {}};
  EXPECT_THAT(GetSourcesSnapshot(ctx), IsEmpty());
  EXPECT_EQ(pool.load(), 0);

  File(Obs("192.0.2.30", 3).Role(SECONDARY_SOURCE));
  EXPECT_EQ(GetSourcesSnapshot(ctx).size(), 1u);
  EXPECT_EQ(pool.load(), 2);
  // Stops 100 ms short of the delay to show that the announcement has not been made yet; the next
  // advance completes the two seconds.
  timers.AdvanceAndRun(1900ms);
  EXPECT_THAT(Annotations(),
              ElementsAre("New secondary time source reporting: ntp:192.0.2.30: [offsetstore]"));
  timers.AdvanceAndRun(100ms);
  EXPECT_EQ(Annotations().back(), "Servo now using time from the secondary sources [servo]");

  // The secondary source is still alive, but one primary source is enough to keep it out of the
  // snapshot.
  File(Obs("192.0.2.20", 1));
  auto snap = GetSourcesSnapshot(ctx);
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap.begin()->first, "ntp:192.0.2.20:");
  EXPECT_EQ(pool.load(), 1);
  // The pool stays the same, so this call must not schedule another message.
  GetSourcesSnapshot(ctx);  // no second announcement
  timers.AdvanceAndRun(2s);
  auto a = Annotations();
  EXPECT_EQ(std::count(a.begin(), a.end(), "Servo now using time from the primary sources [servo]"),
            1);

  // Clock names and grouping: every software-timestamped entry lands on "system".
  AddClockNamesToSourcesSnapshot(ctx, snap);
  EXPECT_EQ(snap.begin()->second.ClockName, "system");
  // Besides returning the indicators, this marks the chosen sample as used in the store. A fresh
  // snapshot is needed to see that mark.
  auto kis = GetKeyIndicatorsMap(ctx, snap, "system");
  ASSERT_EQ(kis.count("system"), 1u);
  EXPECT_EQ(kis.at("system").medianOffset, 1);
  // Its sample is now used: the next cycle has nothing to steer.
  snap = GetSourcesSnapshot(ctx);
  AddClockNamesToSourcesSnapshot(ctx, snap);
  EXPECT_THAT(GetKeyIndicatorsMap(ctx, snap, "system"), IsEmpty());
}

}  // namespace
}  // namespace quorvane::servo::offsets::testing
