// The grant table and the timeslot wheels: decisions, capacity, expiry, placement and which
// streams each tick serves.
#include "clocksync/clients/ptp/server/grant_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::ptp {
namespace {

using std::chrono::seconds;

const Time kT0 = Time(seconds(1'800'000'000));
constexpr UnicastIntervalLimits kLimits{.sync = -4, .delay_req = -4, .announce = 1};

PortIDField Port(uint32_t n) {
  PortIDField p;
  p.ClockIdentity.Id = {0xA6,
                        0x5C,
                        0x3B,
                        0xFF,
                        0xFE,
                        static_cast<uint8_t>(n >> 16),
                        static_cast<uint8_t>(n >> 8),
                        static_cast<uint8_t>(n)};
  p.PortNumber = 1;
  return p;
}

net::Endpoint Addr(uint32_t n) {
  net::Endpoint e;
  auto* in = reinterpret_cast<sockaddr_in*>(&e.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(320);
  in->sin_addr.s_addr = htonl(0x0A4D0000u + n);
  e.size = sizeof(sockaddr_in);
  return e;
}

RequestUnicastTransmissionTLV Req(uint8_t type, int8_t interval, uint32_t duration) {
  return {.MessageType = UnicastTLVMessageType(type),
          .LogMessageInterval = interval,
          .Duration = duration};
}

GrantDecision Ask(UnicastGrantTable& m, uint32_t port, uint8_t type, int8_t interval,
                  uint32_t duration, Time now = kT0) {
  return m.HandleRequest(Port(port), Addr(port), Req(type, interval, duration), kLimits, now);
}

// Against a port that allows every interval.
GrantDecision AskAny(UnicastGrantTable& m, uint32_t port, uint8_t type, int8_t interval,
                     uint32_t duration, Time now = kT0) {
  return m.HandleRequest(Port(port), Addr(port), Req(type, interval, duration), {-7, -7, -7}, now);
}

// Runs ticks [from, to) at their true times from kT0 and records each send.
struct Send {
  uint64_t tick;
  uint8_t type;
  uint16_t seq;
};
std::vector<Send> RunTicks(UnicastGrantTable& m, uint64_t from, uint64_t to) {
  std::vector<Send> out;
  for (uint64_t t = from; t < to; ++t) {
    const Time now = kT0 + std::chrono::nanoseconds(7'812'500) * t;
    m.ProcessTick(t, now, [&](const UnicastSubscriber& s, uint16_t seq) {
      out.push_back({t, s.Type, seq});
    });
  }
  return out;
}

// The first slot of each of a wheel's slots that holds the port.
std::vector<size_t> SlotsOf(const UnicastGrantTable& m, Wheel w, uint32_t port) {
  std::vector<size_t> out;
  for (size_t s = 0; s < NUM_TIMESLOTS; ++s) {
    for (const TimeslotMember& e : m.SlotMembers(w, s)) {
      if (e.PortID == Port(port)) out.push_back(s);
    }
  }
  return out;
}

TEST(UnicastGrantTableTest, RequestDecisions) {
  struct Case {
    const char* name;
    uint8_t type;
    int8_t interval;
    uint32_t duration;
    GrantDecision::Kind kind;
    uint32_t granted_duration;
  } cases[] = {
      {"sync faster than allowed", SYNC, -5, 300, GrantDecision::kDeny, 0},
      {"sync at the limit", SYNC, -4, 300, GrantDecision::kGrant, 300},
      {"sync slower", SYNC, -3, 300, GrantDecision::kGrant, 300},
      {"delay resp", DELAY_RESP, -4, 60, GrantDecision::kGrant, 60},
      {"announce faster than allowed", ANNOUNCE, 0, 60, GrantDecision::kDeny, 0},
      {"follow up never served", FOLLOW_UP, 127, 60, GrantDecision::kDeny, 0},
      {"management never served", MANAGEMENT, 0, 60, GrantDecision::kDeny, 0},
      {"duration zero granted as zero", SYNC, 0, 0, GrantDecision::kGrant, 0},
      {"an hour", ANNOUNCE, 3, 3600, GrantDecision::kGrant, 3600},
      {"longer than an hour granted an hour", SYNC, 0, 3601, GrantDecision::kGrant, 3600},
      {"136 years granted an hour", ANNOUNCE, 3, UINT32_MAX, GrantDecision::kGrant, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnicastGrantTable m(0);
    const GrantDecision d = Ask(m, 1, c.type, c.interval, c.duration);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(TypeOfUnicastTLV(d.tlv.MessageType), c.type);
    EXPECT_EQ(d.tlv.LogMessageInterval, c.interval);  // the requested interval, even in a denial
    EXPECT_EQ(d.tlv.Duration, c.granted_duration);
    EXPECT_EQ(d.tlv.RenewalInvited(), c.granted_duration != 0);
    const auto held = m.FindSubscriber(Port(1), Addr(1), c.type);
    EXPECT_EQ(held.has_value(), c.kind == GrantDecision::kGrant);
    if (held) EXPECT_EQ(held->RemoveTime, kT0 + seconds(c.granted_duration));
  }
}

TEST(UnicastGrantTableTest, DurationZeroIsAlreadyExpired) {
  UnicastGrantTable m(0);
  ASSERT_EQ(Ask(m, 1, SYNC, 0, 0).kind, GrantDecision::kGrant);
  EXPECT_EQ(m.Counts().sync, 1u);
  EXPECT_EQ(m.SweepExpired(kT0 + std::chrono::nanoseconds(1)), 1u);
  EXPECT_EQ(m.Counts().ports, 0u);
}

TEST(UnicastGrantTableTest, LongestDurationDoesNotOverflow) {
  UnicastGrantTable m(0);
  const Time late = Time(Time::duration(std::numeric_limits<int64_t>::max() - 10));
  ASSERT_EQ(Ask(m, 1, SYNC, 0, UINT32_MAX, late).kind, GrantDecision::kGrant);
  EXPECT_EQ(m.FindSubscriber(Port(1), Addr(1), SYNC)->RemoveTime, Time::max());
  EXPECT_EQ(m.SweepExpired(Time::max()), 0u);
}

// Limit 1: port A holds Sync and renews 597 s into its 600 s grant; port B gets no answer. Had
// the renewal been refused, A's service would lapse at 600 s.
TEST(UnicastGrantTableTest, HeldPortRenewsAtCapacityNewPortIgnored) {
  UnicastGrantTable m(1);
  ASSERT_EQ(Ask(m, 1, SYNC, -4, 600).kind, GrantDecision::kGrant);
  EXPECT_FALSE(m.CanAcceptNewSubscriber());

  const Time renew = kT0 + seconds(597);
  const GrantDecision again = Ask(m, 1, SYNC, -4, 600, renew);
  EXPECT_EQ(again.kind, GrantDecision::kGrant);
  EXPECT_EQ(again.tlv.Duration, 600u);
  EXPECT_EQ(Ask(m, 2, SYNC, -4, 600, renew).kind, GrantDecision::kIgnore);
  // A port already counted may add streams; a new one may not even be denied.
  EXPECT_EQ(Ask(m, 1, ANNOUNCE, 1, 600, renew).kind, GrantDecision::kGrant);
  EXPECT_EQ(Ask(m, 2, FOLLOW_UP, 0, 600, renew).kind, GrantDecision::kIgnore);

  EXPECT_EQ(m.FindSubscriber(Port(1), Addr(1), SYNC)->RemoveTime, renew + seconds(600));
  EXPECT_EQ(m.SweepExpired(kT0 + seconds(601)), 0u);
  EXPECT_EQ(m.Counts().ports, 1u);
  EXPECT_EQ(m.SweepExpired(renew + seconds(601)), 2u);
  EXPECT_TRUE(m.CanAcceptNewSubscriber());
  EXPECT_EQ(Ask(m, 2, SYNC, -4, 600).kind, GrantDecision::kGrant);
}

TEST(UnicastGrantTableTest, LimitCountsPortsNotStreams) {
  UnicastGrantTable m(2);
  for (uint8_t type : {SYNC, DELAY_RESP, ANNOUNCE}) {
    ASSERT_EQ(Ask(m, 1, type, 1, 60).kind, GrantDecision::kGrant);
  }
  EXPECT_TRUE(m.CanAcceptNewSubscriber());
  ASSERT_EQ(Ask(m, 2, SYNC, 1, 60).kind, GrantDecision::kGrant);
  EXPECT_EQ(Ask(m, 3, SYNC, 1, 60).kind, GrantDecision::kIgnore);
  const UnicastCounts c = m.Counts();
  EXPECT_EQ(c.ports, 2u);
  EXPECT_EQ(c.sync, 2u);
  EXPECT_EQ(c.delay_resp, 1u);
  EXPECT_EQ(c.announce, 1u);
  // Giving up the last stream frees the port's place.
  EXPECT_TRUE(m.RemoveSubscription(Port(2), Addr(2), SYNC));
  EXPECT_FALSE(m.RemoveSubscription(Port(2), Addr(2), SYNC));
  EXPECT_EQ(Ask(m, 3, SYNC, 1, 60).kind, GrantDecision::kGrant);
}

// A source that sets no limit still gets one: without it a flood of made-up identities grows
// the table and the tick's work without end.
TEST(UnicastGrantTableTest, NoLimitSetMeansTheDefaultLimit) {
  for (const int64_t configured : {int64_t{0}, int64_t{-5}}) {
    UnicastGrantTable m(configured);
    EXPECT_EQ(m.max_subscribers(), kDefaultMaxUnicastSubscribers);
    for (uint32_t p = 0; p < kDefaultMaxUnicastSubscribers; ++p) {
      ASSERT_EQ(Ask(m, p, SYNC, 0, 60).kind, GrantDecision::kGrant);
    }
    EXPECT_EQ(Ask(m, 5000, SYNC, 0, 60).kind, GrantDecision::kIgnore);
    EXPECT_EQ(m.Counts().ports, static_cast<size_t>(kDefaultMaxUnicastSubscribers));
  }
}

// Grants belong to an identity at an address. Another host that borrows a client's identity
// (fake identities, fake source addresses) can neither end nor take over that client's streams,
// nor get Delay_Resps on its grant; the client itself may move between UDP ports.
TEST(UnicastGrantTableTest, GrantsAreKeyedByAddressAndIdentity) {
  const net::Endpoint victim = Addr(1);
  const net::Endpoint attacker = Addr(66);
  struct Case {
    const char* name;
    bool attacker_first;  // the attacker asks with the victim's identity before the victim
  };
  for (const Case& c : {Case{"victim first", false}, Case{"attacker first", true}}) {
    SCOPED_TRACE(c.name);
    UnicastGrantTable m(2);
    const auto ask = [&](const net::Endpoint& from, uint8_t type) {
      return m.HandleRequest(Port(1), from, Req(type, type == ANNOUNCE ? 1 : -4, 60), kLimits, kT0)
          .kind;
    };
    if (c.attacker_first) ASSERT_EQ(ask(attacker, SYNC), GrantDecision::kGrant);
    for (uint8_t type : {SYNC, DELAY_RESP, ANNOUNCE})
      ASSERT_EQ(ask(victim, type), GrantDecision::kGrant);
    // Two holders when the attacker asked too, each with streams to its own address.
    EXPECT_EQ(m.Counts().ports, c.attacker_first ? 2u : 1u);
    EXPECT_EQ(m.FindSubscriber(Port(1), victim, SYNC)->IP, victim);
    // A CANCEL or a Delay_Req with the victim's identity from elsewhere finds nothing of it.
    EXPECT_FALSE(m.RemoveSubscription(Port(1), attacker, DELAY_RESP));
    EXPECT_FALSE(m.RemoveSubscription(Port(1), attacker, ANNOUNCE));
    EXPECT_EQ(m.CheckDelayResponseGrant(Port(1), attacker, kT0),
              UnicastGrantTable::DelayGrant::kNone);
    EXPECT_EQ(m.CheckDelayResponseGrant(Port(1), victim, kT0),
              UnicastGrantTable::DelayGrant::kValid);
    // The victim's Delay_Reqs leave from 319 although it asked from 320: same holder.
    net::Endpoint victim_event = victim;
    reinterpret_cast<sockaddr_in*>(&victim_event.storage)->sin_port = htons(319);
    EXPECT_EQ(m.CheckDelayResponseGrant(Port(1), victim_event, kT0),
              UnicastGrantTable::DelayGrant::kValid);
    // The tick serves the victim's Sync to the victim whatever the attacker did: once in the
    // eight ticks between two Syncs at -4.
    size_t to_victim = 0;
    for (uint64_t t = 1; t <= 8; ++t) {
      m.ProcessTick(t, kT0, [&](const UnicastSubscriber& s, uint16_t) {
        if (s.Type == SYNC && s.IP == victim) ++to_victim;
      });
    }
    EXPECT_EQ(to_victim, 1u);
    EXPECT_TRUE(m.RemoveSubscription(Port(1), victim, SYNC));
    EXPECT_EQ(m.RemoveSubscription(Port(1), attacker, SYNC), c.attacker_first);
  }
}

// One address with made-up identities takes only its share of the places: the rest stay for other
// hosts. Its holders keep renewing and adding streams at the cap, and a place it gives up (cancel,
// expiry) can be taken again; an IPv4-mapped IPv6 address is the same host.
TEST(UnicastGrantTableTest, OneAddressHoldsOnlyItsShare) {
  const auto mapped = [](const net::Endpoint& v4) {
    net::Endpoint e;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&e.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(40000);
    in6->sin6_addr.s6_addr[10] = 0xFF;
    in6->sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&in6->sin6_addr.s6_addr[12],
                &reinterpret_cast<const sockaddr_in*>(&v4.storage)->sin_addr, 4);
    e.size = sizeof(sockaddr_in6);
    return e;
  };
  struct Case {
    const char* name;
    int64_t per_address;  // configured
    uint32_t share;       // in effect
  };
  for (const Case& c : {Case{"default", 0, static_cast<uint32_t>(kMaxGrantHoldersPerAddress)},
                        Case{"raised", 40, 40}, Case{"lowered", 2, 2}}) {
    SCOPED_TRACE(c.name);
    UnicastGrantTable m(1000, c.per_address);
    const net::Endpoint attacker = Addr(66);
    const auto ask = [&](uint32_t port, const net::Endpoint& from, uint8_t type = SYNC,
                         Time now = kT0) {
      return m
          .HandleRequest(Port(port), from, Req(type, type == ANNOUNCE ? 1 : 0, 10), kLimits, now)
          .kind;
    };
    for (uint32_t p = 0; p < 500; ++p) {
      ASSERT_EQ(ask(p, attacker), p < c.share ? GrantDecision::kGrant : GrantDecision::kIgnore)
          << p;
    }
    EXPECT_EQ(ask(500, mapped(attacker)), GrantDecision::kIgnore);
    EXPECT_EQ(m.Counts().ports, c.share);
    // Other hosts still get in; a holder of the full address renews and adds streams.
    for (uint32_t p = 1; p <= 20; ++p) EXPECT_EQ(ask(p, Addr(p)), GrantDecision::kGrant);
    EXPECT_EQ(ask(0, attacker, SYNC, kT0 + seconds(5)), GrantDecision::kGrant);
    EXPECT_EQ(ask(0, mapped(attacker), ANNOUNCE), GrantDecision::kGrant);
    // A place given up is free again, by cancel or by expiry.
    ASSERT_TRUE(m.RemoveSubscription(Port(1), attacker, SYNC));
    EXPECT_EQ(ask(600, attacker), GrantDecision::kGrant);
    EXPECT_EQ(ask(601, attacker), GrantDecision::kIgnore);
    m.SweepExpired(kT0 + seconds(12));  // all but holder 0's renewed Sync
    EXPECT_EQ(m.Counts().ports, 1u);
    EXPECT_EQ(ask(601, attacker, SYNC, kT0 + seconds(12)), GrantDecision::kGrant);
  }
}

// 20,000 made-up requesters that go away, by letting their grants expire or by cancelling them:
// by the next sweep the table has given its storage back, and the streams that stay keep their
// slots and their turn.
TEST(UnicastGrantTableTest, GrantsGoneGiveTheirMemoryBack) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "expired");
    UnicastGrantTable m(30'000);
    ASSERT_EQ(AskAny(m, 1, SYNC, -6, 3600).kind, GrantDecision::kGrant);  // offset 0
    ASSERT_EQ(AskAny(m, 2, SYNC, -6, 3600).kind, GrantDecision::kGrant);  // offset 1
    const size_t baseline = m.MemoryBytes();
    for (uint32_t p = 100; p < 20'100; ++p) {
      ASSERT_EQ(Ask(m, p, SYNC, -4, 10).kind, GrantDecision::kGrant);
      ASSERT_EQ(Ask(m, p, DELAY_RESP, -4, 10).kind, GrantDecision::kGrant);
    }
    const size_t flooded = m.MemoryBytes();
    EXPECT_GT(flooded, 100 * baseline);
    if (cancel) {
      for (uint32_t p = 100; p < 20'100; ++p) {
        ASSERT_TRUE(m.RemoveSubscription(Port(p), Addr(p), SYNC));
        ASSERT_TRUE(m.RemoveSubscription(Port(p), Addr(p), DELAY_RESP));
      }
      EXPECT_EQ(m.SweepExpired(kT0 + seconds(1)), 0u);
    } else {
      EXPECT_EQ(m.SweepExpired(kT0 + seconds(11)), 40'000u);
    }
    EXPECT_EQ(m.Counts().ports, 2u);
    EXPECT_LT(m.MemoryBytes(), 4 * baseline) << "flooded: " << flooded;
    EXPECT_EQ(SlotsOf(m, Wheel::kFractional, 1).front(), 0u);
    EXPECT_EQ(SlotsOf(m, Wheel::kFractional, 2).front(), 1u);
    EXPECT_EQ(SlotsOf(m, Wheel::kFractional, 2).size(), 64u);
    // Sequence counters and removals still work on the packed table.
    EXPECT_EQ(RunTicks(m, 0, 2).size(), 2u);
    EXPECT_TRUE(m.RemoveSubscription(Port(1), Addr(1), SYNC));
    EXPECT_EQ(RunTicks(m, 2, 4).size(), 1u);
  }
}

// A 10 s Delay_Resp grant with no later Delay_Req is swept by the tick within 11 s.
TEST(UnicastGrantTableTest, DelayResponseGrantSweptByTick) {
  UnicastGrantTable m(0);
  ASSERT_EQ(Ask(m, 1, DELAY_RESP, -4, 10, kT0 + std::chrono::milliseconds(300)).kind,
            GrantDecision::kGrant);
  RunTicks(m, 0, 10 * 128 + 1);
  EXPECT_EQ(m.Counts().delay_resp, 1u) << "gone before its time";
  RunTicks(m, 10 * 128 + 1, 11 * 128 + 1);
  EXPECT_EQ(m.Counts().delay_resp, 0u);
  EXPECT_EQ(m.Counts().ports, 0u);
}

TEST(UnicastGrantTableTest, DelayRequestMeetsGrant) {
  UnicastGrantTable m(0);
  EXPECT_EQ(m.CheckDelayResponseGrant(Port(1), Addr(1), kT0), UnicastGrantTable::DelayGrant::kNone);
  ASSERT_EQ(Ask(m, 1, DELAY_RESP, -4, 10).kind, GrantDecision::kGrant);
  ASSERT_EQ(Ask(m, 1, SYNC, -4, 100).kind, GrantDecision::kGrant);
  EXPECT_EQ(m.CheckDelayResponseGrant(Port(1), Addr(1), kT0 + seconds(10)),
            UnicastGrantTable::DelayGrant::kValid);
  EXPECT_EQ(m.CheckDelayResponseGrant(Port(1), Addr(1), kT0 + seconds(11)),
            UnicastGrantTable::DelayGrant::kExpired);
  // Removed at once; the port's Sync stream is untouched.
  EXPECT_EQ(m.CheckDelayResponseGrant(Port(1), Addr(1), kT0 + seconds(11)),
            UnicastGrantTable::DelayGrant::kNone);
  EXPECT_TRUE(m.FindSubscriber(Port(1), Addr(1), SYNC).has_value());
}

TEST(UnicastGrantTableTest, PlacementLeastLoadedLowestOnTie) {
  UnicastGrantTable m(0);
  for (uint32_t p = 1; p <= 3; ++p)
    ASSERT_EQ(AskAny(m, p, SYNC, -6, 60).kind, GrantDecision::kGrant);
  // Step 2: offsets 0, 1, 0.
  const auto a = SlotsOf(m, Wheel::kFractional, 1);
  const auto b = SlotsOf(m, Wheel::kFractional, 2);
  const auto c = SlotsOf(m, Wheel::kFractional, 3);
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a.front(), 0u);
  EXPECT_EQ(b.front(), 1u);
  EXPECT_EQ(c.front(), 0u);
  EXPECT_EQ(a.back(), 126u);
  EXPECT_EQ(b.back(), 127u);
  // Inside a slot, arrival order is serving order.
  const auto slot0 = m.SlotMembers(Wheel::kFractional, 0);
  ASSERT_EQ(slot0.size(), 2u);
  EXPECT_EQ(slot0[0].PortID, Port(1));
  EXPECT_EQ(slot0[1].PortID, Port(3));
}

TEST(UnicastGrantTableTest, PlacementByInterval) {
  struct Case {
    int8_t interval;
    Wheel wheel;
    size_t slots;
  } cases[] = {{-7, Wheel::kFractional, 128}, {-4, Wheel::kFractional, 16},
               {-1, Wheel::kFractional, 2},   {0, Wheel::kSeconds, 128},
               {3, Wheel::kSeconds, 16},      {7, Wheel::kSeconds, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.interval));
    UnicastGrantTable m(0);
    const UnicastIntervalLimits any{-7, -7, -7};
    ASSERT_EQ(m.HandleRequest(Port(1), Addr(1), Req(ANNOUNCE, c.interval, 60), any, kT0).kind,
              GrantDecision::kGrant);
    const Wheel other = c.wheel == Wheel::kSeconds ? Wheel::kFractional : Wheel::kSeconds;
    EXPECT_EQ(SlotsOf(m, c.wheel, 1).size(), c.slots);
    EXPECT_TRUE(SlotsOf(m, other, 1).empty());
  }
}

TEST(UnicastGrantTableTest, IntervalWithoutWheelPlaceGrantedButUnserved) {
  UnicastGrantTable m(0);
  ASSERT_EQ(AskAny(m, 1, SYNC, 100, 60).kind, GrantDecision::kGrant);
  EXPECT_EQ(m.Counts().unplaced, 1u);
  EXPECT_TRUE(RunTicks(m, 0, 128 * 2).empty());
}

TEST(UnicastGrantTableTest, RenewalMovesOnlyWhenIntervalChanges) {
  UnicastGrantTable m(0);
  ASSERT_EQ(AskAny(m, 1, SYNC, -6, 60).kind, GrantDecision::kGrant);
  ASSERT_EQ(AskAny(m, 2, SYNC, -6, 60).kind, GrantDecision::kGrant);  // offset 1
  ASSERT_EQ(AskAny(m, 1, SYNC, -6, 60, kT0 + seconds(30)).kind, GrantDecision::kGrant);
  EXPECT_EQ(SlotsOf(m, Wheel::kFractional, 1).front(), 0u);
  EXPECT_EQ(SlotsOf(m, Wheel::kFractional, 2).front(), 1u);

  ASSERT_EQ(AskAny(m, 2, SYNC, 1, 60, kT0 + seconds(30)).kind, GrantDecision::kGrant);
  EXPECT_TRUE(SlotsOf(m, Wheel::kFractional, 2).empty());
  EXPECT_EQ(SlotsOf(m, Wheel::kSeconds, 2).size(), 64u);
  EXPECT_EQ(m.FindSubscriber(Port(2), Addr(2), SYNC)->Interval, 1);
  EXPECT_EQ(m.Counts().sync, 2u);
}

TEST(UnicastGrantTableTest, TickServesEachStreamAtItsRate) {
  UnicastGrantTable m(0);
  ASSERT_EQ(Ask(m, 1, SYNC, -4, 600).kind, GrantDecision::kGrant);
  ASSERT_EQ(Ask(m, 1, ANNOUNCE, 1, 600).kind, GrantDecision::kGrant);
  ASSERT_EQ(Ask(m, 1, DELAY_RESP, -4, 600).kind, GrantDecision::kGrant);
  const auto sends = RunTicks(m, 0, 128 * 4);
  std::vector<uint64_t> sync_ticks, announce_ticks;
  uint16_t next_sync = 0, next_announce = 0;
  for (const Send& s : sends) {
    ASSERT_NE(s.type, DELAY_RESP);
    if (s.type == SYNC) {
      EXPECT_EQ(s.seq, next_sync++);
      sync_ticks.push_back(s.tick);
    } else {
      EXPECT_EQ(s.seq, next_announce++);
      announce_ticks.push_back(s.tick);
    }
  }
  ASSERT_EQ(sync_ticks.size(), 64u);  // 16 a second, every 8th tick
  for (size_t i = 0; i < sync_ticks.size(); ++i) EXPECT_EQ(sync_ticks[i], 8 * i);
  // Interval 1: every other second, at its first tick.
  EXPECT_THAT(announce_ticks, ::testing::ElementsAre(0, 256));
  // A cancelled stream is served no more.
  EXPECT_TRUE(m.RemoveSubscription(Port(1), Addr(1), SYNC));
  for (const Send& s : RunTicks(m, 128 * 4, 128 * 6)) EXPECT_EQ(s.type, ANNOUNCE);
}

// Streams of interval 0 and more are all served in the first tick of their second. Whatever the
// order they were granted in, that burst starts with the Syncs of every second, in the same order
// every second, then the slower Syncs, then the Announces: an Announce every other second never
// moves a client's Sync within its burst. A Sync that leaves moves the ones after it up; a new
// one goes behind the others of its rate.
TEST(UnicastGrantTableTest, SecondsBurstKeepsItsOrderEverySecond) {
  UnicastGrantTable m(0);
  struct Grant {
    uint32_t port;
    uint8_t type;
    int8_t interval;
  };
  for (const Grant& g : {Grant{1, ANNOUNCE, 1}, Grant{1, SYNC, 0}, Grant{2, SYNC, 1},
                         Grant{3, ANNOUNCE, 0}, Grant{3, SYNC, 0}, Grant{4, SYNC, 2},
                         Grant{4, ANNOUNCE, 2}, Grant{5, SYNC, 0}, Grant{6, SYNC, -7}}) {
    ASSERT_EQ(AskAny(m, g.port, g.type, g.interval, 600).kind, GrantDecision::kGrant);
  }
  // The burst of each second from `first` on: "S1" for port 1's Sync, "A3" for port 3's
  // Announce; the fractional wheel's sends of the same tick are left out.
  const auto bursts = [&m](uint64_t first, int seconds) {
    std::vector<std::vector<std::string>> out;
    for (int k = 0; k < seconds; ++k) {
      std::vector<std::string> burst;
      m.ProcessTick((first + k) * NUM_TIMESLOTS, kT0, [&](const UnicastSubscriber& s, uint16_t) {
        if (s.Interval < 0) return;
        burst.push_back((s.Type == SYNC ? "S" : "A") +
                        std::to_string(s.PortID.ClockIdentity.Id[7]));
      });
      out.push_back(burst);
    }
    return out;
  };
  using V = std::vector<std::string>;
  const auto got = bursts(0, 4);
  // Which seconds the slower streams fall in is the placement's business (least loaded offset);
  // each shows up as often as its rate says, and where it shows up its place is fixed.
  std::map<std::string, int> seen;
  for (size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(k);
    const auto has = [&](const char* s) {
      return std::find(got[k].begin(), got[k].end(), s) != got[k].end();
    };
    V want = {"S1", "S3", "S5"};
    for (const char* s : {"S2", "S4", "A3", "A1", "A4"}) {
      if (has(s)) {
        want.push_back(s);
        ++seen[s];
      }
    }
    EXPECT_EQ(got[k], want);
  }
  EXPECT_EQ(seen,
            (std::map<std::string, int>{{"A1", 2}, {"A3", 4}, {"A4", 1}, {"S2", 2}, {"S4", 1}}));
  ASSERT_TRUE(m.RemoveSubscription(Port(3), Addr(3), SYNC));
  ASSERT_EQ(AskAny(m, 7, SYNC, 0, 600).kind, GrantDecision::kGrant);
  for (const V& b : bursts(4, 2)) {
    EXPECT_EQ(V(b.begin(), b.begin() + 3), (V{"S1", "S5", "S7"}));
    EXPECT_EQ(b.back().front(), 'A');
  }
}

TEST(UnicastGrantTableTest, SubscriptionsListedOldestFirst) {
  UnicastGrantTable m(0);
  ASSERT_EQ(Ask(m, 5, SYNC, 0, 60).kind, GrantDecision::kGrant);
  ASSERT_EQ(Ask(m, 3, ANNOUNCE, 1, 60).kind, GrantDecision::kGrant);
  ASSERT_TRUE(m.RemoveSubscription(Port(5), Addr(5), SYNC));
  ASSERT_EQ(Ask(m, 4, DELAY_RESP, 0, 60).kind, GrantDecision::kGrant);  // reuses the freed entry
  const auto subs = m.Subscriptions();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].PortID, Port(3));
  EXPECT_EQ(subs[1].PortID, Port(4));
  EXPECT_EQ(subs[1].IP, Addr(4));
}

// 50 threads, one port each, all asking at once against a limit of 10: exactly 10 ports get in,
// and every port that got in holds all three of its streams.
TEST(UnicastGrantTableConcurrencyTest, CapacityHoldsUnderConcurrentRequests) {
  UnicastGrantTable m(10);
  std::atomic<bool> go{false};
  std::atomic<int> admitted{0};
  std::vector<std::jthread> threads;
  for (uint32_t p = 0; p < 50; ++p) {
    threads.emplace_back([&, p] {
      while (!go.load()) std::this_thread::yield();
      bool in = false;
      for (uint8_t type : {SYNC, ANNOUNCE, DELAY_RESP}) {
        const auto d = Ask(m, p, type, type == ANNOUNCE ? 1 : -4, 60);
        if (d.kind == GrantDecision::kGrant) in = true;
        // The ticker and readers run alongside.
        (void)m.Counts();
        (void)m.FindSubscriber(Port(p), Addr(p), type);
      }
      if (in) admitted.fetch_add(1);
    });
  }
  std::jthread ticker([&](std::stop_token st) {
    uint64_t t = 0;
    while (!st.stop_requested()) m.ProcessTick(t++, kT0, [](const UnicastSubscriber&, uint16_t) {});
  });
  go = true;
  for (auto& t : threads) t.join();
  ticker.request_stop();
  ticker.join();
  EXPECT_EQ(admitted.load(), 10);
  const UnicastCounts c = m.Counts();
  EXPECT_EQ(c.ports, 10u);
  EXPECT_EQ(c.sync, 10u);
  EXPECT_EQ(c.announce, 10u);
  EXPECT_EQ(c.delay_resp, 10u);
}

}  // namespace
}  // namespace quorvane::ptp
