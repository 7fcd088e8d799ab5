/*
 * Drives one foreign-clock context, and the registry that creates it, through announced datagrams
 * and checks which master each domain follows. The fixture wires hooks into the registry, so
 * annotations and published table rows land in its members, while resets and re-requests land in
 * two fake ports, one for domain 0 and one for domain 1. Time moves only when a test advances the
 * manual timer service, and a test can hold a fired expiry back from running. The last tests leave
 * the fixture aside and build their own registry to check key names, key equality and lookup
 * order.
 */
#include "clocksync/clients/ptp/foreignclocks/foreign_clocks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "announce_builder.h"
#include "clocksync/clients/ptp/common/malformed_log.h"
#include "support/log_events.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;
using test::AnnounceDatagram;
using test::AnnounceSpec;
using test::Port;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A client port as the context sees it: every call recorded.
class FakePort : public PTPEntity {
 public:
  // The table is what this port offers as unicast master candidates; what it is finally given
  // arrives in assigned.
  explicit FakePort(std::vector<std::string> table = {}) : table_(std::move(table)) {}
  void DoBMCReset(const ForeignClock& best) override { resets.push_back(best.PortID); }
  std::vector<std::string> GetUnicastMasterTableCandidates() override { return table_; }
  void ReRequestFromUnicastAnnounceMessages() override { ++re_requests; }
  // Each call overwrites the list, so a test sees the latest assignment and not a history.
  void SetUnicastMasterTable(std::vector<std::string> masters) override { assigned = masters; }

  // Kept in call order with repeats, so a needless second reset to the same master would also fail
  // an ElementsAre check.
  std::vector<PortIDField> resets;
  int re_requests = 0;
  std::vector<std::string> assigned;

 private:
  std::vector<std::string> table_;
};

// One context on a manual timer service, with the annotations and the master table captured.
class ContextTest : public ::testing::Test {
 protected:
  // The hooks capture this and use members declared before registry_, which are therefore
  // constructed before it and destroyed after it. Moving registry_ above them would break that
  // order.
  ContextTest()
      : registry_(ForeignClocksHooks{&timers_,
                                     [this](const logging::AnnotationLogEntry& e) {
                                       // Checked inside the hook, so each annotation raised in any
                                       // fixture test must carry this tag.
                                       EXPECT_EQ(e.Tags, "bestmasterclock");
                                       annotations_.push_back(e.Text);
                                     },
                                     [this] { return umt_enabled_; },
                                     [this](std::vector<http_server::UnicastMaster> rows) {
                                       // The count tells a republished identical table from no
                                       // publish at all, which the rows alone could not show.
                                       ++umt_publishes_;
                                       umt_ = std::move(rows);
                                     },
                                     [this] { return timers_.now(); }}) {
    FreshContext();
  }

  // A new context in place of the last one, with the two ports registered and nothing heard.
  void FreshContext() {
    // Null only on the call from the constructor. Later calls detach the ports first: they keep
    // their addresses when overwritten below, so an old context still holding them could write
    // into the new records.
    if (ctx_) {
      ctx_->UnregisterPTPEntity(&port0_);
      ctx_->UnregisterPTPEntity(&port1_);
    }
    port0_ = FakePort();
    port1_ = FakePort();
    // The key is the same each time, so the registry replaces the earlier context. Captured
    // annotations and table rows are not cleared here.
    ctx_ = registry_.CreateForeignClocksContext(ContextKey{"", 0, std::nullopt});
    ctx_->RegisterPTPEntity(&port0_, 0);
    ctx_->RegisterPTPEntity(&port1_, 1);
  }

  // A failed ASSERT in a helper returns from the helper only; the calling test carries on with the
  // failure recorded.
  void Hear(const AnnounceSpec& s) {
    ASSERT_TRUE(ctx_->ParseAnnounceMessage("veth0", AnnounceDatagram(s)));
  }
  // Taking also empties the list, so the next check sees only what was annotated since this call.
  std::vector<std::string> TakeAnnotations() { return std::exchange(annotations_, {}); }

  // Advance moves the clock and marks due timers as fired, RunFired runs their callbacks, and
  // AdvanceAndRun does both. The same clock answers the registry's time hook.
  servo::offsets::ManualTimerService timers_;
  // Read through a hook at the time of use, so a test can switch it after the registry has been
  // built.
  bool umt_enabled_ = true;
  int umt_publishes_ = 0;
  std::vector<http_server::UnicastMaster> umt_;
  std::vector<std::string> annotations_;
  ForeignClocksRegistry registry_;
  std::shared_ptr<ForeignClocks> ctx_;
  FakePort port0_;
  FakePort port1_;
};

// Priority1 is compared before clock class and the lower value wins: 127 with class 248 beats 128
// with class 6.
TEST_F(ContextTest, BetterPriority1TakesOverAndOnlyThatDomainsPortsReset) {
  Hear({.source = Port(1), .priority1 = 128, .clock_class = 6});
  EXPECT_THAT(TakeAnnotations(), ElementsAre("First BMC for domain 0 now: {001B21FFFE010201}:1"));
  Hear({.source = Port(2), .priority1 = 127, .clock_class = 248});
  EXPECT_THAT(TakeAnnotations(), ElementsAre("BMC for domain 0 changed to: {001B21FFFE010202}:1"));
  // The worse master announcing again changes nothing.
  Hear({.source = Port(1), .priority1 = 128, .clock_class = 6});
  EXPECT_THAT(TakeAnnotations(), IsEmpty());
  EXPECT_THAT(port0_.resets, ElementsAre(Port(1), Port(2)));
  EXPECT_THAT(port1_.resets, IsEmpty());
  EXPECT_EQ(ctx_->BestMaster(0), Port(2));
  EXPECT_EQ(ctx_->BestMaster(1), std::nullopt);
}

// Port(2) has the better priority1, 100 against 200, yet must not displace Port(1), because the
// two announce in different domains.
TEST_F(ContextTest, DomainsAreSelectedApart) {
  Hear({.source = Port(1), .domain = 0, .priority1 = 200});
  Hear({.source = Port(2), .domain = 1, .priority1 = 100});
  EXPECT_THAT(TakeAnnotations(), ElementsAre("First BMC for domain 0 now: {001B21FFFE010201}:1",
                                             "First BMC for domain 1 now: {001B21FFFE010202}:1"));
  EXPECT_THAT(port0_.resets, ElementsAre(Port(1)));
  EXPECT_THAT(port1_.resets, ElementsAre(Port(2)));
}

// The lowest identity arrives in the middle, so it has to displace the 9 heard before it and hold
// its place against the 5 heard after it.
TEST_F(ContextTest, EqualAttributesLowerIdentityWinsWhateverTheArrivalOrder) {
  Hear({.source = Port(9)});
  Hear({.source = Port(3)});
  Hear({.source = Port(5)});
  EXPECT_EQ(ctx_->BestMaster(0), Port(3));
}

// Covers the case where the comparison cannot separate two ports of one clock, so the visiting
// order decides.
TEST_F(ContextTest, TwoPortsOfOneClockVisitedInPortIdentityOrder) {
  // Port 0x0100 sorts before port 0x0001 (low byte first), so it is met first and, with steps
  // removed one apart (comparison 0), stays best although it was heard second.
  Hear({.source = Port(1, 0x0001), .steps_removed = 0});
  Hear({.source = Port(1, 0x0100), .steps_removed = 1});
  EXPECT_EQ(ctx_->BestMaster(0), Port(1, 0x0100));
  // Two steps apart the fewer steps win.
  Hear({.source = Port(1, 0x0100), .steps_removed = 2});
  // Port 0x0100 now stands at two steps and port 0x0001 at none. That difference is large enough
  // to outweigh being visited first.
  EXPECT_EQ(ctx_->BestMaster(0), Port(1, 0x0001));
}

// Each run of the selection publishes the master table, so the publish count stands in for the
// number of runs.
TEST_F(ContextTest, OnlyAChangedComparisonSetReruns) {
  Hear({.source = Port(1), .utc_offset = 37});
  // Taken after the first Announce, which causes a publish of its own, so that the checks below
  // measure only the later ones.
  const int publishes = umt_publishes_;
  Hear({.source = Port(1), .utc_offset = 38});
  EXPECT_EQ(umt_publishes_, publishes) << "utc offset alone must not rerun selection";
  Hear({.source = Port(1), .clock_class = 7});
  EXPECT_EQ(umt_publishes_, publishes + 1);
  // The record keeps the Announce that created it; the comparison set follows.
  const auto fc = ctx_->Find(Port(1));
  // The lines below dereference the result, so a missing clock has to end the test here.
  ASSERT_TRUE(fc);
  EXPECT_EQ(fc->announceMessage.CurrentUtcOffset, 37);
  EXPECT_EQ(fc->bmcSet.Quality.ClockClass, 7);
}

// The expiry is 3 * 2^interval seconds with the interval held to -7..7. So -3 gives 3 * 125 ms =
// 375 ms, -128 counts as -7 and gives 3 * 7.8125 ms = 23.4375 ms, and both 8 and 127 count as 7
// and give 3 * 128 s = 384 s.
TEST_F(ContextTest, ExpiresAfterThreeAnnounceIntervals) {
  struct Case {
    int8_t log_interval;
    std::chrono::nanoseconds expiry;
  } cases[] = {{1, 6s}, {-3, 375ms}, {0, 3s}, {-128, 23'437'500ns}, {127, 384s}, {8, 384s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_interval);
    Hear({.source = Port(1), .log_interval = c.log_interval});
    // Stopping one nanosecond short and then stepping onto the boundary pins the expiry exactly.
    // It also leaves the table empty for the next case, which reuses the same identity.
    timers_.AdvanceAndRun(c.expiry - 1ns);
    EXPECT_EQ(ctx_->size(), 1u);
    timers_.AdvanceAndRun(1ns);
    EXPECT_EQ(ctx_->size(), 0u);
  }
}

// The first Announce alone would expire at 3 s. The refresh at 2 s brings a 6 s expiry, so the
// clock must live until 8 s.
TEST_F(ContextTest, RefreshPushesTheExpiryOutWithTheNewInterval) {
  Hear({.source = Port(1), .log_interval = 0});
  timers_.AdvanceAndRun(2s);
  Hear({.source = Port(1), .log_interval = 1});  // now 6 s from here
  timers_.AdvanceAndRun(6s - 1ns);
  EXPECT_EQ(ctx_->size(), 1u);
  timers_.AdvanceAndRun(1ns);
  EXPECT_EQ(ctx_->size(), 0u);
  // A refresh that added a second timer, instead of moving the first, would show up here or as an
  // early expiry above.
  EXPECT_EQ(timers_.pending(), 0u);
}

TEST_F(ContextTest, BestMasterExpiryHandsOverThenForgets) {
  Hear({.source = Port(1), .priority1 = 100, .log_interval = 0});  // expires at 3 s
  Hear({.source = Port(2), .priority1 = 200, .log_interval = 1});  // expires at 6 s
  // Drops the annotation of the first selection so that the next check sees only the handover.
  TakeAnnotations();
  timers_.AdvanceAndRun(3s);
  EXPECT_THAT(TakeAnnotations(), ElementsAre("BMC for domain 0 changed to: {001B21FFFE010202}:1"));
  // The domain still has a master after the handover, so its port has no reason to ask for
  // Announces again.
  EXPECT_EQ(port0_.re_requests, 0);
  timers_.AdvanceAndRun(3s);
  // Losing the last clock is not annotated. It shows only in the empty best master and in one
  // re-request, sent to the port of that domain alone.
  EXPECT_THAT(TakeAnnotations(), IsEmpty());
  EXPECT_EQ(ctx_->BestMaster(0), std::nullopt);
  EXPECT_EQ(port0_.re_requests, 1);
  EXPECT_EQ(port1_.re_requests, 0);
  EXPECT_THAT(umt_, IsEmpty()) << "the table must not keep showing an expired master";
  // The domain starts over.
  Hear({.source = Port(2)});
  // The wording "First BMC" instead of "changed to" proves that the domain kept no memory of its
  // expired master, even though the same clock returns.
  EXPECT_THAT(TakeAnnotations(), ElementsAre("First BMC for domain 0 now: {001B21FFFE010202}:1"));
}

// Covers the race between an expiry callback waiting for the lock and an Announce that gets there
// before it.
TEST_F(ContextTest, RefreshThatWinsTheLockKeepsTheClock) {
  Hear({.source = Port(1), .log_interval = 0});
  TakeAnnotations();
  // The expiry fires but its callback has not run yet; the refresh gets the lock first.
  timers_.Advance(3s);
  Hear({.source = Port(1), .log_interval = 0});
  // The stale callback does run. It has to notice that the clock was refreshed after the timer
  // fired and leave it alone.
  EXPECT_EQ(timers_.RunFired(), 1);
  EXPECT_EQ(ctx_->size(), 1u);
  EXPECT_EQ(ctx_->BestMaster(0), Port(1));
  EXPECT_THAT(TakeAnnotations(), IsEmpty());
  // A single reset shows that the clock was never removed and selected anew behind the test's
  // back.
  EXPECT_THAT(port0_.resets, ElementsAre(Port(1)));
  // The refreshed timer still expires the clock on time.
  timers_.AdvanceAndRun(3s - 1ns);
  EXPECT_EQ(ctx_->size(), 1u);
  timers_.AdvanceAndRun(1ns);
  EXPECT_EQ(ctx_->size(), 0u);
}

TEST_F(ContextTest, AnnounceFloodNeverPushesOutTheMasterBeingFollowed) {
  // One host forges 100 Announces a second, each from a new identity and worse than the master
  // (by priority, or only by identity), for 10 s; the master announces once a second throughout.
  struct Case {
    const char* name;
    // Interval 7 means an expiry of 384 s, so in a 10 s run none of these forged clocks expires or
    // misses its interval, and newcomers have to be turned away instead.
    int8_t forged_interval;
    uint8_t forged_priority1;
  };
  for (const Case& c : {Case{"forged clocks announcing every second", 0, 200},
                        Case{"forged clocks claiming the longest interval", 7, 200},
                        Case{"forged clocks equal to the master but for identity", 0, 100}}) {
    SCOPED_TRACE(c.name);
    // The timer service is shared by the cases, so the pending count at the end also requires a
    // replaced context to leave no timers behind. Those of the second case would otherwise outlive
    // the third.
    FreshContext();
    const PortIDField master = Port(0, 1);
    for (int i = 0; i < 1000; ++i) {
      // A step is 10 ms, so every 100th step is one second and the master stays within its own
      // interval.
      if (i % 100 == 0) Hear({.source = master, .priority1 = 100});
      // The pair of numbers gives 1000 distinct identities: i = 0 is (1, 2) and i = 999 is (250,
      // 5). None equals the master's (0, 1), and each sorts after it, so the forged clocks lose
      // the tie in the third case.
      Hear({.source = Port(static_cast<uint8_t>(1 + i % 250), static_cast<uint16_t>(2 + i / 250)),
            .priority1 = c.forged_priority1,
            .log_interval = c.forged_interval});
      // Checked after each forged Announce, because a brief takeover that was later undone would
      // be invisible at the end.
      ASSERT_EQ(ctx_->BestMaster(0), master) << "after forged Announce " << i;
      ASSERT_LE(ctx_->size(), ForeignClocks::kMaxForeignClocks);
      timers_.AdvanceAndRun(10ms);
    }
    EXPECT_THAT(port0_.resets, ElementsAre(master)) << "the port never left its master";
    EXPECT_TRUE(ctx_->Find(master));
    EXPECT_EQ(ctx_->size(), ForeignClocks::kMaxForeignClocks);
    EXPECT_GT(ctx_->dropped(), 0u);
    // Evicted clocks' timers are cancelled: only the kept ones are pending.
    EXPECT_EQ(timers_.pending(), ctx_->size());
  }
}

// Room is made only by removing a clock that has been silent for longer than its announce interval
// and is not the best master of a domain. If there is none, the newcomer is refused.
TEST_F(ContextTest, FullTableMakesRoomOnlyFromClocksThatMissedTheirInterval) {
  // The best master of domain 1 goes silent at once; it stays while it has not expired.
  Hear({.source = Port(0), .domain = 1, .priority1 = 1});
  // With the clock of domain 1 this makes 61 entries at 0 s. Ports 61 and 62 follow at 0.05 s and
  // port 63 at 0.5 s, which fills the table at 64.
  for (int i = 1; i <= 60; ++i) Hear({.source = Port(static_cast<uint8_t>(i))});
  timers_.AdvanceAndRun(50ms);
  Hear({.source = Port(61)});
  Hear({.source = Port(62)});
  timers_.AdvanceAndRun(450ms);
  Hear({.source = Port(63)});
  ASSERT_EQ(ctx_->size(), ForeignClocks::kMaxForeignClocks);
  // Everyone was heard within their one-second interval: the newcomer goes.
  Hear({.source = Port(64)});
  EXPECT_FALSE(ctx_->Find(Port(64)));
  // Counts newcomers turned away. The evictions further down leave it alone, so after two
  // evictions and one more refusal it stands at 2.
  EXPECT_EQ(ctx_->dropped(), 1u);

  // The time is now 1.1 s. Ports 1 to 60 are due and speak again at once, which leaves only 61, 62
  // and the master of domain 1 past their interval.
  timers_.AdvanceAndRun(600ms);
  for (int i = 1; i <= 60; ++i) Hear({.source = Port(static_cast<uint8_t>(i))});
  // 61 and 62 last spoke 1.05 s ago: they make room, the one heard first going first.
  Hear({.source = Port(64)});
  EXPECT_FALSE(ctx_->Find(Port(61)));
  EXPECT_TRUE(ctx_->Find(Port(62)));
  Hear({.source = Port(65)});
  EXPECT_FALSE(ctx_->Find(Port(62)));
  // Nobody else may go: 63 spoke 0.6 s ago, and domain 1's master is followed.
  Hear({.source = Port(66)});
  EXPECT_FALSE(ctx_->Find(Port(66)));
  EXPECT_EQ(ctx_->dropped(), 2u);
  EXPECT_TRUE(ctx_->Find(Port(63)));
  EXPECT_TRUE(ctx_->Find(Port(64)));
  EXPECT_TRUE(ctx_->Find(Port(65)));
  EXPECT_TRUE(ctx_->Find(Port(0)));
  EXPECT_EQ(ctx_->BestMaster(1), Port(0));
  // A re-request would mean that domain 1 had lost its master at some point, even if it were
  // present again now.
  EXPECT_EQ(port1_.re_requests, 0);
  // One timer for each kept clock: the evicted clocks and the refused newcomers left none.
  EXPECT_EQ(timers_.pending(), ForeignClocks::kMaxForeignClocks);
}

TEST_F(ContextTest, TooShortAnnounceIsRefused) {
  // Lines logged earlier could otherwise satisfy the Contains check.
  test_support::ClearLogEvents();
  auto m = AnnounceDatagram({.source = Port(1)});
  // The fixed part of an Announce is 64 bytes, so this is one byte short. The header is still
  // whole, which is why the warning can name the sending port identity.
  m.data.bytes_read = 63;
  EXPECT_FALSE(ctx_->ParseAnnounceMessage("veth0", m));
  EXPECT_EQ(ctx_->size(), 0u);
  const auto logs = test_support::TakeLogMessages();
  EXPECT_THAT(logs,
              testing::Contains(HasSubstr("Unable to decode announce Message from 10.77.0.1:320:0 "
                                          "({001B21FFFE010201}:1)")));
}

// Two limits are at work, one for each sender and one for all senders together. Each phase below
// is sized so that only one of them bites.
TEST_F(ContextTest, FloodOfShortAnnouncesIsWarnedAboutAtARate) {
  const auto flood = [&](int senders, int each) {
    for (int s = 1; s <= senders; ++s) {
      // The senders differ in address but share one port identity, so the allowance has to be
      // counted by address.
      auto m = AnnounceDatagram({.source = Port(1), .sender = fmt::format("10.77.1.{}", s)});
      m.data.bytes_read = 40;
      for (int i = 0; i < each; ++i) EXPECT_FALSE(ctx_->ParseAnnounceMessage("veth0", m));
    }
  };
  const auto warnings = [] {
    std::vector<std::string> out;
    for (std::string& l : test_support::TakeLogMessages()) {
      // Other log lines are left out, so that the counts cover the warnings and the summaries of
      // held-back ones only.
      if (l.find("Unable to decode") != l.npos || l.find("not logged") != l.npos) {
        out.push_back(std::move(l));
      }
    }
    return out;
  };
  test_support::ClearLogEvents();
  // Each sender sends 1000 and has kPerSender logged. No summary appears yet, or the count would
  // be higher.
  flood(2, 1000);
  EXPECT_EQ(warnings().size(), 2u * MalformedLog::kPerSender)
      << "a few warnings per sender, the rest held back";
  timers_.AdvanceAndRun(1s);
  flood(1, 1);
  // The second has passed, so the sender is warned about again and the 995 messages held back from
  // its first 1000 are reported once.
  EXPECT_THAT(warnings(),
              ElementsAre(HasSubstr("Unable to decode announce Message from 10.77.1.1:320"),
                          "[PTP/ForeignClocks]: 995 more malformed PTP messages from 10.77.1.1 "
                          "were not logged"));
  // Many senders at once: a few warnings a second in all.
  timers_.AdvanceAndRun(1s);
  // Three messages each stay below the allowance of a single sender, so of the 150 only the
  // overall limit can hold any back.
  flood(50, 3);
  const auto w = warnings();
  // Only the warnings are counted, since summaries left from the earlier flood may be among the
  // lines.
  EXPECT_EQ(std::count_if(w.begin(), w.end(),
                          [](const std::string& l) { return l.find("Unable") != l.npos; }),
            MalformedLog::kMaxPerSecond);
}

TEST_F(ContextTest, MasterTableRows) {
  Hear({.source = Port(1),
        .priority1 = 100,
        .clock_class = 6,
        .accuracy = 0x21,
        .variance = 0x4E5D});
  Hear({.source = Port(2), .priority1 = 200, .sender = "10.77.0.2"});
  // An ASSERT, because the lines below index both rows.
  ASSERT_EQ(umt_.size(), 2u);
  // Sorted first so that the test does not depend on the order in which rows are published.
  std::sort(umt_.begin(), umt_.end(), [](auto& a, auto& b) { return a.PortID < b.PortID; });
  EXPECT_EQ(umt_[0].SrcIP, "10.77.0.1");
  EXPECT_EQ(umt_[0].Iface, "veth0");
  EXPECT_TRUE(umt_[0].BestMaster);
  EXPECT_EQ(umt_[0].PortID, "{001B21FFFE010201}:1");
  EXPECT_EQ(umt_[0].ClockClass, 6);
  EXPECT_EQ(umt_[0].ClockAccuracy, 0x21);
  EXPECT_EQ(umt_[0].OffsetScaledLogVarinace, 0x4E5D);
  EXPECT_EQ(umt_[1].SrcIP, "10.77.0.2");
  EXPECT_FALSE(umt_[1].BestMaster);

  // Rows of every context are merged.
  auto other = registry_.CreateForeignClocksContext(ContextKey{"", 5, std::nullopt});
  ASSERT_TRUE(
      other->ParseAnnounceMessage("veth1", AnnounceDatagram({.source = Port(7), .domain = 5})));
  // The publish came from the new context, yet it carries the two rows of the first one as well.
  EXPECT_EQ(umt_.size(), 3u);
  EXPECT_EQ(registry_.UnicastMasterTable().size(), 3u);
}

// The Announce still gives the domain a master, so it is the switch, and not a lack of change,
// that holds the publish back.
TEST_F(ContextTest, MasterTableNotKeptWhenHttpIsOff) {
  umt_enabled_ = false;
  Hear({.source = Port(1)});
  EXPECT_EQ(umt_publishes_, 0);
}

// The mode comes from the clock's own Announce and the argument together: a unicast Announce gives
// unicast, and otherwise the argument chooses between hybrid and multicast.
TEST_F(ContextTest, DetermineMode) {
  Hear({.source = Port(1), .unicast = true});
  Hear({.source = Port(2)});
  EXPECT_EQ(ctx_->Find(Port(1))->DetermineMode(false), MODE_UNICAST);
  EXPECT_EQ(ctx_->Find(Port(2))->DetermineMode(true), MODE_HYBRID);
  EXPECT_EQ(ctx_->Find(Port(2))->DetermineMode(false), MODE_MULTICAST);
}

TEST_F(ContextTest, ReplacedContextsPendingExpiryWarns) {
  Hear({.source = Port(1), .log_interval = 0});
  timers_.Advance(3s);  // fired, not run
  // This drops the fixture's reference and the registry's entry for the old context. The fired
  // callback must not keep that context alive, and must cope with finding it gone.
  ctx_ = registry_.CreateForeignClocksContext(ContextKey{"", 0, std::nullopt});
  test_support::ClearLogEvents();
  EXPECT_EQ(timers_.RunFired(), 1);
  EXPECT_THAT(test_support::TakeLogMessages(),
              testing::Contains(HasSubstr("ForeignClockContext is nil for veth0:0 (10.77.0.1)")));
}

// Each master goes to one port only, in order of registration: the first port keeps A and B, so
// the second, offering B and C, is left with C.
TEST(RegisterPTPEntity, UnicastMastersAreSharedOut) {
  servo::offsets::ManualTimerService timers;
  ForeignClocksRegistry registry({&timers, [](auto&) {}, [] { return false; }, [](auto) {}});
  auto ctx = registry.CreateForeignClocksContext(ContextKey{"eth0", 0, std::nullopt});
  FakePort a({"A", "B"});
  FakePort b({"B", "C"});
  ctx->RegisterPTPEntity(&a, 0);
  ctx->RegisterPTPEntity(&b, 0);
  EXPECT_THAT(a.assigned, ElementsAre("A", "B"));
  EXPECT_THAT(b.assigned, ElementsAre("C"));
  // A port that goes is no longer called.
  ctx->UnregisterPTPEntity(&a);
  ASSERT_TRUE(ctx->ParseAnnounceMessage("eth0", AnnounceDatagram({.source = Port(1)})));
  EXPECT_THAT(a.resets, IsEmpty());
  // The remaining port is still served, so unregistering removed one port and not the whole
  // domain.
  EXPECT_THAT(b.resets, ElementsAre(Port(1)));
}

// ---- Keys and the registry ---------------------------------------------------------------------

TEST(ContextKey, Names) {
  EXPECT_EQ((ContextKey{"", 0, std::nullopt}).Name(), "0<nil>");
  EXPECT_EQ((ContextKey{"eth0", 24, IPAddress::V4(10, 1, 1, 1)}).Name(), "eth02410.1.1.1");
  EXPECT_EQ((ContextKey{"eth0", 24, IPAddress::V4(0, 0, 0, 0)}).Name(), "eth024");
  EXPECT_EQ((ContextKey{"", 3, IPAddress::Parse("::")}).Name(), "3");
  EXPECT_EQ((ContextKey{"", 3, IPAddress::Parse("2001:db8::1")}).Name(), "32001:db8::1");
  // An IPv4-mapped address is the IPv4 address.
  EXPECT_EQ(IPAddress::Parse("::ffff:10.0.0.1"), IPAddress::V4(10, 0, 0, 1));
  // A numeric zone becomes the scope id of an IPv6 address, whereas an IPv4 address with a zone is
  // refused below.
  EXPECT_EQ(IPAddress::Parse("fe80::1%1")->scope_id, 1u);
  EXPECT_EQ(IPAddress::Parse("not an address"), std::nullopt);
  EXPECT_EQ(IPAddress::Parse("10.0.0.1%eth0"), std::nullopt);
}

TEST(ContextKey, KeysWithTheSameNameStayApart) {
  const ContextKey a{"", 1, IPAddress::V4(27, 0, 0, 1)};
  const ContextKey b{"", 12, IPAddress::V4(7, 0, 0, 1)};
  ASSERT_EQ(a.Name(), "127.0.0.1");
  ASSERT_EQ(b.Name(), "127.0.0.1");
  servo::offsets::ManualTimerService timers;
  ForeignClocksRegistry registry({&timers, [](auto&) {}, [] { return false; }, [](auto) {}});
  auto ca = registry.CreateForeignClocksContext(a);
  auto cb = registry.CreateForeignClocksContext(b);
  EXPECT_NE(ca, cb);
  EXPECT_EQ(registry.GetForeignClocksContext("", 1, a.address), ca);
  EXPECT_EQ(registry.GetForeignClocksContext("", 12, b.address), cb);
  // The unspecified address and no address are different keys.
  auto unspecified = registry.CreateForeignClocksContext({"", 2, IPAddress::V4(0, 0, 0, 0)});
  EXPECT_EQ(registry.GetForeignClocksContext("", 2, IPAddress::V4(0, 0, 0, 0)), unspecified);
  // Lookup falls back from an address to no address but not the other way, so a query without one
  // does not find this context.
  EXPECT_EQ(registry.GetForeignClocksContext("", 2, std::nullopt), nullptr);
}

// The contexts are created from least to most specific, so each new one must take over the same
// query from the one before.
TEST(ContextRegistry, LookupFallsBackToNoAddressThenNoInterface) {
  servo::offsets::ManualTimerService timers;
  ForeignClocksRegistry registry({&timers, [](auto&) {}, [] { return false; }, [](auto) {}});
  const auto master = IPAddress::V4(10, 0, 0, 9);
  auto any = registry.CreateForeignClocksContext({"", 4, std::nullopt});
  EXPECT_EQ(registry.GetForeignClocksContext("eth0", 4, master), any);
  auto iface = registry.CreateForeignClocksContext({"eth0", 4, std::nullopt});
  EXPECT_EQ(registry.GetForeignClocksContext("eth0", 4, master), iface);
  auto exact = registry.CreateForeignClocksContext({"eth0", 4, master});
  EXPECT_EQ(registry.GetForeignClocksContext("eth0", 4, master), exact);
  // The domain is never relaxed: contexts exist for this interface and address, but only in domain
  // 4.
  EXPECT_EQ(registry.GetForeignClocksContext("eth0", 5, master), nullptr);
  // Creating under an existing key replaces the context.
  auto again = registry.CreateForeignClocksContext({"eth0", 4, master});
  // The test still holds the old context, so the new one cannot reuse its memory and the pointers
  // are sure to differ.
  EXPECT_NE(again, exact);
  EXPECT_EQ(registry.GetForeignClocksContext("eth0", 4, master), again);
}

}  // namespace
}  // namespace quorvane::ptp
