/*
 * Pins down which Syncs a client accepts, which of them open a new window, when a Delay_Req
 * accompanies them, and how excess packets are dropped. A Sync passes the rate thinning first,
 * then the sequence and time gate, which updates the processed counter that the Delay_Req decision
 * relies on. Arrival times are passed in or come from a manual clock, so no test sleeps.
 */
#include "clocksync/clients/ptp/client/validation.h"

#include <gtest/gtest.h>

#include <optional>

#include "clocksync/clients/ptp/client/offsets.h"
#include "test_helpers.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;
using testing::kBase;

// An empty `last` means that no Sync came before.
struct GateCase {
  std::optional<uint16_t> last;
  uint16_t seq;
  bool accepted;
};

class SequenceGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(SequenceGate, ComparesModulo65536) {
  const GateCase c = GetParam();
  Validation v;
  Time t = kBase;
  if (c.last) {
    ASSERT_TRUE(v.IsSequenceNumberAndMajortimeValidForSyncMessage(*c.last, t));
  }
  // 100 ms stays inside the window, leaving the numbering to decide the result.
  t += 100ms;
  EXPECT_EQ(v.IsSequenceNumberAndMajortimeValidForSyncMessage(c.seq, t), c.accepted);
}

// The distance behind is (last - seq) mod 65536. Up to 2000 behind is refused as old (2000 to 0),
// while 2001 behind counts as a restart (2001 to 0). From 65535 to 0 is one step ahead.
INSTANTIATE_TEST_SUITE_P(
    Table, SequenceGate,
    ::testing::Values(GateCase{std::nullopt, 0, true}, GateCase{std::nullopt, 65535, true},
                      GateCase{50000, 49000, false}, GateCase{50000, 47000, true},  // restart
                      GateCase{100, 100, false},                                    // repeat
                      GateCase{0, 65535, false},                                    // one behind
                      GateCase{1000, 0, false},  // restarted early
                      GateCase{65535, 0, true},  // wrap
                      GateCase{100, 101, true}, GateCase{2000, 0, false}, GateCase{2001, 0, true}));

TEST(SequenceGate, EarlyRestartIsRefusedUntilItPassesTheOldNumbering) {
  Validation v;
  Time t = kBase;
  ASSERT_TRUE(v.IsSequenceNumberAndMajortimeValidForSyncMessage(1000, t));
  for (uint16_t s = 0; s <= 1000; s += 100) {
    t += 10ms;
    // A refused number must not replace the remembered 1000; otherwise 100 would pass as newer
    // than the refused 0.
    EXPECT_FALSE(v.IsSequenceNumberAndMajortimeValidForSyncMessage(s, t)) << s;
  }
  EXPECT_TRUE(v.IsSequenceNumberAndMajortimeValidForSyncMessage(1001, t + 10ms));
}

TEST(Windows, HalfSecondSyncsMakeOneFullAndOnePartialPerWindow) {
  Validation v;
  Time t = kBase;
  std::vector<int64_t> counters;
  for (uint16_t s = 1; s <= 6; ++s) {
    ASSERT_TRUE(v.IsSequenceNumberAndMajortimeValidForSyncMessage(s, t));
    counters.push_back(v.processed_counter());
    t += 500ms;
  }
  // Counter 0 marks the Sync that opens a window. The third comes 1.0 s after the first, beyond
  // 0.95 s, and so starts the next one.
  EXPECT_EQ(counters, (std::vector<int64_t>{0, 1, 0, 1, 0, 1}));
}

TEST(Windows, BoundsAreStrict) {
  Validation v;
  ASSERT_TRUE(v.IsSequenceNumberAndMajortimeValidForSyncMessage(1, kBase));
  ASSERT_TRUE(v.IsSequenceNumberAndMajortimeValidForSyncMessage(2, kBase + 950ms));
  EXPECT_EQ(v.processed_counter(), 1);  // exactly 0.95 s: same window
  ASSERT_TRUE(v.IsSequenceNumberAndMajortimeValidForSyncMessage(3, kBase + 950ms + 1ns));
  EXPECT_EQ(v.processed_counter(), 0);
  const Time opened = kBase + 950ms + 1ns;
  ASSERT_TRUE(v.IsSequenceNumberAndMajortimeValidForSyncMessage(4, opened - 3s));
  EXPECT_EQ(v.processed_counter(), 1);  // exactly 3 s back: same window
  // The distance is measured from the Sync that opened the window: this one is only 1 ns before
  // the previous Sync, yet it falls outside.
  ASSERT_TRUE(v.IsSequenceNumberAndMajortimeValidForSyncMessage(5, opened - 3s - 1ns));
  EXPECT_EQ(v.processed_counter(), 0);  // the clock went back: a new window
}

// Member order matters: `offsets` reports into `sink`, and `v` is initialised from `offsets`.
struct Fixture {
  testing::RecordingSink sink;
  std::shared_ptr<Offsets> offsets = std::make_shared<Offsets>(OffsetsConfig{}, sink);
  Validation v{offsets};
};

TEST(Admission, FasterMasterIsThinnedAndReportsTheDesiredInterval) {
  Fixture f;
  f.v.SetDesiredIntervals(-3, 0);
  int processed = 0;
  for (int i = 0; i < 16; ++i) processed += f.v.ShouldProcessSync(-4);
  // The master sends 16 a second and 8 are wanted: 2^(-3 - -4) = 2, so every second Sync is taken.
  EXPECT_EQ(f.v.process_every_n(), 2);
  EXPECT_EQ(processed, 8);
  EXPECT_EQ(f.offsets->interval(), -3);
}

TEST(Admission, SlowerMasterIsTakenWholeAndReportsItsInterval) {
  Fixture f;
  f.v.SetDesiredIntervals(-3, 0);
  int processed = 0;
  for (int i = 0; i < 5; ++i) processed += f.v.ShouldProcessSync(0);
  EXPECT_EQ(processed, 5);
  EXPECT_EQ(f.offsets->interval(), 0);
}

TEST(Admission, AbsurdIntervalsAreClamped) {
  Fixture f;
  f.v.SetDesiredIntervals(-3, 0);
  f.v.ShouldProcessSync(-128);  // taken as -7: 2^4 times faster than desired
  EXPECT_EQ(f.v.actual_sync_interval(), -7);
  EXPECT_EQ(f.v.process_every_n(), 16);
  f.v.ShouldProcessSync(100);
  EXPECT_EQ(f.v.actual_sync_interval(), 7);
  EXPECT_EQ(f.offsets->interval(), 7);
  f.v.CommitDelayReqInterval(-9);  // what ptp4l grants when asked
  EXPECT_EQ(f.v.actual_delay_interval(), -7);
  // 127 comes back unchanged, unlike the out-of-range intervals above.
  EXPECT_EQ(ClampLogInterval(127), 127);
}

// Runs `seconds` of Syncs at `interval`, returning how many Delay_Reqs went and with which
// processed counter.
std::vector<int64_t> DelayRequestCounters(Validation& v, int interval, int seconds) {
  std::vector<int64_t> sent;
  Time t = kBase;
  const auto step = std::chrono::nanoseconds(INTERVAL_DURATION[IntervalIndex(interval)]);
  uint16_t seq = 0;
  for (Time end = kBase + std::chrono::seconds(seconds); t < end; t += step) {
    if (!v.ShouldProcessSync(interval)) continue;
    // A thinned Sync skips this gate and uses up no sequence number, so the gate sees consecutive
    // numbers; time still advances through the loop's step.
    if (!v.IsSequenceNumberAndMajortimeValidForSyncMessage(seq++, t)) continue;
    if (v.ShouldSendDelayRequest().send) sent.push_back(v.processed_counter());
  }
  return sent;
}

TEST(DelayRequestPacing, OnlyTheFullTransactionSendsUntilTheIntervalIsKnown) {
  Validation v;
  v.SetDesiredIntervals(-4, -4);
  // With no delay interval committed, only counter 0 sends: 48 Syncs in 3 s open windows at 0, 1
  // and 2 s.
  EXPECT_EQ(DelayRequestCounters(v, -4, 3), (std::vector<int64_t>{0, 0, 0}));
  EXPECT_EQ(v.ShouldSendDelayRequest().every_n, 0);
}

TEST(DelayRequestPacing, GrantedOnePerSecondAtSixteenSyncsGivesOnePerWindow) {
  Validation v;
  v.SetDesiredIntervals(-4, -4);
  // The Sync interval has to be known before the commit, which derives the ratio from both: 2^(0 -
  // -4) = 16.
  v.ShouldProcessSync(-4);
  v.CommitDelayReqInterval(0);
  EXPECT_EQ(v.send_delay_req_every_n(), 16);
  // A window closes after 0.95 s, before its 17th Sync.
  EXPECT_EQ(DelayRequestCounters(v, -4, 4), (std::vector<int64_t>{0, 0, 0, 0}));
}

TEST(DelayRequestPacing, EqualRatesSendWithEverySync) {
  Validation v;
  v.SetDesiredIntervals(-2, -2);
  v.ShouldProcessSync(-2);
  v.CommitDelayReqInterval(-2);
  EXPECT_EQ(v.send_delay_req_every_n(), 1);
  // The ratio is 2^0 = 1, so the Syncs at 0, 250, 500 and 750 ms each bring a request.
  EXPECT_EQ(DelayRequestCounters(v, -2, 1).size(), 4u);
}

TEST(Throttle, NoneForZeroOrNegative) {
  ManualClock clock;
  // A limit of zero or less yields a null pointer instead of a throttle.
  EXPECT_EQ(PacketThrottling::New(0, clock, 1), nullptr);
  EXPECT_EQ(PacketThrottling::New(-5, clock, 1), nullptr);
}

TEST(Throttle, TenPerSecondOfAHundredPassesAboutOneInTen) {
  ManualClock clock;
  auto th = PacketThrottling::New(10, clock, 42);
  ASSERT_NE(th, nullptr);
  int passed = 0;
  int total = 0;
  for (int i = 0; i < 100 * 20; ++i) {
    clock.Advance(10ms);
    const bool ignored = th->ShouldIgnore(false);
    // The first nine calls precede any measured rate and would distort the share. The other 1991
    // arrive at 100 a second against a limit of 10, hence the expected 0.10.
    if (i >= 9) {  // from the first measurement on
      ++total;
      passed += !ignored;
    }
  }
  const double share = static_cast<double>(passed) / total;
  EXPECT_NEAR(share, 0.10, 0.03);
}

TEST(Throttle, LoopbackCopiesAlwaysPass) {
  ManualClock clock;
  auto th = PacketThrottling::New(10, clock, 7);
  for (int i = 0; i < 10; ++i) {  // ten datagrams in 10 us: about one in 100000 would pass
    clock.Advance(1us);
    th->ShouldIgnore(false);
  }
  ASSERT_EQ(th->last_probability(), 10000);
  int ignored = 0;
  for (int i = 0; i < 9; ++i) ignored += th->ShouldIgnore(false);
  EXPECT_EQ(ignored, 9);
  // These calls follow a state in which nine ordinary datagrams in a row were ignored, so the
  // loopback argument alone lets them through.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(th->ShouldIgnore(true));
}

}  // namespace
}  // namespace quorvane::ptp
