// Capacity announcements on the in-memory host with virtual time: the foreign-seat table's
// admission, refresh, expiry, eviction and blacklist, the best-server search, the sender's rules,
// and the validator that refuses what is malformed or not its author's own.
#include "clocksync/clients/ptpvelmesh/announcements.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "clocksync/clients/ptpvelmesh/signing.h"
#include "fake_feed_engine.h"
#include "fake_mesh_host.h"
#include "p2p/crypto/keys.h"
#include "support/log_events.h"

namespace quorvane::velmesh {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using testing::FakeFeedEngine;
using testing::FakeMeshHost;
using testing::FakeMeshNetwork;
using ::testing::HasSubstr;

// Only the id is kept and the private key is dropped, so such a peer cannot sign. That is enough
// for tests that hand messages straight to the table.
p2p::PeerId NewPeerId() { return p2p::PrivateKey::GenerateSecp256k1()->ToPeerId(); }

// Builds an unsigned announcement with only the node id in its header. The defaults suit a node
// with BaseSettings: a shared domain with minimum 0, two free seats and one capability, so a test
// changes just the value it is about.
PTPSetupCapacityAnnounceMessage Announcement(
    const p2p::PeerId& from, float root_distance, std::vector<DMS> dms = {{115, 0}},
    std::vector<Capability> caps = {{"utcsource", "direct"}}, int64_t seats = 2) {
  PTPSetupCapacityAnnounceMessage m;
  m.messageData = MessageData{};
  m.messageData->nodeId = from.ToString();
  m.seatsAvailable = seats;
  m.upstreamQuality = UpstreamQuality{root_distance, std::move(caps)};
  m.domainMinimumScores = std::move(dms);
  return m;
}

// Looks through Entries() and not Ranking(), because blacklisted peers stay in the table but are
// left out of the ranking.
bool InTable(const ForeignSeats& seats, const p2p::PeerId& peer) {
  const auto entries = seats.Entries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const ForeignSeatView& e) { return e.peer == peer; });
}

// Returns the announcements still to be sat out, 0 for a listed peer that is not blacklisted, and
// -1 for a peer without an entry, so that absence is not mistaken for 0.
int Blacklisted(const ForeignSeats& seats, const p2p::PeerId& peer) {
  for (const auto& e : seats.Entries()) {
    if (e.peer == peer) return e.blacklisted;
  }
  return -1;
}

// Only the last byte of the clock identity varies, so peers recorded with different clock_byte
// values get different remote ports.
ptp::PortIDField RemotePort(uint8_t clock_byte) {
  ptp::PortIDField p;
  p.ClockIdentity.Id = {0x02, 0, 0, 0xFF, 0xFE, 0, 0, clock_byte};
  p.PortNumber = 1001;
  return p;
}

// One mesh node's parts over a host of the in-memory network.
struct MeshParts {
  // Builds the parts in the order they depend on each other; every step takes references to
  // earlier ones. The host, timers and clock belong to the caller and must outlive this object.
  MeshParts(
      FakeMeshHost& h, Settings s, servo::offsets::TimerService& timers, Clock& clock,
      std::function<int()> primary_sources = [] { return 0; })
      : host(h) {
    state = NewState(std::move(s), engine);
    scores = std::make_unique<ScoreStore>(state->config(), logging::Logger("PTPVelmesh/Test"),
                                          std::move(primary_sources));
    handler = std::make_unique<PeerHandler>(*state, host, engine, *scores, timers);
    node = std::make_unique<Node>(host, clock, host.key().Public().ToProto(), host.ip());
    seats = std::make_unique<ForeignSeats>(*state, *handler, timers);
    // New returns null when the topic cannot be subscribed, so protocol may be null after
    // construction.
    protocol = CapacityAnnouncementProtocol::New(*node, *state, *handler, *scores, *seats, clock);
  }

  // Makes a connected peer's record with its own local port. It counts as our server or client
  // only after addServer or addClient. Its upstream root distance of 100 is part of the sums in
  // the quality test below.
  std::shared_ptr<ConnectedPeer> Record(const p2p::PeerId& peer, uint8_t clock_byte) {
    PeerInit init;
    init.peerID = peer;
    init.addr = MappedIPv4("10.0.0.9");
    init.domain = {115};
    init.remotePortID = RemotePort(clock_byte);
    init.localPortNumber = *state->GetNextDynamicPortID();
    init.upstreamQuality = UpstreamQuality{100, {}};
    return handler->NewConnectedPeer(std::move(init));
  }

  FakeMeshHost& host;
  FakeFeedEngine engine;
  std::unique_ptr<State> state;
  std::unique_ptr<ScoreStore> scores;
  std::unique_ptr<PeerHandler> handler;
  std::unique_ptr<Node> node;
  std::unique_ptr<ForeignSeats> seats;
  std::unique_ptr<CapacityAnnouncementProtocol> protocol;
};

// Two domains and a score of 5: an announcement qualifies if it asks for at most 5 in domain 115
// or 116.
Settings BaseSettings() {
  Settings s = SettingsFromConfig(config::Config{}, logging::Logger("PTPVelmesh/Controller"));
  s.domains = {115, 116};
  s.preference_score = 5;
  return s;
}

// ---- The foreign-seat table ----------------------------------------------------------------

class ForeignSeatsTest : public ::testing::Test {
 protected:
  ForeignSeats& seats() { return *me_.seats; }
  // Calls the table directly, past gossip and the validator, so no signature is needed.
  void Announce(const p2p::PeerId& p, float rd,
                std::vector<Capability> caps = {{"utcsource", ""}}) {
    seats().processAnnounceMessage(Announcement(p, rd, {{115, 0}}, std::move(caps)));
  }
  // Twenty entries with root distances 100, 200, ... 2000.
  std::vector<p2p::PeerId> Fill() {
    std::vector<p2p::PeerId> ids;
    for (int i = 0; i < 20; ++i) {
      ids.push_back(NewPeerId());
      Announce(ids.back(), 100.0f * static_cast<float>(i + 1));
    }
    // The eviction tests need a table that is exactly full, with 2000 as its worst root distance.
    EXPECT_EQ(seats().size(), 20u);
    return ids;
  }

  // me_ comes last because it is built from the three members above it and has to be destroyed
  // before them.
  ManualClock clock_;
  servo::offsets::ManualTimerService timers_;
  FakeMeshNetwork net_;
  MeshParts me_{net_.Add("10.0.0.1"), BaseSettings(), timers_, clock_};
};

TEST_F(ForeignSeatsTest, DomainsScoresSeatsAndRootDistanceDecideAdmission) {
  // The next float after 1e9 is 1000000064, since floats of this size lie 64 apart. Writing 1e9f +
  // 1 would round back to 1e9 and test nothing.
  const float above = std::nextafter(1e9f, 2e9f);
  // One shared domain with a reachable minimum is enough: with our score of 5, {115, 9} fails but
  // {116, 0} passes, so the third case is admitted. Free seats and a root distance of at most 1e9
  // are needed as well.
  struct Case {
    const char* name;
    std::vector<DMS> dms;
    int64_t seats;
    float root_distance;
    bool admitted;
  } cases[] = {
      {"our domain, our score reaches its minimum", {{115, 5}}, 2, 100, true},
      {"our only domain asks more than our score", {{115, 6}}, 2, 100, false},
      {"two of ours, one satisfied", {{115, 9}, {116, 0}}, 2, 100, true},
      {"domains all foreign", {{7, 0}, {8, 0}}, 2, 100, false},
      {"no domain at all", {}, 2, 100, false},
      {"no free seat", {{115, 0}}, 0, 100, false},
      {"root distance exactly 1e9", {{115, 0}}, 2, 1e9f, true},
      {"root distance above 1e9", {{115, 0}}, 2, above, false},
  };
  // Each case uses a new peer, and only three are admitted, so a full table never decides the
  // result.
  for (const Case& c : cases) {
    const p2p::PeerId p = NewPeerId();
    seats().processAnnounceMessage(
        Announcement(p, c.root_distance, c.dms, {{"hqosc", "10"}}, c.seats));
    EXPECT_EQ(InTable(seats(), p), c.admitted) << c.name;
  }
  // An announcement without a decodable node id changes nothing.
  auto bad = Announcement(NewPeerId(), 10);
  bad.messageData->nodeId = "not-a-peer-id";
  const std::size_t before = seats().size();
  seats().processAnnounceMessage(bad);
  EXPECT_EQ(seats().size(), before);
}

TEST_F(ForeignSeatsTest, FullTableTakesOnlyBetterThanItsWorstAndAlwaysRefreshesMembers) {
  std::vector<p2p::PeerId> ids = Fill();
  const p2p::PeerId equal = NewPeerId(), worse = NewPeerId(), better = NewPeerId();
  // The worst entry stands at 2000, so an equal newcomer is refused: replacing needs a strictly
  // smaller root distance.
  Announce(equal, 2000);
  Announce(worse, 3000);
  EXPECT_FALSE(InTable(seats(), equal));
  EXPECT_FALSE(InTable(seats(), worse));

  // A member is refreshed even with a worse root distance, and the ranking follows.
  Announce(ids[0], 5000);
  EXPECT_EQ(seats().Ranking().back().Key, ids[0]);
  EXPECT_EQ(seats().Ranking().back().Value, 5000.0f);

  // A newcomer better than the worst replaces it.
  Announce(better, 1500);
  EXPECT_TRUE(InTable(seats(), better));
  EXPECT_FALSE(InTable(seats(), ids[0]));
  EXPECT_EQ(seats().size(), 20u);
  const PairList r = seats().Ranking();
  // Two entries now share the value 1500, ids[14] and the newcomer. is_sorted with < accepts equal
  // neighbours.
  EXPECT_TRUE(std::is_sorted(r.begin(), r.end(),
                             [](const Pair& a, const Pair& b) { return a.Value < b.Value; }));
}

// An evicted peer's timer may already have fired with its callback still to run; the peer's next
// entry must not be removed by it.
TEST_F(ForeignSeatsTest, AnEvictedPeerAdmittedAgainKeepsItsNewEntryForTheFullLifetime) {
  std::vector<p2p::PeerId> ids = Fill();
  timers_.Advance(kForeignSeatLifetime);  // every entry's timer fired, none has run
  const p2p::PeerId x = NewPeerId();
  Announce(x, 50);        // evicts ids[19] (2000)
  // With ids[19] gone the worst is ids[18] at 1900, and 10 beats it.
  Announce(ids[19], 10);  // back, evicting ids[18]
  EXPECT_TRUE(InTable(seats(), ids[19]));
  // Twenty callbacks run: eighteen for entries still in the table and two for entries already
  // evicted. The old callback of ids[19] finds a newer entry under the same peer and must leave it
  // alone.
  EXPECT_EQ(timers_.RunFired(), 20);
  // The old timers removed every old entry, not the two new ones.
  const auto entries = seats().Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(InTable(seats(), x));
  EXPECT_TRUE(InTable(seats(), ids[19]));
  // The new entries' timers were armed after the first Advance, so their thirty seconds start
  // there: 29 s keeps both and one more second removes them.
  timers_.AdvanceAndRun(29s);
  EXPECT_EQ(seats().size(), 2u);
  timers_.AdvanceAndRun(1s);
  EXPECT_EQ(seats().size(), 0u);
  EXPECT_TRUE(seats().Ranking().empty());
}

TEST_F(ForeignSeatsTest, AFullTableOfBlacklistedPeersTakesNobodyUntilTheyExpire) {
  // Blacklisted peers still take up their places but leave the ranking. There is then no worst
  // entry to compare with, and even a newcomer at root distance 1 finds no room.
  for (const p2p::PeerId& p : Fill()) seats().BlacklistPeer(p);
  EXPECT_TRUE(seats().Ranking().empty());
  const p2p::PeerId newcomer = NewPeerId();
  Announce(newcomer, 1);
  EXPECT_FALSE(InTable(seats(), newcomer));
  EXPECT_EQ(seats().GetBestServerAvailable(false).message(),
            "No peers available. Can't get min root distance.");
  // Blacklisting does not prolong an entry: it expires with the usual lifetime and frees its
  // place.
  timers_.AdvanceAndRun(kForeignSeatLifetime);
  EXPECT_EQ(seats().size(), 0u);
  Announce(newcomer, 1);
  EXPECT_TRUE(InTable(seats(), newcomer));
}

TEST_F(ForeignSeatsTest, ABlacklistedPeerRejoinsOnItsTenthFurtherAnnouncement) {
  const p2p::PeerId a = NewPeerId(), b = NewPeerId();
  Announce(a, 100);
  Announce(b, 200);
  seats().BlacklistPeer(a);
  seats().BlacklistPeer(NewPeerId());  // not in the table: nothing happens
  EXPECT_EQ(Blacklisted(seats(), a), BLACKOUT_PERIODS);
  // Each further announcement takes one off the count, so the loop stops with 1 left and the call
  // after it brings the count to 0. The 10 s steps stay within the 30 s lifetime, and the
  // announcements keep both entries alive.
  for (int i = 1; i < BLACKOUT_PERIODS; ++i) {
    timers_.AdvanceAndRun(10s);
    Announce(a, 100);  // unchanged quality
    Announce(b, 200);
    // b wins with 200 although a offers 100, because a blacklisted peer is not a candidate.
    ASSERT_EQ(seats().GetBestServerAvailable(false)->Key, b) << i;
    EXPECT_EQ(Blacklisted(seats(), a), BLACKOUT_PERIODS - i);
  }
  Announce(a, 100);
  EXPECT_EQ(Blacklisted(seats(), a), 0);
  EXPECT_EQ(seats().GetBestServerAvailable(false)->Key, a);
}

TEST_F(ForeignSeatsTest, EntriesExpireThirtySecondsAfterTheirLastAcceptedAnnouncement) {
  const p2p::PeerId a = NewPeerId(), b = NewPeerId(), c = NewPeerId();
  Announce(a, 100);
  Announce(b, 100);
  Announce(c, 100);
  timers_.AdvanceAndRun(20s);
  Announce(a, 100);
  // Dropped (no common domain): it does not refresh b's entry.
  seats().processAnnounceMessage(Announcement(b, 100, {{7, 0}}));
  // Now at 30 s: b and c reach the end of their first lifetime, while a, refreshed at 20 s, lasts
  // until 50 s. The steps of 19 s and 1 s below test that limit from both sides.
  timers_.AdvanceAndRun(10s);
  EXPECT_TRUE(InTable(seats(), a));
  EXPECT_FALSE(InTable(seats(), b));
  EXPECT_FALSE(InTable(seats(), c));
  timers_.AdvanceAndRun(19s);
  EXPECT_TRUE(InTable(seats(), a));
  timers_.AdvanceAndRun(1s);
  EXPECT_FALSE(InTable(seats(), a));

  // An announcement that finds its entry's timer fired is dropped; the entry goes, and the
  // peer's next announcement brings it back.
  Announce(c, 100);
  // Advance fires the timer but leaves its callback waiting, which is the state in which an
  // announcement can no longer refresh the entry.
  timers_.Advance(kForeignSeatLifetime);
  Announce(c, 100);
  EXPECT_EQ(timers_.RunFired(), 1);
  EXPECT_EQ(timers_.pending(), 0u);  // the dropped announcement armed nothing
  EXPECT_FALSE(InTable(seats(), c));
  Announce(c, 100);
  EXPECT_TRUE(InTable(seats(), c));
}

TEST_F(ForeignSeatsTest, BestServerPrefersUtcSourceSkipsOurPeersAndThoseWithoutCapabilities) {
  EXPECT_EQ(seats().GetBestServerAvailable(false).message(),
            "No peers available. Can't get min root distance.");
  const p2p::PeerId bare = NewPeerId(), osc = NewPeerId(), utc = NewPeerId();
  // The best root distance of the three, but with no capabilities it is not chosen in any of the
  // searches below.
  Announce(bare, 10, {});
  Announce(osc, 100, {{"hqosc", "10"}});
  Announce(utc, 300, {{"utcsource", "indirect"}});

  // With false, utcsource goes before distance: utc wins at 300 over osc at 100. With true,
  // distance alone decides among peers that have a capability, so osc wins.
  auto best = seats().GetBestServerAvailable(false);
  ASSERT_TRUE(best.ok());
  EXPECT_EQ(best->Key, utc);
  EXPECT_EQ(best->Value, 300.0f);
  EXPECT_EQ(seats().GetBestServerAvailable(true)->Key, osc);

  // Our server is skipped: nobody else offers utcsource, so any capability will do.
  ASSERT_TRUE(me_.handler->addServer(me_.Record(utc, 1)).ok());
  best = seats().GetBestServerAvailable(false);
  ASSERT_TRUE(best.ok());
  EXPECT_EQ(best->Key, osc);
  EXPECT_EQ(best->Value, 100.0f);

  // Both peers with capabilities are now connected to us, and the one left over has none. The
  // ranking is not empty, hence a different message from the one for an empty table.
  ASSERT_TRUE(me_.handler->addClient(me_.Record(osc, 2)).ok());
  EXPECT_EQ(seats().GetBestServerAvailable(false).message(),
            "No peer available that are not already a client or a server");
  EXPECT_EQ(seats().GetBestServerAvailable(true).message(),
            "No peer available that are not already a client or a server");
}

// ---- The announcement service --------------------------------------------------------------

class AnnouncementTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so clearing here also drops what the construction
  // of both nodes logged.
  AnnouncementTest() { test_support::ClearLogEvents(); }

  static Settings WithCapabilities(std::vector<std::string> caps) {
    Settings s = BaseSettings();
    s.capabilities = std::move(caps);
    return s;
  }
  // A signed announcement of `key`'s node as `from` would publish it.
  static Bytes Signed(const p2p::PrivateKey& key, PTPSetupCapacityAnnounceMessage m) {
    // Replaces the whole header, node id included, and keeps the rest of m. An announcement built
    // for one peer therefore becomes that of `key`'s node, which the wrong-author case uses.
    m.messageData =
        MessageData{std::string(kClientVersion), 1, "id", false, key.ToPeerId().ToString(),
                    key.Public().ToProto(),      ""};
    EXPECT_TRUE(SignMessage(m, [&](BytesView b) { return key.Sign(b); }).ok());
    return Encode(m);
  }
  // Hands data to the node's topic validator as if `author` had published it, and returns the
  // verdict. The author is the caller's choice and need not match the node id inside the message.
  bool Gossip(MeshParts& to, const p2p::PeerId& author, Bytes data) {
    p2p::pubsub::Received r;
    r.author = author;
    r.received_from = author;
    r.topic = std::string(kAnnouncementTopic);
    r.data = std::move(data);
    return to.host.DeliverGossip(r.topic, r);
  }

  ManualClock clock_;
  servo::offsets::ManualTimerService timers_;
  FakeMeshNetwork net_;
  // Declared before sender_, whose callback reads it through `this` on each call.
  int primary_ = 1;
  MeshParts sender_{net_.Add("10.0.0.1"), WithCapabilities({"hqosc-100"}), timers_, clock_,
                    [this] { return primary_; }};
  MeshParts receiver_{net_.Add("10.0.0.2"), BaseSettings(), timers_, clock_};
};

TEST_F(AnnouncementTest, AnAnnouncementCarriesOurFreeSeatsQualityAndSeatScores) {
  ASSERT_NE(sender_.protocol, nullptr);
  ASSERT_NE(receiver_.protocol, nullptr);
  // Takes one of the seats before the tick, so that the announced number has to differ from the
  // number offered.
  ASSERT_TRUE(sender_.handler->addClient(sender_.Record(receiver_.host.id(), 7)).ok());
  // The in-memory network delivers during the call, so both nodes' counters can be read right
  // after it.
  sender_.protocol->SendTick();
  EXPECT_EQ(sender_.protocol->counters().published, 1u);
  EXPECT_EQ(receiver_.protocol->counters().accepted, 1u);
  EXPECT_EQ(sender_.seats->size(), 0u);  // our own is never a foreign seat

  const auto entries = receiver_.seats->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].peer, sender_.host.id());
  const auto& m = *entries[0].announceMessage;
  EXPECT_EQ(m.seatsAvailable, 3);  // four offered, one client
  EXPECT_EQ(m.domainMinimumScores, sender_.state->SeatsDMS());
  // With one primary source our root distance is 0, and utcsource is advertised next to the
  // configured hqosc.
  EXPECT_EQ(m.upstreamQuality->rootDistance, 0.0f);
  EXPECT_TRUE(HasCapability(m.upstreamQuality->capabilities, "utcsource"));
  EXPECT_TRUE(HasCapability(m.upstreamQuality->capabilities, "hqosc"));
  EXPECT_EQ(m.messageData->id.size(), 36u);
  EXPECT_EQ(m.messageData->clientVersion, kClientVersion);
}

TEST_F(AnnouncementTest, NoCapabilitiesOrTooHighARootDistanceAnnounceNothing) {
  struct Case {
    std::vector<std::string> caps;
    const char* error;  // null: announced
  } cases[] = {
      {{}, "We have no capabilities. Not distributing capacity."},
      {{"hqosc-200000000000"},
       "We have too high a root distance score. Not distributing capacity."},
      {{"hqosc-100000000000"}, nullptr},  // exactly 1e9
  };
  primary_ = 0;
  for (const Case& c : cases) {
    FakeMeshNetwork net;
    // A new network and node for each case start the counters at 0. Without a source callback the
    // node has no primary source, so its root distance follows from its capability.
    MeshParts node(net.Add("10.0.1.1"), WithCapabilities(c.caps), timers_, clock_);
    // SendAnnounce uses the quality computed earlier, so this has to come first.
    node.handler->CalculateHopDistance();
    const Status s = node.protocol->SendAnnounce(2);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(node.protocol->counters().published, 1u);
    } else {
      EXPECT_EQ(s.message(), c.error);
      EXPECT_EQ(node.protocol->counters().published, 0u);
    }
  }
}

// Without a free seat nothing goes out, but the quality we advertise still follows the servers'
// errors of source each period.
TEST_F(AnnouncementTest, FullSeatsAnnounceNothingButTheQualityIsRecomputedEachPeriod) {
  primary_ = 0;
  Settings s = WithCapabilities({"hqosc-100"});
  s.seats_to_offer = 1;
  FakeMeshNetwork net;
  MeshParts node(net.Add("10.0.1.1"), s, timers_, clock_);
  auto server = node.Record(sender_.host.id(), 1);
  ASSERT_TRUE(node.handler->addServer(server).ok());
  ptp::PTPVelmeshConfig req;
  req.PTPVelmeshType = ptp::PTPVELMESH_CLIENT;
  // The request names the server record's own local port, which ties the started session to that
  // peer.
  req.LocalPortNumber = server->localPortNumber;
  ASSERT_TRUE(node.handler->StartPTPClient(server, req));
  ASSERT_TRUE(node.handler->addClient(node.Record(receiver_.host.id(), 2)).ok());
  const auto session = node.engine.started().back().session;

  session->set_eos(250);
  node.protocol->SendTick();
  EXPECT_EQ(node.scores->GetOurQualityToAdvertise().rootDistance, 350.0f);  // 250 + its 100
  // The new value shows up only through the next tick: 500 plus the server's upstream 100 makes
  // 600.
  session->set_eos(500);
  node.protocol->SendTick();
  EXPECT_EQ(node.scores->GetOurQualityToAdvertise().rootDistance, 600.0f);
  EXPECT_EQ(node.protocol->counters().published, 0u);
}

TEST_F(AnnouncementTest, TheValidatorRefusesWhatIsMalformedUnauthenticOrNotItsAuthorsOwn) {
  const p2p::PrivateKey& author = sender_.host.key();
  const p2p::PrivateKey other = *p2p::PrivateKey::GenerateSecp256k1();
  const auto good = Announcement(author.ToPeerId(), 100);
  // Signed by another key than the one it carries.
  auto wrong_key = *DecodePTPSetupCapacityAnnounceMessage(Signed(author, good));
  wrong_key.messageData->sign = *other.Sign(SigningInput(wrong_key));
  // Signed properly by its author further down, so it passes the signature and author checks and
  // fails only for the missing quality.
  PTPSetupCapacityAnnounceMessage no_quality = good;
  no_quality.upstreamQuality.reset();

  struct Case {
    const char* name;
    Bytes data;
    // A pointer to member picks the counter that the case must raise, so a refusal for another
    // reason fails the test.
    uint64_t AnnouncementCounters::*counter;
  } cases[] = {
      {"undecodable", Bytes("\xFF\xFF\xFF", 3), &AnnouncementCounters::undecodable},
      {"signed by another key", Encode(wrong_key), &AnnouncementCounters::unauthentic},
      {"another node's own announcement", Signed(other, good), &AnnouncementCounters::wrong_author},
      {"no upstream quality", Signed(author, no_quality), &AnnouncementCounters::without_quality},
  };
  for (const Case& c : cases) {
    const AnnouncementCounters before = receiver_.protocol->counters();
    EXPECT_FALSE(Gossip(receiver_, author.ToPeerId(), c.data)) << c.name;
    EXPECT_EQ(receiver_.protocol->counters().*(c.counter), before.*(c.counter) + 1) << c.name;
  }
  EXPECT_EQ(receiver_.seats->size(), 0u);
  EXPECT_EQ(receiver_.protocol->counters().accepted, 0u);
  // The same announcement without a defect is accepted, which shows that each refusal above came
  // from its one change.
  EXPECT_TRUE(Gossip(receiver_, author.ToPeerId(), Signed(author, good)));
  EXPECT_TRUE(InTable(*receiver_.seats, author.ToPeerId()));
}

// A peer that floods bad announcements gets one line per kind every 10 s, not one per message.
TEST_F(AnnouncementTest, RefusalsAreReportedOncePerAuthorEveryTenSeconds) {
  const p2p::PeerId a = NewPeerId(), b = NewPeerId();
  const Bytes junk("\xFF\xFF", 2);
  // Five bad messages from a and one from b make two lines: the limit is kept per author, so a's
  // flood does not hide b's first.
  for (int i = 0; i < 5; ++i) Gossip(receiver_, a, junk);
  Gossip(receiver_, b, junk);
  auto lines = test_support::TakeLogMessages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.rfind("[CapacityAnnouncementProtocol]: Unmarshall err: ", 0) ==
                                   0;
                          }),
            2);
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.at(0).back(), '\n');

  // A different kind of refusal has its own limit: a's decoding errors are still held back, but
  // this kind gets its first line at once.
  const auto unsigned_copy = Announcement(a, 100);  // no signature at all
  Gossip(receiver_, a, Encode(unsigned_copy));
  Gossip(receiver_, a, Encode(unsigned_copy));
  lines = test_support::TakeLogMessages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[CapacityAnnouncementProtocol]: Failed to authenticate "
                       "PTPSetupCapacityAnnounce message"),
            1);

  // At 9 s the line is still held back, and at 10 s it is written again.
  clock_.Advance(9s);
  Gossip(receiver_, a, junk);
  EXPECT_TRUE(test_support::TakeLogMessages().empty());
  clock_.Advance(1s);
  Gossip(receiver_, a, junk);
  EXPECT_EQ(test_support::TakeLogMessages().size(), 1u);
  // The counters take in refusals that were not logged: 5 + 1 before the clock moved, then one at
  // 9 s and one at 10 s.
  EXPECT_EQ(receiver_.protocol->counters().undecodable, 8u);
}

TEST_F(AnnouncementTest, WithoutATopicTheMeshRunsWithoutAnnouncements) {
  FakeMeshNetwork net;
  FakeMeshHost& h = net.Add("10.0.1.1");
  // Has to be set before MeshParts is built, since the subscription is made while the protocol is
  // constructed.
  h.FailSubscribe(true);
  MeshParts node(h, BaseSettings(), timers_, clock_);
  EXPECT_EQ(node.protocol, nullptr);
  EXPECT_THAT(test_support::TakeLogMessages(),
              Contains("[CapacityAnnouncementProtocol]: pubsub: not running"));
}

// The sender's first period ends 10 s after its start; after the stop signal neither sending nor
// receiving goes on.
TEST_F(AnnouncementTest, TheSenderRunsEveryTenSecondsUntilTheStopSignal) {
  StopSignal done;
  sender_.protocol->Start(done);
  // The sender runs on its own thread. The clock may move only once that thread is waiting on it;
  // otherwise its period would start from the later time and end too late.
  clock_.AwaitWaiters(1);
  clock_.Advance(9s);
  clock_.AwaitWaiters(1);
  EXPECT_EQ(sender_.protocol->counters().published, 0u);
  for (uint64_t n = 1; n <= 3; ++n) {
    clock_.Advance(1s);
    // Real time, not the manual clock: the sender's thread needs a moment to publish after it is
    // woken, and the limit keeps a failure from hanging the test.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (sender_.protocol->counters().published < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(sender_.protocol->counters().published, n);
    clock_.AwaitWaiters(1);
    // Goes 9 s into the next period, so that the single second at the top of the loop completes
    // the ten.
    clock_.Advance(9s);
  }
  // Three announcements from one peer make one entry. timers_ keeps its own time and is not
  // advanced here, so nothing expires.
  EXPECT_EQ(receiver_.seats->size(), 1u);

  done.Stop();
  sender_.protocol->Stop();  // joins the sender
  // Started with a signal that is already stopped, so the receiver knows of the stop from the
  // beginning.
  receiver_.protocol->Start(done);
  const uint64_t published = sender_.protocol->counters().published;
  // Long enough for six more periods, so a sender still running would raise the count.
  clock_.Advance(60s);
  EXPECT_EQ(sender_.protocol->counters().published, published);
  // The receiver saw the stop too: a later announcement is not applied.
  const p2p::PrivateKey late = *p2p::PrivateKey::GenerateSecp256k1();
  // The validator goes on accepting valid announcements after the stop, so the verdict is still
  // true; only the step that updates the table is left out.
  EXPECT_TRUE(Gossip(receiver_, late.ToPeerId(), Signed(late, Announcement(late.ToPeerId(), 5))));
  EXPECT_FALSE(InTable(*receiver_.seats, late.ToPeerId()));
}

}  // namespace
}  // namespace quorvane::velmesh
