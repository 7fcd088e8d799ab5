// The mesh's settings and shared state, its seat reservations and its scores.
#include "clocksync/clients/ptpvelmesh/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "clocksync/clients/ptpvelmesh/scores.h"
#include "fake_feed_engine.h"
#include "p2p/crypto/keys.h"
#include "support/log_events.h"

namespace quorvane::velmesh {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// One random identity per number, created on first use and kept for the whole test process, so
// Peer(1) is the same peer wherever it appears. The identities do not sort in the order of the
// numbers. The map has no lock, so call this from the test thread only.
p2p::PeerId Peer(int n) {
  static std::map<int, p2p::PeerId> ids;
  if (!ids.count(n)) ids[n] = p2p::PrivateKey::GenerateSecp256k1()->ToPeerId();
  return ids[n];
}

Settings Defaults() {
  config::Config cfg;
  return SettingsFromConfig(cfg, logging::Logger("PTPVelmesh/Controller"));
}

TEST(MeshState, DefaultsAndDomainsReachTheEngine) {
  testing::FakeFeedEngine engine;
  Settings s = Defaults();
  EXPECT_EQ(s.seats_to_offer, 4);
  EXPECT_EQ(s.seats_to_fill, 3);
  EXPECT_EQ(s.concurrent_sources, 1);
  EXPECT_EQ(s.is_better_factor, 1.4f);
  EXPECT_EQ(s.eos_weight, 1.0f);
  EXPECT_EQ(s.base_hop_cost, 0.0f);
  EXPECT_EQ(s.active_sync_interval, -3);
  EXPECT_EQ(s.monitor_sync_interval, 0);
  EXPECT_FALSE(s.friendly_name.empty());
  s.domains = {115, 44, 115};
  // The configured list keeps its order and its duplicate, while the set derived from it is sorted
  // and unique; the engine receives the set, so 115 is registered there once.
  auto state = NewState(s, engine);
  EXPECT_THAT(state->config().domain_list, ElementsAre(115, 44, 115));
  EXPECT_THAT(state->config().domain_set, ElementsAre(44, 115));
  EXPECT_THAT(engine.domains(), ElementsAre(44, 115));
  EXPECT_EQ(state->config().clock_id, engine.ClockIdentity());
  // One open block of 4: every domain gets 0 while a seat is free.
  EXPECT_EQ(state->SeatsDMS(), (std::vector<DMS>{{44, 0}, {115, 0}}));
}

TEST(MeshState, PortNumbersWrapAndSkipLiveFeeds) {
  testing::FakeFeedEngine engine;
  auto state = NewState(Defaults(), engine);
  EXPECT_EQ(state->GetNextDynamicPortID(), 1001);
  EXPECT_EQ(state->GetNextDynamicPortID(), 1002);
  // Freeing 1002 does not bring it back at once: the counter moves on to 1003 and returns to 1002
  // only after the wrap.
  state->ReleasePortID(1002);
  // Run the counter to 9999 while 1001 stays live.
  for (int p = 1003; p <= 9998; ++p) state->ReleasePortID(*state->GetNextDynamicPortID());
  EXPECT_EQ(state->GetNextDynamicPortID(), 9999);
  EXPECT_EQ(state->GetNextDynamicPortID(), 1002) << "9999 wraps; 1001 is still live";
  // All 8999 live: no number.
  for (int i = 0; i < 8996; ++i) ASSERT_TRUE(state->GetNextDynamicPortID());
  // The range 1001 to 9999 holds 8999 numbers. 1001, 9999 and 1002 were live before the loop, and
  // its 8996 make up the rest, so the search has to end without a result instead of circling for
  // ever.
  EXPECT_EQ(state->GetNextDynamicPortID(), std::nullopt);
  state->ReleasePortID(5000);
  // The single free number is found wherever the counter stands.
  EXPECT_EQ(state->GetNextDynamicPortID(), 5000);
}

// An entry reads score:share, with an optional :domains part. Shares are rounded to whole seats,
// and the seats left over form a last block with minimum score 0 that is open to everyone.
TEST(MeshReservations, EntriesAndBlocks) {
  const std::set<uint32_t> served115 = {115};
  const std::set<uint32_t> served = {44, 115};
  // A plain copy of the fields that matter, so that whole lists can be compared with the defaulted
  // ==. An empty domain set means the block is not restricted.
  struct Block {
    int64_t score;
    int64_t seats;
    std::set<uint32_t> domains;
    bool operator==(const Block&) const = default;
  };
  struct Case {
    std::vector<std::string> entries;
    int64_t seats;
    std::set<uint32_t> served;
    std::vector<Block> blocks;
  };
  // With 4 seats, 30% is 1.2 and gives 1, 37.5% is 1.5 and gives 2, and 10% is 0.4 and gives a
  // block without seats. After 75% has taken 3, a 50% entry wants 2 of the 1 left and is dropped.
  // The percent sign is optional. A domain that is not served is ignored, which leaves the block
  // unrestricted. Entries with a score that is not whole, or a share that is negative, not finite
  // or too large, are skipped without affecting the seat total.
  const Case cases[] = {
      {{}, 4, served115, {{0, 4, {}}}},
      {{"10:50%"}, 4, served115, {{10, 2, {}}, {0, 2, {}}}},
      {{"10:50"}, 4, served115, {{10, 2, {}}, {0, 2, {}}}},
      {{"20:75%", "10:50%"}, 4, served115, {{20, 3, {}}, {0, 1, {}}}},
      {{"10:30%"}, 4, served115, {{10, 1, {}}, {0, 3, {}}}},
      {{"10:37.5%"}, 4, served115, {{10, 2, {}}, {0, 2, {}}}},
      {{"10:10%"}, 4, served115, {{10, 0, {}}, {0, 4, {}}}},
      {{"10:50%:44"}, 4, served115, {{10, 2, {}}, {0, 2, {}}}},
      {{"10:50%:44,115"}, 4, served, {{10, 2, {44}}, {0, 2, {}}}},
      {{"10:50%:x,115"}, 4, served, {{10, 2, {115}}, {0, 2, {}}}},
      {{"10:50%:44:1"}, 4, served, {{10, 2, {}}, {0, 2, {}}}},
      {{"-5:25%"}, 4, served115, {{-5, 1, {}}, {0, 3, {}}}},
      {{"10:25%", "10:50%"}, 4, served115, {{10, 2, {}}, {10, 2, {}}}},
      {{"abc:50%", "10", "10:x", "10:-50%", "10:nan", "10:1e400", "10:inf", "1.5:50%"},
       4,
       served115,
       {{0, 4, {}}}},
      {{"10:1e300%"}, 4, served115, {{0, 4, {}}}},
      {{}, 0, served115, {}},
  };
  for (const Case& c : cases) {
    std::vector<Block> got;
    // The order of the blocks is part of the expectation, with the open block last.
    for (const auto& b : CreateReservationAllocations(c.entries, c.seats, c.served)) {
      got.push_back({b->minimumScore, b->seatsTotal, b->domains});
    }
    EXPECT_EQ(got, c.blocks) << ::testing::PrintToString(c.entries);
  }
}

TEST(MeshReservations, SeatsAndMinimumScores) {
  testing::FakeFeedEngine engine;
  Settings s = Defaults();
  // Half of the 4 default seats go to a block with minimum score 10, at index 0, and the other 2
  // to the open block, at index 1.
  s.reservations = {"10:50%"};
  auto state = NewState(s, engine);
  // A score below 10 gets an open seat; score 10 fills its own block first.
  Reservation* low = state->ReserveSeat(Peer(1), 5, {115});
  ASSERT_TRUE(low);
  // The returned pointer refers to a block owned by the state. It is kept for the release below
  // and must not be used after the state is gone.
  EXPECT_EQ(low->minimumScore, 0);
  EXPECT_EQ(state->ReserveSeat(Peer(2), 10, {115})->minimumScore, 10);
  EXPECT_EQ(state->ReserveSeat(Peer(3), 10, {115})->minimumScore, 10);
  EXPECT_EQ(state->SeatsDMS(), (std::vector<DMS>{{115, 0}})) << "score 10 full, open free";
  // With its own block full, score 10 falls back to an open seat.
  EXPECT_EQ(state->ReserveSeat(Peer(4), 10, {115})->minimumScore, 0);
  EXPECT_EQ(state->SeatsDMS(), std::vector<DMS>{}) << "all full: the domain is absent";
  // Once every seat is taken even a score of 99 is refused: a higher score does not push out an
  // occupant.
  EXPECT_FALSE(state->ReserveSeat(Peer(5), 99, {115}));
  EXPECT_TRUE(state->ReleaseSeat(low, Peer(1)));
  // A peer that no longer holds a seat in the block gets false, so a repeated release cannot free
  // someone else's seat.
  EXPECT_FALSE(state->ReleaseSeat(low, Peer(1)));
  EXPECT_EQ(state->SeatsDMS(), (std::vector<DMS>{{115, 0}}));
  const auto& blocks = state->reservations();
  // From here only Peer(3) keeps a seat: the block for score 10 has one free and the open block is
  // empty. Peer(5) was refused earlier, so there is nothing of its to release.
  EXPECT_TRUE(state->ReleaseSeat(blocks[0].get(), Peer(2)));
  EXPECT_TRUE(state->ReleaseSeat(blocks[1].get(), Peer(4)));
  EXPECT_TRUE(state->ReleaseSeat(blocks[1].get(), Peer(5)) == false);
  // [score 10 free, open full] gives 10... once the open block is full again.
  ASSERT_TRUE(state->ReserveSeat(Peer(6), 0, {115}));
  ASSERT_TRUE(state->ReserveSeat(Peer(7), 0, {115}));
  // The advertised value is the lowest minimum score among the blocks that still have a seat for
  // the domain. Only the first block has one now, so requesters need 10.
  EXPECT_EQ(state->SeatsDMS(), (std::vector<DMS>{{115, 10}}));

  // A block for domain 44 does not admit a requester of 115 only.
  s.domains = {44, 115};
  s.reservations = {"10:100%:44"};
  auto restricted = NewState(s, engine);
  EXPECT_FALSE(restricted->ReserveSeat(Peer(8), 10, {115}));
  // Sharing one domain with the block is enough. As the entry takes 100%, there is no open block,
  // and 115 is missing from the advertised list below.
  EXPECT_TRUE(restricted->ReserveSeat(Peer(8), 10, {115, 44}));
  EXPECT_EQ(restricted->SeatsDMS(), (std::vector<DMS>{{44, 10}}));
}

TEST(MeshScores, CapabilitiesAndQualities) {
  // The later hqosc entry replaces the earlier one, and a name without a value maps to an empty
  // string.
  EXPECT_EQ(ParseThisHostCapabilities({"hqosc-250-x", "utcsource-direct", "plain", "hqosc-300"}),
            (CapabilityMap{{"hqosc", "300"}, {"plain", ""}, {"utcsource", "direct"}}));
  EXPECT_EQ(ParseHqosc("250"), 250);
  // Only text that is a whole number from start to end is accepted; a fraction, an empty string or
  // trailing letters give no value.
  EXPECT_EQ(ParseHqosc("2.5"), std::nullopt);
  EXPECT_EQ(ParseHqosc(""), std::nullopt);
  EXPECT_EQ(ParseHqosc("12x"), std::nullopt);

  const CapabilityMap own = {{"hqosc", "300"}};
  // The upstream hqosc of 120 takes the place of our own 300. A utcsource received from upstream
  // is passed on as "indirect", since downstream peers reach it through us.
  EXPECT_EQ(DetermineUpstreamCapabilitiesToSendDownstream(
                own, {{"hqosc", "120"}, {"utcsource", "direct"}, {"utcsource", "x"}}),
            (CapabilityMap{{"hqosc", "120"}, {"utcsource", "indirect"}}));
  // An upstream hqosc that does not parse is left out, so our own value stands.
  EXPECT_EQ(DetermineUpstreamCapabilitiesToSendDownstream(own, {{"hqosc", "1.5"}}), own);

  const UpstreamQuality q{10, {{"utcsource", "direct"}}};
  // A capability that only the second quality has does not break equality, but a differing value
  // for a shared one does.
  EXPECT_TRUE(Equals(q, UpstreamQuality{10, {{"utcsource", "direct"}, {"hqosc", "5"}}}));
  EXPECT_FALSE(Equals(q, UpstreamQuality{10, {{"utcsource", "indirect"}}}));
  EXPECT_FALSE(Equals(q, UpstreamQuality{11, {{"utcsource", "direct"}}}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN compares unequal to itself, so a quality with a NaN distance is not even equal to its own
  // copy.
  EXPECT_FALSE(Equals(UpstreamQuality{nan, {}}, UpstreamQuality{nan, {}}));

  // The limit is inclusive: 500 against 100 still counts, 501 no longer does.
  EXPECT_TRUE(IsSubstantiallyBetter(500, 100));
  EXPECT_FALSE(IsSubstantiallyBetter(501, 100));

  const PairList sorted = GetSortedPairList({{Peer(1), nan},
                                             {Peer(2), 3},
                                             {Peer(3), std::numeric_limits<float>::infinity()},
                                             {Peer(4), 1}});
  ASSERT_EQ(sorted.size(), 4u);
  EXPECT_EQ(sorted[0].Key, Peer(4));
  EXPECT_EQ(sorted[1].Key, Peer(2));
  // Finite values come first in ascending order. NaN and infinity follow, and their order between
  // themselves is left open here.
  EXPECT_FALSE(std::isfinite(sorted[2].Value));

  // -1 marks a missing reputation and cannot be mistaken for a mean of P values, which lie between
  // 0 and 1. For 0.2 and 0.6 the mean is 0.4.
  EXPECT_EQ(ReputationScore({}), -1);
  servo::stats::TTestResult a, b;
  a.P = 0.2;
  b.P = 0.6;
  EXPECT_FLOAT_EQ(ReputationScore({a, b}), 0.4f);
}

class ScoreStoreTest : public ::testing::Test {
 protected:
  ScoreStore Make(std::vector<std::string> caps, float hop = 0) {
    Settings s = Defaults();
    s.capabilities = std::move(caps);
    s.base_hop_cost = hop;
    // The callback reads primaries_ when the store asks for it, not when the store is made. It
    // captures the fixture, so a store must not outlive its test.
    return ScoreStore(s, logging::Logger("PTPVelmesh/Controller"), [this] { return primaries_; });
  }
  int primaries_ = 0;
};

TEST_F(ScoreStoreTest, OwnRootDistanceInItsFourCases) {
  primaries_ = 1;
  ScoreStore with_source = Make({"utcsource-x"});
  with_source.CalculateServerPeerMinMaxAverageRootDistanceValues({});
  UpstreamQuality q = with_source.GetOurQualityToAdvertise();
  EXPECT_EQ(q.rootDistance, 0);
  // Our own configured utcsource stays in the list next to the "direct" entry that comes with an
  // active primary.
  EXPECT_EQ(q.capabilities, (std::vector<Capability>{{"utcsource", "x"}, {"utcsource", "direct"}}));

  primaries_ = 0;
  ScoreStore nothing = Make({}, 7);
  nothing.CalculateServerPeerMinMaxAverageRootDistanceValues({});
  EXPECT_EQ(nothing.GetOurQualityToAdvertise().rootDistance, 1e9f + 7);

  ScoreStore osc = Make({"hqosc-250"});
  osc.CalculateServerPeerMinMaxAverageRootDistanceValues({});
  // An oscillator value is divided by 100: 250 gives a distance of 2.5.
  EXPECT_EQ(osc.GetOurQualityToAdvertise().rootDistance, 2.5f);

  // A non-whole hqosc is reported at start and treated as absent.
  test_support::ClearLogEvents();
  ScoreStore bad = Make({"hqosc-2.5"});
  EXPECT_THAT(test_support::TakeLogMessages(),
              Contains("[PTPVelmesh/Controller]: Unable to parse: 2.5"));
  bad.CalculateServerPeerMinMaxAverageRootDistanceValues({});
  EXPECT_EQ(bad.GetOurQualityToAdvertise().rootDistance, 1e9f);

  // With active servers: H + M, M = largest error of source x weight + largest remote distance.
  ServerScore s1{Peer(1), 100, 150, 50, false, true, {{"utcsource", "direct"}, {"hqosc", "120"}}};
  ServerScore s2{Peer(2), 300, 320, 20, false, true, {}};
  ServerScore s3{Peer(3), 900, 950, 50, true, true, {}};
  osc.CalculateServerPeerMinMaxAverageRootDistanceValues({s1, s2, s3});
  q = osc.GetOurQualityToAdvertise();
  // The two maxima come from different servers: the error of 50 from s1 and the distance of 300
  // from s2. With weight 1 and no hop cost that makes 350. The monitored s3 is left out, although
  // its 900 is the largest distance.
  EXPECT_EQ(q.rootDistance, 50.0f + 300.0f);
  EXPECT_EQ(q.capabilities, (std::vector<Capability>{{"hqosc", "120"}, {"utcsource", "indirect"}}));
  ASSERT_EQ(osc.ActivePeerIDRootDistanceOrdered().size(), 2u);
  EXPECT_EQ(osc.ActivePeerIDRootDistanceOrdered()[0].Key, Peer(1));
  ASSERT_EQ(osc.NoneActivePeerIDRootDistanceOrdered().size(), 1u);
  auto worst = osc.GetServerWithHighestRemoteRootDistance();
  ASSERT_TRUE(worst.ok());
  // The search for the worst server does include monitored ones, so s3 with 900 comes before s2
  // with 300.
  EXPECT_EQ(worst->Key, Peer(3));

  // Each calculation replaces the previous result, so an empty list also clears the ordered lists.
  osc.CalculateServerPeerMinMaxAverageRootDistanceValues({});
  EXPECT_EQ(osc.GetServerWithHighestRemoteRootDistance().message(), "No current servers available");
}

TEST_F(ScoreStoreTest, AdvertisedCapabilitiesAreCappedOwnFirst) {
  std::vector<Capability> many;
  // Counting from 100 keeps every name at three digits, so sorting by name and by number gives the
  // same order.
  for (int i = 0; i < 20; ++i) many.push_back({"cap" + std::to_string(100 + i), "v"});
  ScoreStore store = Make({"zz-own"});
  store.CalculateServerPeerMinMaxAverageRootDistanceValues({{Peer(1), 1, 1, 0, false, true, many}});
  const auto caps = store.GetOurQualityToAdvertise().capabilities;
  ASSERT_EQ(caps.size(), kMaxCapabilities);
  // "zz" sorts after every "cap" name, so a plain cut of one sorted list would have dropped it. It
  // survives because our own capabilities are placed first.
  EXPECT_EQ(caps[0], (Capability{"zz", "own"}));
}

TEST_F(ScoreStoreTest, Reputations) {
  ScoreStore store = Make({});
  servo::stats::TTestResult a, b;
  a.P = 0.2;
  b.P = 0.6;
  store.UpdateReputationScoresToServers({{Peer(1), {a, b}}});
  EXPECT_FLOAT_EQ(store.GetReputationScoreForServer(Peer(1)), 0.4f);
  // A server without any reported results gets the same -1 as an empty result list.
  EXPECT_EQ(store.GetReputationScoreForServer(Peer(2)), -1);
}

}  // namespace
}  // namespace quorvane::velmesh
