// Discovery on the in-memory host with a manual clock: what the handler stores and dials, the
// mDNS hand-off, the DHT's mode, seeds and find loop, and start failures.
#include "clocksync/clients/ptpvelmesh/peer_discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_mesh_host.h"
#include "support/log_events.h"

namespace quorvane::velmesh {
namespace {

using namespace std::chrono_literals;
using p2p::Connectedness;
using p2p::discovery::PeerInfo;
using ::testing::ElementsAre;
using testing::FakeMeshHost;
using testing::FakeMeshNetwork;
using ::testing::HasSubstr;

// Polls in real time, not on the World's manual clock, because the threads under test run in real
// time. The predicate is evaluated before the deadline is looked at, so it runs at least once and
// a late success still counts. It may run many times, so it must not consume what it checks.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string Prefixed(const std::string& line) { return "[PTPVelmesh/NodeDiscovery]: " + line; }

// One node (`self`) on a fake network whose other hosts start out not connected to it.
struct World {
  // The order of these members matters: self is a reference obtained from net.Add, so net has to
  // be constructed first. The tests declare their PeerDiscovery after the World, so it is
  // destroyed before the clock, host and stop signal it was given.
  FakeMeshNetwork net;
  FakeMeshHost& self = net.Add("10.0.0.1");
  ManualClock clock;
  StopSignal done;
  Settings settings;
  logging::Logger controller_logger = logging::NewLogger("PTPVelmesh/Controller");
  std::vector<std::string> fatal;

  World() {
    self.SetClock(clock);
    settings.mdns = false;
    settings.debug = true;
  }
  // The state is set in self's view only. A test that wants another starting point overrides it
  // afterwards with SetConnectedness.
  FakeMeshHost& Peer(const std::string& ip) {
    FakeMeshHost& h = net.Add(ip);
    self.SetConnectedness(h.id(), Connectedness::kNotConnected);
    return h;
  }
  static PeerInfo Info(const FakeMeshHost& h) {
    return {h.id(), {*p2p::Multiaddr::Parse("/ip4/" + h.ip() + "/tcp/4001")}};
  }
  // Construction alone already brings up mDNS and the DHT: tests read `fatal` and DhtMode without
  // calling Start. Settings and start statuses must therefore be in place before this call. The
  // callback captures `this`, so the World must stay where it is while the discovery lives.
  std::unique_ptr<PeerDiscovery> Make() {
    return std::make_unique<PeerDiscovery>(self, settings, clock, done, controller_logger,
                                           [this](const std::string& t) { fatal.push_back(t); });
  }
};

TEST(PeerDiscovery, HandlerStoresEveryFindAndDialsOnlyBelowTheMark) {
  // Each row starts from a fresh World. others_connected counts hosts besides the found peer, so
  // "at the mark" has 2 connected with a mark of 2 and must not dial, while 19 connected with mark
  // 0 still dials because 0 is read as 20.
  struct Case {
    const char* name;
    bool self_find = false;
    bool connected = false;
    int others_connected = 0;
    std::int64_t desired = 20;
    bool unreachable = false;
    bool want_dial = false;
    std::string want_line;  // with {} for the peer; empty: none
  } cases[] = {
      {"new peer", false, false, 0, 20, false, true, "connected to peer {}\n"},
      {"already connected", false, true, 0, 20, false, false, ""},
      {"at the mark", false, false, 2, 2, false, false, ""},
      {"mark 0 means 20", false, false, 19, 0, false, true, "connected to peer {}\n"},
      {"20 reached with mark -1", false, false, 20, -1, false, false, ""},
      {"dial fails", false, false, 0, 20, true, true,
       "error connecting to peer {}: no address answered\n"},
      {"our own identity", true, false, 0, 20, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.settings.desired_connectedness = c.desired;
    w.settings.node_ttl = 1min;
    FakeMeshHost& peer = w.Peer("10.0.0.2");
    for (int i = 0; i < c.others_connected; ++i) {
      w.self.SetConnectedness(w.net.Add("10.0.1." + std::to_string(i + 1)).id(),
                              Connectedness::kConnected);
    }
    if (c.connected) w.self.SetConnectedness(peer.id(), Connectedness::kConnected);
    if (c.unreachable) w.self.FailSendsTo(peer.id(), true);
    // Our own identity is paired with the other peer's address, so the identity is the only thing
    // by which the handler can tell that this find is to be ignored.
    PeerInfo found =
        c.self_find ? PeerInfo{w.self.id(), World::Info(peer).addrs} : World::Info(peer);
    // The log is cleared before Make, so the comparison below covers construction too: with mDNS
    // and DHT off it has to be silent.
    test_support::ClearLogEvents();
    w.Make()->HandlePeerFound(found);

    EXPECT_EQ(!w.self.Dials().empty(), c.want_dial);
    std::vector<std::string> lines;
    if (!c.want_line.empty()) {
      // fmt::runtime is needed because the format comes from the table and is not a compile-time
      // constant. An empty want_line leaves the list empty, which demands that nothing was logged.
      lines.push_back(Prefixed(fmt::format(fmt::runtime(c.want_line), found.id.ToString())));
    }
    EXPECT_EQ(test_support::TakeLogMessages(), lines);
    // Every find but our own is stored, dialled or not, for the node TTL.
    EXPECT_EQ(w.self.GetPeerInfo(found.id).addrs.empty(), c.self_find);
    // One second past the one-minute TTL. The expiry follows this clock only because the World
    // passed it to the host with SetClock.
    w.clock.Advance(61s);
    EXPECT_TRUE(w.self.GetPeerInfo(found.id).addrs.empty());
  }
}

TEST(PeerDiscovery, WithoutDebugNothingIsLoggedAndNoTtlKeepsAddressesForEver) {
  World w;
  w.settings.debug = false;
  w.settings.node_ttl.reset();
  FakeMeshHost& ok = w.Peer("10.0.0.2");
  FakeMeshHost& bad = w.Peer("10.0.0.3");
  w.self.FailSendsTo(bad.id(), true);
  auto d = w.Make();
  test_support::ClearLogEvents();
  d->HandlePeerFound(World::Info(ok));
  d->HandlePeerFound(World::Info(bad));
  // The failed attempt is in the list as well: Dials records attempts, not successes.
  EXPECT_THAT(w.self.Dials(), ElementsAre(ok.id(), bad.id()));
  EXPECT_TRUE(test_support::TakeLogMessages().empty());
  w.clock.Advance(24h * 365);
  // The unreachable peer is the one checked, so this also shows that a failed dial does not drop
  // the stored addresses.
  EXPECT_EQ(w.self.GetPeerInfo(bad.id()).addrs, World::Info(bad).addrs);
}

// With mDNS the notifee hands each find over and waits until the handler took it; the agent's
// stop releases a notifee that is still waiting (mDNS waits for it when it stops).
TEST(PeerDiscovery, MdnsFindsAreHandedOverAndStopReleasesAWaitingNotifee) {
  World w;
  w.settings.mdns = true;
  FakeMeshHost& a = w.Peer("10.0.0.2");
  FakeMeshHost& b = w.Peer("10.0.0.3");
  auto d = w.Make();
  EXPECT_TRUE(w.fatal.empty());

  std::atomic<bool> handed{false};
  std::thread mdns([&] {
    EXPECT_TRUE(w.self.MdnsFinds(World::Info(a)));
    handed = true;
  });
  // This wait can only miss a notifee that returns too early but slowly; it cannot make correct
  // code fail. No handler runs until Start, so the find has nobody to take it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(handed) << "the notifee returned before the handler took its find";
  d->Start();
  ASSERT_TRUE(Eventually([&] { return handed.load(); }));
  mdns.join();
  // The notifee is released when the find is taken, not when the dial is made, so the dial has to
  // be waited for separately.
  EXPECT_TRUE(Eventually([&] { return w.self.Dials() == std::vector<p2p::PeerId>{a.id()}; }));

  // A dial in progress holds the next find in the notifee.
  std::mutex gate;
  std::unique_lock hold(gate);
  // The hook blocks on the gate the test is holding, which keeps the handler inside its dial of b.
  // The dial is recorded before the hook runs, as the wait for a second entry below succeeds with
  // the gate still shut.
  w.self.SetBeforeDial([&](const p2p::PeerId&) { std::lock_guard wait(gate); });
  std::thread first([&] { w.self.MdnsFinds(World::Info(b)); });
  ASSERT_TRUE(Eventually([&] { return w.self.Dials().size() == 2; }));
  FakeMeshHost& c = w.Peer("10.0.0.4");
  std::atomic<bool> second_back{false};
  std::thread second([&] {
    w.self.MdnsFinds(World::Info(c));
    second_back = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_back);
  // The second notifee must return while the gate is still held, so only the stop can have
  // released it. Opening the gate first would free the handler to take c, and the test would prove
  // nothing.
  w.done.Stop();
  second.join();
  hold.unlock();
  first.join();
  // Done explicitly because gate was declared after d and would otherwise be destroyed first,
  // while the dial hook still refers to it.
  d.reset();
  EXPECT_EQ(w.self.Dials().size(), 2u) << "no find is handled after the stop";
}

TEST(PeerDiscovery, StartFailuresAreCriticalAndNothingRunsWithBothOff) {
  {
    World w;
    auto d = w.Make();
    d->Start();
    EXPECT_FALSE(w.self.MdnsFinds(World::Info(w.Peer("10.0.0.2"))));
    EXPECT_FALSE(w.self.DhtMode());
    EXPECT_TRUE(w.fatal.empty());
  }
  World w;
  w.settings.mdns = true;
  w.settings.dht = true;
  w.self.SetStartStatus(Error{"mdns: no socket"}, Error{"p2p: dht already running"});
  auto d = w.Make();
  // Both errors arrive, mDNS first: a failed mDNS start does not keep the DHT from being tried.
  EXPECT_THAT(w.fatal, ElementsAre("mdns: no socket", "p2p: dht already running"));
  EXPECT_TRUE(w.self.Advertised().empty()) << "no advertisement without a DHT";
}

TEST(PeerDiscovery, DhtModeSeedsAndFindLoop) {
  // Mode: server without seeds; client with seeds, even when none of them parses.
  for (const auto& [seeds, client] :
       std::vector<std::pair<std::vector<std::string>, bool>>{{{}, false}, {{"bogus"}, true}}) {
    World w;
    w.settings.dht = true;
    w.settings.dht_seed_list = seeds;
    auto d = w.Make();
    // True stands for client mode. What decides is whether the list has entries, not whether they
    // are usable.
    EXPECT_EQ(w.self.DhtMode(), client);
  }

  World w;
  w.settings.dht = true;
  FakeMeshHost& seed = w.Peer("10.0.0.2");
  FakeMeshHost& provider = w.Peer("10.0.0.3");
  // One usable seed, one text that is no multiaddr, and one valid address without a /p2p/
  // identity. The last two are each reported and skipped.
  w.settings.dht_seed_list = {"/ip4/10.0.0.2/tcp/4001/p2p/" + seed.id().ToString(), "bogus",
                              "/ip4/10.0.0.9/tcp/4001"};
  // Our own record is among the providers, as a search may return it; the exact count of two dials
  // below shows that it is not dialled.
  w.self.SetProviders(kDiscoveryNamespace, {World::Info(provider), World::Info(w.self)});
  test_support::ClearLogEvents();
  auto d = w.Make();
  d->Start();
  const auto lines = test_support::TakeLogMessages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              HasSubstr("[PTPVelmesh/Controller]: Problem creating DHT seed multiaddr: "));
  EXPECT_EQ(lines[1],
            "[PTPVelmesh/Controller]: Problem creating DHT seed multiaddr: no peer identity in "
            "/ip4/10.0.0.9/tcp/4001");
  EXPECT_TRUE(Eventually([&] { return w.self.Advertised().size() == 1; }));
  // The literal pins the namespace itself: the js test derives its CID from the same word, so a
  // changed constant would no longer meet those peers.
  EXPECT_EQ(w.self.Advertised().at(0), "quorvane");

  // Nothing before the first tick, 5 s after start.
  w.clock.AwaitWaiters(2);
  EXPECT_TRUE(w.self.Dials().empty());
  EXPECT_EQ(w.self.FindCalls(), 0);
  w.clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return w.self.Dials().size() == 2 && w.self.FindCalls() == 1; }));
  // Seed and provider are compared in no order, since the test does not fix which is dialled
  // first.
  EXPECT_THAT(w.self.Dials(), ::testing::UnorderedElementsAre(seed.id(), provider.id()));
  EXPECT_EQ(w.self.GetConnectedness(seed.id()), Connectedness::kConnected);

  // The seed is connected now: only the search runs on the next tick. Once it drops, the seed
  // is dialled again.
  w.self.SetProviders(kDiscoveryNamespace, {});
  // Both waiters must be asleep on the manual clock before it moves. An advance made too early
  // would be over before their next deadline is set, and the tick would not come.
  w.clock.AwaitWaiters(2);
  w.clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return w.self.FindCalls() == 2; }));
  w.self.SetConnectedness(seed.id(), Connectedness::kCanConnect);
  w.clock.AwaitWaiters(2);
  w.clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return w.self.Dials().size() == 3; }));
  EXPECT_EQ(w.self.Dials().back(), seed.id());
}

}  // namespace
}  // namespace quorvane::velmesh
