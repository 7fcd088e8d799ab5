#include "clocksync/clients/ptp/client/offsets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "test_helpers.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;
using testing::kBase;
using testing::RecordingSink;

// An exchange driven straight into the record: Sync `seq` with Delay_Req `seq` bound to it.
struct Times {
  int64_t t12;  // T2 - T1, ns
  int64_t t34;  // T4 - T3, ns
};

class OffsetsTest : public ::testing::Test {
 protected:
  void Make(OffsetsConfig c) { offsets_ = std::make_unique<Offsets>(std::move(c), sink_); }
  void MakeFiltered(const char* type) {
    OffsetsConfig c;
    c.filter = {true, type, 0};
    Make(c);
  }

  SlotValues Values(int partial, bool wait) {
    SlotValues v;
    v.partial = partial;
    v.wait_for_delay_req = wait;
    v.labels = labels_;
    v.utc_offset_correction = utc_;
    return v;
  }

  // Files a whole exchange; the Sync half first, then the delay half.
  void Exchange(Times t, int partial = 0) {
    const uint16_t seq = seq_++;
    const Time t2 = kBase + std::chrono::seconds(seq);
    offsets_->PrepareTS(seq, Values(partial, true));
    offsets_->AddTimestamp(seq, T2, t2);
    offsets_->BindSequenceNumbers(seq, seq);
    const Time t3 = t2 + 1ms;
    offsets_->AddTimestamp(seq, T3, t3);
    offsets_->AddTimestamp(seq, T1, t2 - std::chrono::nanoseconds(t.t12));
    offsets_->AddTimestamp(seq, T4, t3 + std::chrono::nanoseconds(t.t34));
  }
  // The Sync half of an exchange that waits for a Delay_Req that never completes.
  void SyncHalfOnly(int64_t t12) {
    const uint16_t seq = seq_++;
    const Time t2 = kBase + std::chrono::seconds(seq);
    offsets_->PrepareTS(seq, Values(0, true));
    offsets_->AddTimestamp(seq, T2, t2);
    offsets_->AddTimestamp(seq, T1, t2 - std::chrono::nanoseconds(t12));
  }

  RecordingSink sink_;
  std::unique_ptr<Offsets> offsets_ = std::make_unique<Offsets>(OffsetsConfig{}, sink_);
  std::shared_ptr<const SourceLabels> labels_ =
      std::make_shared<SourceLabels>(SourceLabels{"10.77.0.1:0:001b21fffe010203", "log", "", ""});
  std::chrono::nanoseconds utc_{0};
  uint16_t seq_ = 100;
};

TEST_F(OffsetsTest, FilterConfiguration) {
  struct Case {
    OutlierFilterSettings f;
    bool peer;
    bool filtered;
    double tolerance;
  };
  for (const Case& c :
       {Case{{true, "relaxed", 0}, false, true, 0.1},
        Case{{true, "moderate", 10}, false, true, 0.05}, Case{{true, "strict", -3}, false, true, 0},
        Case{{false, "relaxed", 0}, false, false, 0.1},
        Case{{true, "moderate", 0}, true, false, 0.05}}) {
    OffsetsConfig cfg;
    cfg.filter = c.f;
    cfg.usingPeerDelay = c.peer;
    Offsets o(cfg, sink_);
    EXPECT_EQ(o.filter_outliers(), c.filtered) << c.f.type;
    EXPECT_DOUBLE_EQ(o.filter_tolerance(), c.tolerance);
  }
}

TEST_F(OffsetsTest, WarmUpReportsAreExactlyZeroEvenFromATaiMaster) {
  // A TAI master (UTC offset 37 s) and a synchronised local clock: T1 runs 37 s ahead.
  utc_ = 37s;
  for (int i = 0; i < 8; ++i) Exchange({-37'000'000'000 + 3000, 37'000'000'000 + 3000});
  // The first exchange has no path delay yet and reports nothing.
  ASSERT_EQ(sink_.got.size(), 7u);
  for (size_t i = 0; i < sink_.got.size(); ++i) {
    EXPECT_EQ(sink_.got[i].Offset, 0ns) << i;
    EXPECT_EQ(sink_.got[i].Oneway, i < 5 ? 0ns : 3000ns) << i;
  }
}

TEST_F(OffsetsTest, OffsetSignAndObservationFields) {
  // Local clock 500 ns ahead of the master over a 2000 ns path.
  for (int i = 0; i < 7; ++i) Exchange({2500, 1500});
  ASSERT_FALSE(sink_.got.empty());
  const auto& o = sink_.got.back();
  EXPECT_EQ(o.Offset, -500ns);
  EXPECT_EQ(o.Oneway, 2000ns);
  EXPECT_EQ(o.Source, "10.77.0.1:0:001b21fffe010203");
  EXPECT_EQ(o.Protocol, 1);
  EXPECT_EQ(o.LocalTS, kBase + std::chrono::seconds(seq_ - 1));
  EXPECT_FALSE(o.ClientFilterEnabled);
  EXPECT_EQ(offsets_->last_uni_delay(), 2000ns);
}

TEST_F(OffsetsTest, WithoutFilterNoSyncHalfIsReportedBeforeAPathDelay) {
  SyncHalfOnly(1000);
  SyncHalfOnly(1000);
  EXPECT_TRUE(sink_.got.empty());
  Exchange({1000, 1000});  // gives the first path delay, reports nothing yet
  EXPECT_TRUE(sink_.got.empty());
  SyncHalfOnly(1000);
  EXPECT_EQ(sink_.got.size(), 1u);
}

TEST_F(OffsetsTest, BoundsOfTheForwardPart) {
  struct Case {
    const char* type;
    int64_t t12;
    bool reported;
  };
  for (const Case& c : {Case{"moderate", 1040, true}, Case{"moderate", 1060, false},
                        Case{"strict", 1040, false}, Case{"relaxed", 1099, true}}) {
    sink_.got.clear();
    MakeFiltered(c.type);
    Exchange({1000, 1000});
    ASSERT_EQ(offsets_->last_uni_delay(), 1000ns);
    sink_.got.clear();
    // Within bounds the Sync half reports at once; out of bounds it waits for its delay half.
    SyncHalfOnly(c.t12);
    EXPECT_EQ(!sink_.got.empty(), c.reported) << c.type << " " << c.t12;
  }
}

TEST_F(OffsetsTest, BothHalvesOutOfBoundsAlternateAndAreMarkedFilteredAfterWarmUp) {
  MakeFiltered("strict");
  // Before the end of warm-up the delay follows every sample: equal halves at the delay are out
  // of bounds (strict) and each exchange reports once, unfiltered.
  for (int i = 0; i < WARMUP_TIME; ++i) Exchange({1000, 1000});
  ASSERT_EQ(offsets_->warm_up_counter(), WARMUP_TIME);
  for (const auto& o : sink_.got) EXPECT_FALSE(o.Filtered);
  EXPECT_EQ(sink_.got.size(), static_cast<size_t>(WARMUP_TIME));
  sink_.got.clear();
  // Afterwards the moving minimum keeps 1000; both halves far above it.
  for (int i = 0; i < 4; ++i) Exchange({3000, 5000});
  ASSERT_EQ(sink_.got.size(), 4u);
  EXPECT_EQ(offsets_->last_uni_delay(), 1000ns);
  for (const auto& o : sink_.got) EXPECT_TRUE(o.Filtered);
  // Reverse-based (delay - t34 = -4000), then forward-based (t12 - delay = 2000), in turn.
  EXPECT_EQ(sink_.got[0].Offset, 4000ns);
  EXPECT_EQ(sink_.got[1].Offset, -2000ns);
  EXPECT_EQ(sink_.got[2].Offset, 4000ns);
  EXPECT_EQ(sink_.got[3].Offset, -2000ns);
}

TEST_F(OffsetsTest, InBoundsExchangeReportsBothHalves) {
  MakeFiltered("moderate");
  for (int i = 0; i < 10; ++i) Exchange({1000, 1000});
  sink_.got.clear();
  Exchange({1010, 990});
  ASSERT_EQ(sink_.got.size(), 2u);
  EXPECT_FALSE(sink_.got[0].Filtered);
  EXPECT_FALSE(sink_.got[1].Filtered);
}

TEST_F(OffsetsTest, PartialSyncsNeverTouchDelayOrWarmUp) {
  for (int i = 0; i < 3; ++i) Exchange({1000, 1000});
  const int warm = offsets_->warm_up_counter();
  Exchange({9000, 9000}, /*partial=*/1);
  EXPECT_EQ(offsets_->last_uni_delay(), 1000ns);
  EXPECT_EQ(offsets_->warm_up_counter(), warm);
}

TEST_F(OffsetsTest, LateDelayRespNoLongerFillsTheLaterExchange) {
  // Delay_Req 5 goes with Sync 10; 256 Syncs later Sync 266 reuses the slot.
  offsets_->PrepareTS(10, Values(0, true));
  offsets_->BindSequenceNumbers(5, 10);
  offsets_->PrepareTS(266, Values(0, true));
  EXPECT_FALSE(offsets_->AddTimestamp(5, T4, kBase));
  EXPECT_FALSE(offsets_->IsT4ForSeqNumberSet(5));
  // A binding 256 requests older is not this request's either.
  offsets_->BindSequenceNumbers(261, 266);
  EXPECT_FALSE(offsets_->AddTimestamp(5, T3, kBase));
  EXPECT_TRUE(offsets_->AddTimestamp(261, T4, kBase));
  EXPECT_TRUE(offsets_->IsT4ForSeqNumberSet(261));
}

TEST_F(OffsetsTest, DuplicatesAfterCompletionChangeNothing) {
  for (int i = 0; i < 7; ++i) Exchange({1000, 1000});
  const size_t n = sink_.got.size();
  const uint16_t last = seq_ - 1;
  EXPECT_FALSE(offsets_->AddTimestamp(last, T4, kBase + 5s));
  EXPECT_FALSE(offsets_->AddTimestamp(last, T1, kBase + 5s));
  EXPECT_EQ(sink_.got.size(), n);
}

TEST_F(OffsetsTest, FirstTimeFiledWinsAndEpochTimesAreRefused) {
  offsets_->PrepareTS(1, Values(0, false));
  EXPECT_FALSE(offsets_->AddTimestamp(1, T2, Time{}));
  EXPECT_FALSE(offsets_->AddTimestamp(1, T2, Time{} + 999ms));
  EXPECT_FALSE(offsets_->IsT2ForSeqNumberSet(1));
  EXPECT_TRUE(offsets_->AddTimestamp(1, T2, kBase));
  EXPECT_TRUE(offsets_->AddTimestamp(1, T2, kBase + 1s));  // kept: kBase
  EXPECT_TRUE(offsets_->IsT2ForSeqNumberSet(1));
}

TEST_F(OffsetsTest, ExtremeValuesSaturate) {
  // A huge configured asymmetry and times at the ends of the wire's range.
  offsets_->PrepareTS(1, Values(0, false));
  offsets_->AddAsymmetryCompensationNs(1, T1, std::numeric_limits<int64_t>::max());
  offsets_->AddAsymmetryCompensationNs(1, T1, std::numeric_limits<int64_t>::max());
  offsets_->AddAsymmetryCompensation(1, T1, std::numeric_limits<int64_t>::min());
  offsets_->AddTimestamp(1, T2, Time(std::chrono::seconds(4294967295)));
  offsets_->AddTimestamp(1, T1, Time(std::chrono::seconds(1)));
  // Nothing reported (no delay yet), nothing undefined on the way.
  EXPECT_TRUE(sink_.got.empty());
}

TEST_F(OffsetsTest, PeerDelayUsesThePeerForwardPart) {
  OffsetsConfig c;
  c.usingPeerDelay = true;
  Make(c);
  for (uint16_t seq = 1; seq <= 7; ++seq) {
    const Time t = kBase + std::chrono::seconds(seq);
    offsets_->PrepareTS(seq, Values(0, true));
    offsets_->AddTimestamp(seq, T2, t + 2500ns);
    offsets_->AddTimestamp(seq, T1, t);
    offsets_->BindSequenceNumbers(seq, seq);
    offsets_->AddTimestamp(seq, T1P2P, t);
    offsets_->AddTimestamp(seq, T2P2P, t + 2000ns);
    offsets_->AddTimestamp(seq, T3, t + 10us);
    offsets_->AddTimestamp(seq, T4, t + 10us + 2000ns);
  }
  EXPECT_EQ(offsets_->last_uni_delay(), 2000ns);
  ASSERT_FALSE(sink_.got.empty());
  EXPECT_EQ(sink_.got.back().Offset, -500ns);
}

TEST_F(OffsetsTest, ErrorOfSourceAndLatencyEvents) {
  OffsetsConfig c;
  c.shouldLogLatency = true;
  Make(c);
  EXPECT_EQ(offsets_->GetErrorOfSource(), 1e9);
  for (int i = 0; i < 10; ++i) Exchange({1000 + 10 * (i % 2), 1000});
  EXPECT_LT(offsets_->GetErrorOfSource(), 10.0);
  ASSERT_GE(sink_.latency.size(), 2u);
  EXPECT_EQ(sink_.latency[0].first, "T12");
  EXPECT_EQ(sink_.latency[1].first, "T34");
}

// The mesh copies the ring from its own thread while the exchanges keep filing it: every copy is
// a consistent snapshot (TSan), and a copy taken when filing has stopped equals the ring. Copying
// records no standard-deviation result.
TEST_F(OffsetsTest, ErrorOfSourceSampleIsACopyTakenUnderTheLock) {
  EXPECT_EQ(offsets_->ErrorOfSourceSample().Weight(), 0);
  std::atomic<bool> done{false};
  std::jthread writer([&] {
    for (int i = 0; i < 400; ++i) Exchange({1000 + 10 * (i % 3), 1000});
    done = true;
  });
  double last_weight = 0;
  while (!done) {
    const servo::algos::StdDev copy = offsets_->ErrorOfSourceSample();
    EXPECT_GE(copy.Weight(), last_weight);
    EXPECT_LE(copy.Weight(), ERROR_OF_SOURCE_SIZE);
    last_weight = copy.Weight();
  }
  writer.join();
  const std::vector<double> results = offsets_->GetStdDevResults();
  servo::algos::StdDev copy = offsets_->ErrorOfSourceSample();
  EXPECT_EQ(offsets_->GetStdDevResults(), results) << "copying records nothing";
  EXPECT_EQ(copy.Weight(), ERROR_OF_SOURCE_SIZE);
  EXPECT_EQ(copy.GetStdDev(), offsets_->GetErrorOfSource());
  EXPECT_EQ(copy.GetData(), offsets_->ErrorOfSourceSample().GetData());
}

}  // namespace
}  // namespace quorvane::ptp
