/*
 * Checks that a port's message counters and status turn into the right log events, and that the
 * text table of packet counts is laid out correctly. The tests drive a Statistics object through
 * its setters and increments, then call Log, which hands one event to the callback given at
 * construction; the assertions read those captured events. Packet counts and subscriptions start
 * again from zero after each event, while the log source, the BMC flag and the announced values
 * carry over. The last Statistics test runs Log against concurrent increments, and the final test
 * covers FormatPacketStats alone.
 */
#include "clocksync/clients/ptp/common/statistics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorvane::ptp {
namespace {

using logging::PTPLoadLogEntry;

// A port's record whose events land in `events` instead of the event log.
struct Recorded {
  // Declared before `stats`, so the vector exists before the callback can run and is destroyed
  // after it.
  std::vector<PTPLoadLogEntry> events;
  Statistics stats;
  // The callback captures `this`, so a Recorded must stay where it was built: after a copy or
  // move, events would still go to the old object.
  Recorded(bool multicast, bool unicast, uint8_t domain,
           std::shared_ptr<const Origin> origin = nullptr)
      : stats(multicast, unicast, domain, std::move(origin),
              [this](const PTPLoadLogEntry& e) { events.push_back(e); }) {}
};

TEST(Statistics, UriNamesTheDomainAndTheLogSource) {
  Recorded plain(true, false, 24);
  plain.stats.Log();
  Recorded feed(false, true, 115);
  feed.stats.SetLogSource("10.2.0.7");
  feed.stats.Log();
  feed.stats.Log();  // the source stays
  ASSERT_EQ(plain.events.size(), 1u);
  EXPECT_EQ(plain.events[0].URI, "ptp:24");
  EXPECT_EQ(plain.events[0].Domain, 24);
  ASSERT_EQ(feed.events.size(), 2u);
  EXPECT_EQ(feed.events[1].URI, "ptp:115-10.2.0.7");
}

TEST(Statistics, EachEventCountsOneSecondThenStartsFromZero) {
  Recorded r(true, true, 0);
  Statistics& s = r.stats;
  // A different number per counter, so a counter wired to the wrong field shows.
  void (Statistics::*incs[])() noexcept = {&Statistics::IncrementAnnounceMessageIn,
                                           &Statistics::IncrementAnnounceMessageOut,
                                           &Statistics::IncrementSyncMessageIn,
                                           &Statistics::IncrementSyncMessageOut,
                                           &Statistics::IncrementFollowUpMessageIn,
                                           &Statistics::IncrementFollowUpMessageOut,
                                           &Statistics::IncrementDelayReqMessageIn,
                                           &Statistics::IncrementDelayReqMessageOut,
                                           &Statistics::IncrementDelayRespMessageIn,
                                           &Statistics::IncrementDelayRespMessageOut,
                                           &Statistics::IncrementSignallingMessageIn,
                                           &Statistics::IncrementSignallingMessageOut,
                                           &Statistics::IncrementManagementMessageIn,
                                           &Statistics::IncrementManagementMessageOut,
                                           &Statistics::IncrementIrrelevantMulticastMessageIn,
                                           &Statistics::IncrementIrrelevantMulticastMessageOut};
  for (size_t i = 0; i < std::size(incs); ++i) {
    // Counter i is called i + 1 times: the first 1 time, the last 16 times.
    for (size_t n = 0; n <= i; ++n) (s.*incs[i])();
  }
  s.SetSubscriptions(
      {.AnnounceSubscriptions = 3, .SyncSubscriptions = 2, .DelayRequestSubscriptions = 1});
  s.SetBMC(true);
  s.Log();
  s.Log();  // a silent second still gives an event, all zero

  ASSERT_EQ(r.events.size(), 2u);
  const auto& p = r.events[0].Packets;
  // Must follow the order of `incs`, where kind k has its In at index 2k and its Out at 2k + 1.
  const logging::InOutPackets* kinds[] = {
      &p.Announce,  &p.Sync,       &p.FollowUp,   &p.DelayReq,
      &p.DelayResp, &p.Signalling, &p.Management, &p.IrrelevantMulticast};
  for (size_t k = 0; k < 8; ++k) {
    // For k = 2, FollowUp, the indexes in `incs` are 4 and 5, so In is 5 and Out is 6.
    EXPECT_EQ(kinds[k]->In, int64_t(2 * k + 1)) << k;
    EXPECT_EQ(kinds[k]->Out, int64_t(2 * k + 2)) << k;
  }
  EXPECT_EQ(r.events[0].Subscriptions.AnnounceSubscriptions, 3);
  EXPECT_EQ(r.events[0].Subscriptions.SyncSubscriptions, 2);
  EXPECT_EQ(r.events[0].Subscriptions.DelayRequestSubscriptions, 1);
  EXPECT_TRUE(r.events[0].IsBMC);

  const auto& quiet = r.events[1];
  // Comparing against the text of a default PTPPackets covers the kinds together instead of field
  // by field.
  EXPECT_EQ(quiet.Packets.MapStr(), logging::PTPPackets{}.MapStr());
  EXPECT_EQ(quiet.Subscriptions.GetMaxSubscriptions(), 0);
  EXPECT_TRUE(quiet.IsBMC);  // kept across events
}

TEST(Statistics, AnnouncedIsAttachedOnlyWhenThePortServes) {
  const logging::PTPAnnounced announced{.ClockClass = 6, .ClockAccuracy = 0x21};
  struct {
    bool multicast, unicast, attached;
  } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}};
  for (auto c : cases) {
    Recorded r(c.multicast, c.unicast, 0);
    r.stats.Log();  // nothing announced yet
    r.stats.SetAnnounced(announced);
    r.stats.Log();
    r.stats.Log();  // persists
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_FALSE(r.events[0].Announced.has_value());
    // Event 1 shows the value attached, event 2 that it survives a Log, unlike the subscriptions.
    // With neither multicast nor unicast serving, both events must lack it even though
    // SetAnnounced was called.
    for (int i : {1, 2}) {
      EXPECT_EQ(r.events[i].Announced.has_value(), c.attached) << c.multicast << c.unicast;
      if (c.attached) {
        EXPECT_EQ(r.events[i].Announced->ClockClass, 6);
      }
    }
  }
}

TEST(Statistics, OriginFillsTheClientFields) {
  auto origin = std::make_shared<CommonOrigin>();
  origin->OriginName = "velmesh";
  origin->OriginDescription = "feed";
  origin->OriginVlan = 12;
  origin->OriginIface = "eth1";
  origin->OriginIdentifier = "id";
  // Appends to the identifier already set, so "id" becomes "id-2" in the event.
  origin->AddToIdentifier("-2");
  Recorded r(false, false, 0, origin);
  r.stats.Log();
  ASSERT_EQ(r.events.size(), 1u);
  const auto& e = r.events[0];
  EXPECT_EQ(e.ClientType, "velmesh");
  EXPECT_EQ(e.ClientDescription, "feed");
  EXPECT_EQ(e.ClientVlan, 12);
  EXPECT_EQ(e.ClientIface, "eth1");
  EXPECT_EQ(e.ClientIdentifier, "id-2");
}

// Counting threads race with the once-a-second copy-and-reset: every increment lands in exactly
// one event.
TEST(Statistics, NoIncrementIsLostToTheReset) {
  std::vector<PTPLoadLogEntry> events;
  std::mutex mu;
  // The callback runs on the logger thread and, for the last Log, on the test's own thread.
  Statistics s(true, true, 0, nullptr, [&](const PTPLoadLogEntry& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  });
  constexpr int kThreads = 4, kPerThread = 50'000;
  std::atomic<bool> done{false};
  // Logs back to back rather than once a second, so that many resets overlap the increments.
  std::thread logger([&] {
    while (!done.load()) s.Log();
  });
  std::vector<std::thread> counters;
  for (int t = 0; t < kThreads; ++t) {
    counters.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        s.IncrementSyncMessageIn();
        s.IncrementDelayReqMessageOut();
      }
    });
  }
  // The order matters: the counters finish first, then the logger is stopped and joined, and only
  // then does a final Log collect what was counted after the logger's last round. Without that
  // last event the sums could fall short.
  for (auto& t : counters) t.join();
  done = true;
  logger.join();
  s.Log();
  int64_t in = 0, out = 0;
  for (const auto& e : events) {
    in += e.Packets.Sync.In;
    out += e.Packets.DelayReq.Out;
  }
  // Both sums must be 4 * 50,000 = 200,000: less means an increment was lost, more means one was
  // reported twice.
  EXPECT_EQ(in, kThreads * kPerThread);
  EXPECT_EQ(out, kThreads * kPerThread);
}

TEST(FormatPacketStats, OnlyKindsWithTrafficGetALine) {
  // The label is right-aligned in 20 columns and each number or heading in 11. With no traffic the
  // heading line still appears.
  logging::PTPPackets p;
  EXPECT_EQ(FormatPacketStats("NORMAL", "ERR_QUEUE", p),
            "   Packet statistics     NORMAL  ERR_QUEUE\n");
  p.Sync.In = 16;
  EXPECT_EQ(FormatPacketStats("IN", "OUT", p),
            "   Packet statistics         IN        OUT\n"
            "                Sync         16          0\n");
  // Filled in the reverse of the printed order, to show that the lines keep a fixed order. One
  // non-zero direction is enough for a line, and IrrelevantMulticast is labelled "Other".
  p.IrrelevantMulticast.Out = 3;
  p.Announce.In = 1;
  EXPECT_EQ(FormatPacketStats("IN", "OUT", p),
            "   Packet statistics         IN        OUT\n"
            "            Announce          1          0\n"
            "                Sync         16          0\n"
            "               Other          0          3\n");
}

}  // namespace
}  // namespace quorvane::ptp
