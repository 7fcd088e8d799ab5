/*
 * Drives the offset store from a queued observation to its visible effects: a stored source, a
 * logged event, an annotation, a wake-up notice, holdover calls and an expiry timer.
 * RegisterObservation only queues, and DrainOnce or the Run loop does the filing, so the fixture
 * tests decide when each step happens. Expiry is split the same way, with manual timers that
 * become due first and run later. The opening tests cover helpers that need no store, and the
 * closing one runs the loop and timers on real threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "clocksync/servo/offsets/selection.h"
#include "fixture.h"

namespace quorvane::servo::offsets::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Key of the default observation from this source; the part after the last colon is the interface,
// left empty here.
constexpr char kKey[] = "ntp:192.0.2.20:";

// A key is protocol, optional variant in brackets, source and interface. Two PTP observations that
// differ only in interface must get different keys, or they would overwrite each other as one
// source.
TEST(KeysAndNames, KeysSeparateInterfacesProtocolsAndVariants) {
  struct Case {
    SingleObservation o;
    std::string key;
  };
  std::vector<Case> cases;
  cases.push_back({Obs("192.0.2.20").Take(), "ntp:192.0.2.20:"});
  cases.push_back(
      {Obs("192.0.2.10").Protocol(sources::PTP).Ifname("eth0").Take(), "ptp:192.0.2.10:eth0"});
  cases.push_back(
      {Obs("192.0.2.10").Protocol(sources::PTP).Ifname("eth1").Take(), "ptp:192.0.2.10:eth1"});
  cases.push_back(
      {Obs("/dev/ttyS0").Protocol(sources::NMEA).Variant(sources::DV_OCP_TIMECARD).Take(),
       "nmea(ocp_timecard):/dev/ttyS0:"});
  // Codes outside the tables still give a usable key, with both the protocol and the variant read
  // as unknown.
  cases.push_back({Obs("x").Protocol(42).Variant(-1).Take(), "unknown(unknown):x:"});
  for (auto& c : cases) EXPECT_EQ(MakeTimeSourceKey(c.o), c.key);
  EXPECT_EQ(sources::TypeNameOf(7), "unknown");
}

// The lifetime is 3 x 2^interval seconds with a floor of 15 s: interval 4 gives 48 s, while
// interval 0 would give 3 s and is raised. Intervals above 7 also fall back to 15 s.
TEST(TimeToLive, IntervalTable) {
  struct Case {
    int interval;
    std::chrono::seconds ttl;
  };
  for (auto c : {Case{0, 15s}, Case{3, 24s}, Case{4, 48s}, Case{7, 384s}, Case{8, 15s},
                 Case{-8, 15s}, Case{-7, 15s}, Case{-128, 15s}, Case{127, 15s}}) {
    EXPECT_EQ(TimeSourceTTL(c.interval, false), c.ttl) << c.interval;
  }
  // With the flag set, interval 3 lives four times its plain 24 s.
  EXPECT_EQ(TimeSourceTTL(3, true), 96s);
}

TEST(RawRMSValue, IntegerRootAndSaturation) {
  // A count of 0 has to be caught before the division.
  EXPECT_EQ(RawRMS(0, 0), 0);
  // The mean is cut to an integer first: 25 / 2 = 12, whose root 3.46 becomes 3.
  EXPECT_EQ(RawRMS(25, 2), 3);  // sqrt(12)
  // The sum of 1.8e19 is already past int64, which is why it is held in 128 bits.
  EXPECT_EQ(RawRMS(static_cast<__int128>(3'000'000'000) * 3'000'000'000 * 2, 2), 3'000'000'000);
  __int128 max = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
  // The root of 2^127 is about 1.3e19, more than int64 holds, so the result is clamped.
  EXPECT_EQ(RawRMS(max, 1), INT64_MAX);
}

TEST(NoticeQueueOps, FixedCapacityWaitsAndStops) {
  NoticeQueue q(2);
  EXPECT_TRUE(q.TryPut(TICKER));
  EXPECT_TRUE(q.TryPut(OFFSETSTORE));
  // A put on a full queue fails at once and is counted instead of blocking the caller.
  EXPECT_FALSE(q.TryPut(OFFSETSTORE));
  EXPECT_EQ(q.dropped(), 1u);
  StopSignal stop;
  EXPECT_EQ(q.Get(stop), TICKER);
  EXPECT_EQ(q.TryGet(), OFFSETSTORE);
  EXPECT_EQ(q.GetUntil(stop, std::chrono::steady_clock::now() + 1ms), std::nullopt);
  // Get is meant to be waiting on the empty queue when the stop arrives. An empty result is how a
  // consumer learns that it should leave its loop.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(5ms);
    stop.Stop();
  });
  EXPECT_EQ(q.Get(stop), std::nullopt);
}

// Classic one-shot semantics on the real thread: Reset re-arms whatever the state and reports
// whether the timer was still pending; Cancel stops a pending timer.
TEST(ThreadTimers, ResetCancelAndRefire) {
  ThreadTimerService timers;
  std::atomic<int> fired{0};
  std::atomic<int> cancelled{0};
  auto id = timers.Schedule(20ms, [&] { ++fired; });
  auto other = timers.Schedule(20ms, [&] { ++cancelled; });
  EXPECT_TRUE(timers.Cancel(other));
  EXPECT_TRUE(timers.Reset(id, 30ms));
  // The deadline turns a timer that never fires into a failed check rather than a hang.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (fired.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(timers.Reset(id, 1ms));  // had fired: re-armed, reported as not pending
  while (fired.load() == 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(fired.load(), 2);
  EXPECT_EQ(cancelled.load(), 0);
  // Stopped while the counters still exist: timers was declared first, so its destructor runs
  // after theirs.
  timers.Stop();
}

class OffsetsTest : public StoreFixture {};

// The queue holds ten observations. The one that does not fit is dropped with a warning, and those
// already waiting are kept.
TEST_F(OffsetsTest, EleventhObservationIsDroppedWhileTheLoopIsStalled) {
  for (int i = 0; i < 11; ++i) store().RegisterObservation(Obs("192.0.2.20", i).Take());
  EXPECT_EQ(store().QueuedObservations(), 10u);
  EXPECT_THAT(LogsWith("Unable to register observation: 192.0.2.20 (10)"), SizeIs(1));
  EXPECT_EQ(store().DrainOnce(), 10);
  // In order: the last filed offset is the tenth.
  EXPECT_EQ(store().GetSourcesSnapshot(1).at(kKey).UnfilteredOffset, 9);
}

// A new source gets a fixed 15 s although interval 7 stands for 384 s, so one stray sample cannot
// keep it alive for minutes.
TEST_F(OffsetsTest, FirstObservationLives15sThenTheIntervalRuleApplies) {
  File(Obs("192.0.2.20").Interval(7));
  timers.AdvanceAndRun(14s);
  EXPECT_TRUE(store().HasSource(kKey));
  timers.AdvanceAndRun(1s);
  EXPECT_FALSE(store().HasSource(kKey));

  // The source is gone by now, so this sample creates it anew with 15 s, and the next one applies
  // the interval.
  File(Obs("192.0.2.20").Interval(7));
  File(Obs("192.0.2.20").Interval(7));  // re-armed: 3 x 128 s
  timers.AdvanceAndRun(383s);
  EXPECT_TRUE(store().HasSource(kKey));
  timers.AdvanceAndRun(1s);
  EXPECT_FALSE(store().HasSource(kKey));
}

TEST_F(OffsetsTest, LastExpiryEntersHoldoverAndTheNextSampleLeavesIt) {
  File(Obs("192.0.2.20"));
  EXPECT_EQ(host.disable_holdover, 1);
  File(Obs("192.0.2.21").Monitor());
  EXPECT_EQ(host.disable_holdover, 2);  // any creation with a steering source present
  timers.AdvanceAndRun(15s);
  EXPECT_EQ(host.enable_holdover, 2);  // the monitor-only expiry finds no steering source either
  // Monitor-only sources come and go without an annotation, so just the primary's two appear.
  EXPECT_THAT(Annotations(),
              ElementsAre("New primary time source reporting: ntp:192.0.2.20: [offsetstore]",
                          "Primary time source expired: ntp:192.0.2.20: [offsetstore]"));
  EXPECT_THAT(LogsWith("Primary time source expired: ntp:192.0.2.20:"), SizeIs(1));
  File(Obs("192.0.2.20"));
  EXPECT_EQ(host.disable_holdover, 3);
}

// A timer that fires while a new sample is being filed must not delete the refreshed source.
TEST_F(OffsetsTest, DeletionAfterReArmDoesNothing) {
  File(Obs("192.0.2.20"));
  // Advance without RunFired holds the deletion back, which opens the gap that the next sample
  // falls into.
  timers.Advance(15s);  // fired, deletion not yet run
  File(Obs("192.0.2.20"));
  // The callback does run, so it must find out for itself that the source was re-armed in the
  // meantime.
  EXPECT_EQ(timers.RunFired(), 1);
  EXPECT_TRUE(store().HasSource(kKey));
  EXPECT_EQ(host.enable_holdover, 0);
  EXPECT_THAT(Annotations(), SizeIs(1));  // only "New ..."
  // The refreshed source still expires on its own timer.
  timers.AdvanceAndRun(15s);
  EXPECT_FALSE(store().HasSource(kKey));
  EXPECT_EQ(host.enable_holdover, 1);
}

TEST_F(OffsetsTest, NoticesFollowAcceptance) {
  File(Obs("192.0.2.20", 100));
  EXPECT_EQ(TakeNotices(), 1);
  // A partial secondary sample notifies only when no primary source exists.
  File(Obs("192.0.2.30", 5).Role(SECONDARY_SOURCE).Partial(1));
  // The primary source still lives, so the partial sample is stored but wakes nobody.
  EXPECT_EQ(TakeNotices(), 0);
  EXPECT_EQ(store().FilteredOffsetOf("ntp:192.0.2.30:"), 5);
  // The primary expires here, so the same partial sample now arrives with no primary present.
  timers.AdvanceAndRun(15s);
  File(Obs("192.0.2.30", 5).Role(SECONDARY_SOURCE).Partial(1));
  EXPECT_EQ(TakeNotices(), 1);
  // Partial samples publish nothing.
  {
    std::lock_guard lk(sink.mu);
    EXPECT_THAT(sink.events, SizeIs(1));
  }
  // A full notice queue drops with the warning; filing goes on.
  for (int i = 0; i < 11; ++i) File(Obs("192.0.2.20", 100));
  // The queue was emptied above, so ten notices fit and the eleventh gives the warning.
  EXPECT_THAT(LogsWith("Unable to submit WakeUp notice type: OFFSETSTORE"), SizeIs(1));
  EXPECT_EQ(TakeNotices(), 10);
}

TEST_F(OffsetsTest, MonitorOnlyIsNeverSteeredOrSnapshotted) {
  File(Obs("192.0.2.40", 40).Monitor());
  File(Obs("192.0.2.41", 41).Monitor().Partial(1));
  File(Obs("192.0.2.42", 42).Monitor().ClientFilter().Filtered());
  EXPECT_EQ(TakeNotices(), 0);
  EXPECT_TRUE(store().HasSource("ntp:192.0.2.40:", true));
  // A partial sample, or one that its writer's filter rejected, leaves no monitor-only entry.
  EXPECT_FALSE(store().HasSource("ntp:192.0.2.41:", true));
  EXPECT_FALSE(store().HasSource("ntp:192.0.2.42:", true));
  EXPECT_THAT(store().GetSourcesSnapshot(1), IsEmpty());
  EXPECT_THAT(Annotations(), IsEmpty());
  std::lock_guard lk(sink.mu);
  ASSERT_THAT(sink.events, SizeIs(1));
  EXPECT_TRUE(sink.events[0].MonitorOnly);
  EXPECT_EQ(sink.events[0].Set, 23);
}

TEST_F(OffsetsTest, ExemptPeerTurnsWriterRejectionIntoAcceptance) {
  // Set before the first File, which builds the store.
  cfg.clock_sync.advanced.steering.outlier_filter_disabled_peer_ids = {"peer-a"};
  File(Obs("192.0.2.20", 70).Peer("peer-a").Filtered());
  File(Obs("192.0.2.21", 80).Peer("peer-b").Filtered());
  EXPECT_THAT(LogsWith("Filter disabled for peerID: peer-a"), SizeIs(1));
  EXPECT_EQ(store().FilteredOffsetOf("ntp:192.0.2.20:"), 70);
  // A rejected sample leaves the filtered offset at 0 and sends no notice, so the single notice
  // below belongs to the exempt peer.
  EXPECT_EQ(store().FilteredOffsetOf("ntp:192.0.2.21:"), 0);
  EXPECT_EQ(TakeNotices(), 1);
  std::lock_guard lk(sink.mu);
  ASSERT_THAT(sink.events, SizeIs(2));
  EXPECT_FALSE(sink.events[0].Filtered);
  // 23 has bit 8 clear, so the two masks differ in just that bit: 31 for the accepted sample and
  // 23 for the rejected one.
  EXPECT_EQ(sink.events[0].Set, 23 | 8);
  ASSERT_TRUE(sink.events[0].Identity.has_value());
  EXPECT_TRUE(sink.events[1].Filtered);
  EXPECT_EQ(sink.events[1].Set, 23);
}

// The sum of squares covers partial samples and runs past int64 for offsets of seconds.
TEST_F(OffsetsTest, RawRMSSpansPartialsWithoutOverflow) {
  File(Obs("192.0.2.20", 3'000'000'000).Partial(1).ClientFilter());
  File(Obs("192.0.2.20", 4'000'000'000).Partial(2).ClientFilter());
  File(Obs("192.0.2.20", 0).ClientFilter());
  File(Obs("192.0.2.20", 2).ClientFilter());
  std::lock_guard lk(sink.mu);
  ASSERT_THAT(sink.events, SizeIs(2));
  // The squares add up to 9e18 + 16e18 = 25e18, beyond int64. The complete sample of 0 is counted
  // too, hence the division by three.
  EXPECT_EQ(sink.events[0].RawRMS, 2'886'751'345);  // sqrt(25e18 / 3)
  EXPECT_EQ(sink.events[1].RawRMS, 2);              // reset after each complete sample
}

// A sample rejected by the store's filter leaves a fresh, unused offset of 0 that selection
// still takes.
TEST_F(OffsetsTest, StoreRejectedSampleContributesZero) {
  Time t = At(0s);
  for (int i = 0; i < 120; ++i) {
    // Offsets run from 1000 to 1090 and carry the store's filter past its warm-up, so 50,000,000
    // lies far outside its band.
    File(Obs("192.0.2.20", 1000 + (i % 10) * 10).Local(t += 1s));
  }
  // Clears the notices of the accepted samples, so that the next count shows only what the
  // rejected one does.
  TakeNotices();
  File(Obs("192.0.2.20", 50'000'000).Local(t += 1s));
  EXPECT_EQ(TakeNotices(), 0);
  {
    std::lock_guard lk(sink.mu);
    const auto& e = sink.events.back();
    EXPECT_EQ(e.Offset, 50'000'000);
    // This flag carries the writer's verdict, and the writer accepted the sample. The store's own
    // rejection shows in the missing EMA bit.
    EXPECT_FALSE(e.Filtered);
    EXPECT_EQ(e.Set & logging::EMA, 0);
  }
  auto snap = store().GetSourcesSnapshot(1);
  EXPECT_EQ(snap.at(kKey).Offset, 0);
  EXPECT_EQ(snap.at(kKey).UnfilteredOffset, 50'000'000);
  EXPECT_FALSE(snap.at(kKey).WasUsed);
  auto ki = DetermineSnapshotKeyIndicators(store(), "system", {snap.at(kKey)});
  ASSERT_TRUE(ki.has_value());
  EXPECT_EQ(ki->medianOffset, 0);
}

// Two sources share a nanosecond timestamp: only the one named is marked used.
TEST_F(OffsetsTest, NotifyOffsetUsedMatchesKeyAndTime) {
  File(Obs("192.0.2.20", 1).Local(At(5s)));
  File(Obs("192.0.2.21", 2).Local(At(5s)));
  // Key and time must both match, so feedback about an older sample cannot mark the one that
  // replaced it.
  store().NotifyOffsetUsed({UsedSample{"ntp:192.0.2.21:", At(5s)}});
  store().NotifyOffsetUsed({UsedSample{kKey, At(6s)}});  // stale time: no mark
  auto snap = store().GetSourcesSnapshot(1);
  EXPECT_FALSE(snap.at(kKey).WasUsed);
  EXPECT_TRUE(snap.at("ntp:192.0.2.21:").WasUsed);
}

TEST_F(OffsetsTest, GroupQueries) {
  File(Obs("192.0.2.1", 20).Group("lab").Protocol(sources::PTP).ClientFilter());
  File(Obs("192.0.2.2", -5).Group("lab").Role(SECONDARY_SOURCE).ClientFilter());
  File(Obs("192.0.2.3", 40).Group("lab").Monitor());
  File(Obs("192.0.2.4", 7).ClientFilter());

  auto lab = store().Groups().GetActiveSourceGroupMembers("lab");
  // Group members are counted whatever their role, including the secondary and the monitor-only
  // source.
  EXPECT_EQ(lab.count, 3);
  EXPECT_EQ(lab.min_offset, -5);
  EXPECT_EQ(lab.max_offset, 40);
  auto none = store().Groups().GetActiveSourceGroupMembers("nobody");
  EXPECT_EQ(none.count, 0);
  // With no members the limits keep the start values of the search, so check the count before
  // using them.
  EXPECT_EQ(none.min_offset, INT64_MAX);
  EXPECT_EQ(none.max_offset, INT64_MIN);
  EXPECT_EQ(store().Groups().GetActiveSourceGroupMembers("").count, 1);
  // Two primary sources and one secondary; the monitor-only source is in neither count.
  EXPECT_EQ(store().Groups().GetTimeSourceCount(), std::make_pair(2, 1));

  // PTP with code 0 counts as unknown (254); NTP with 0 stays 0.
  auto acc = store().Groups().GetSourceGroupAccuracy("lab");
  EXPECT_EQ(acc.worst_accuracy, 254);
  EXPECT_EQ(acc.count, 3);
  EXPECT_EQ(acc.max_abs_offset, 40ns);
  File(Obs("192.0.2.5", 1).Group("acc").Accuracy(0x21).ClientFilter());
  File(Obs("192.0.2.6", 0).Group("acc").Accuracy(0x23).ClientFilter());
  acc = store().Groups().GetSourceGroupAccuracy("acc");
  // The source with offset 0 still supplies the worst accuracy, 0x23, although it is missing from
  // the count.
  EXPECT_EQ(acc.worst_accuracy, 0x23);
  EXPECT_EQ(acc.count, 1);  // the 0 offset is left out
}

TEST_F(OffsetsTest, TraceabilityCandidatesAndLinkedDeviceLookup) {
  auto traced = Obs("192.0.2.1", 3).Group("g").ClientFilter();
  traced.o.TimeTraceable = traced.o.FrequencyTraceable = true;
  File(std::move(traced));
  auto half = Obs("192.0.2.2", 4).Group("g").ClientFilter();
  half.o.TimeTraceable = true;
  File(std::move(half));
  auto t = store().Groups().GetSourceGroupTraceability("g");
  EXPECT_EQ(t.count, 2);
  // A flag holds for the group only if all its members have it: both are time traceable, one lacks
  // frequency.
  EXPECT_TRUE(t.time_traceable);
  EXPECT_FALSE(t.frequency_traceable);
  // An empty group is reported as not traceable, rather than true for want of a counterexample.
  EXPECT_FALSE(store().Groups().GetSourceGroupTraceability("none").time_traceable);
  EXPECT_THAT(store().Groups().GetSourceGroupNotTraceable("g"), ElementsAre("ntp:192.0.2.2:"));

  auto gnss = Obs("/dev/ttyS4", 0)
                  .Protocol(sources::NMEA)
                  .Variant(sources::DV_OCP_TIMECARD)
                  .Role(SECONDARY_SOURCE)
                  .ClientFilter();
  gnss.o.ExtTsSrc = 5;
  File(std::move(gnss));
  // A device that cannot be found gives -1 and an error text; the device path of the filed source
  // finds its value.
  EXPECT_EQ(store().Groups().getNMEAExtTsValueForLinkedDevice("ocp0").ext_ts_src, -1);
  EXPECT_EQ(store().Groups().getNMEAExtTsValueForLinkedDevice("ocp0").error,
            "unable to find NMEA device with ParentURI: ocp0");
  EXPECT_EQ(store().Groups().getNMEAExtTsValueForLinkedDevice("/dev/ttyS4").ext_ts_src, 5);

  // Primary candidates only while there are any.
  auto c = store().Groups().GetSourceCandidates();
  ASSERT_THAT(c, SizeIs(2));
  EXPECT_EQ(c[0].Device, "system");
  EXPECT_EQ(c[0].Offset, 3);
}

// A group's members take writer-rejected samples for the time given, then filter again; a store
// that goes away first leaves no timer behind that would reach into it.
TEST_F(OffsetsTest, TemporaryGroupExemptionEndsAndDiesWithTheStore) {
  File(Obs("192.0.2.1", 10).Group("mesh"));
  File(Obs("192.0.2.2", 20).Group("other"));
  store().Groups().TemporarilyDisableClientFilterForSourceGroupMembers("mesh", 10s);
  File(Obs("192.0.2.1", 11).Group("mesh").Filtered());
  File(Obs("192.0.2.2", 21).Group("other").Filtered());
  EXPECT_EQ(store().FilteredOffsetOf("ntp:192.0.2.1:"), 11);
  EXPECT_EQ(store().FilteredOffsetOf("ntp:192.0.2.2:"), 0);

  // Ten seconds end the exemption but not the sources, which live for 15 s. The next rejected
  // sample therefore meets an existing source and is refused.
  timers.AdvanceAndRun(10s);
  File(Obs("192.0.2.1", 12).Group("mesh").Filtered());
  EXPECT_EQ(store().FilteredOffsetOf("ntp:192.0.2.1:"), 0);

  store().Groups().TemporarilyDisableClientFilterForSourceGroupMembers("mesh", 10s);
  // Without a pending timer here, the zero after the reset would prove nothing.
  ASSERT_GT(timers.pending(), 0u);
  // Destroying the store must cancel its timers, since their callbacks would otherwise run on a
  // deleted object.
  store_.reset();
  EXPECT_EQ(timers.pending(), 0u);
  EXPECT_EQ(timers.AdvanceAndRun(1h), 0);
}

TEST_F(OffsetsTest, StatusCopyHoldsTheLatestCompleteEventOfSteeringSources) {
  File(Obs("192.0.2.20", 10).ClientFilter());
  File(Obs("192.0.2.20", 11).ClientFilter());
  File(Obs("192.0.2.20", 12).Partial(1).ClientFilter());
  File(Obs("192.0.2.40", 40).Monitor());
  // Publishing is a separate step that hands a copy to the status page. The later partial sample
  // does not replace offset 11, and the monitor-only source is left out.
  store().PublishHTTPStatus();
  auto list = http.GetHTTPTimeSourcesStatus();
  ASSERT_TRUE(list);
  ASSERT_THAT(*list, SizeIs(1));
  EXPECT_EQ((*list)[0].Offset, 11);
}

// The real loop and timer thread: observations put from another thread are filed and expire.
TEST(OffsetsThreads, LoopFilesFromOtherThreadsAndStops) {
  config::Config cfg;
  FakeHost host;
  RecordingSink sink;
  NoticeQueue notices(kNoticeQueueCapacity);
  ThreadTimerService timers;
  StopSignal stop;
  {
    // Lives in an inner block so that it is destroyed before the clock, sink, queue and timers it
    // points to.
    Offsets store(OffsetsOptions{&cfg, &host, &notices, &timers, &sink, nullptr, nullptr});
    std::jthread loop([&] { store.Run(stop); });
    std::jthread writer([&] {
      for (int i = 0; i < 200; ++i) {
        store.RegisterObservation(Obs("192.0.2.20", i).ClientFilter().Take());
        std::this_thread::sleep_for(50us);
      }
    });
    writer.join();
    // Waits at most about 200 ms for the loop to empty the queue, so a stuck loop fails the test
    // instead of hanging it.
    for (int i = 0; i < 200 && store.QueuedObservations() > 0; ++i)
      std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(store.HasSource(kKey));
    // The stop has to come before the join, because Run returns only once it is signalled. The
    // timers are stopped next, while the store their callbacks use still exists.
    stop.Stop();
    loop.join();
    timers.Stop();
  }
  std::lock_guard lk(sink.mu);
  // No exact number is expected: samples that meet a full queue are dropped.
  EXPECT_GT(sink.events.size(), 0u);
}

}  // namespace
}  // namespace quorvane::servo::offsets::testing
