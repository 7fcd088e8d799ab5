// The peer store's bounds (peers, addresses, protocols), who gets evicted, address expiry, the
// order of dial addresses and the dial back-off.
#include "p2p/host/peer_store.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::p2p {
namespace {

using namespace std::chrono_literals;
using Clock = PeerStore::Clock;

PeerId MadeUpId(int i) {
  // An identity multihash over a made-up key proto: unique per i, never dialled.
  std::string key = "\x08\x02\x12\x21";
  key += std::string(33, '\0');
  key[5] = static_cast<char>(i & 0xff);
  key[6] = static_cast<char>((i >> 8) & 0xff);
  key[7] = static_cast<char>((i >> 16) & 0xff);
  return PeerId::FromPublicKeyProto(key);
}

Multiaddr Addr(const std::string& text) { return *Multiaddr::Parse(text); }

TEST(PeerStore, SprayOfMadeUpIdsKeepsTheBoundAndEveryConnectedOrProtectedPeer) {
  PeerStore store;
  auto t = Clock::now();
  // Connected and protected peers first, so they are the least recently seen of all.
  for (int i = 0; i < 10; ++i) store.SetConnected(MadeUpId(i), true, t);
  for (int i = 10; i < 15; ++i) {
    store.AddAddrs(MadeUpId(i), {Addr("/ip4/10.0.0.1/tcp/1")}, PeerStore::kForever, t);
    store.SetProtected(MadeUpId(i), true);
  }
  for (int i = 100; i < 5100; ++i) {
    t += 1ms;
    store.AddAddrs(MadeUpId(i), {Addr("/ip4/10.1.2.3/tcp/4001")}, 10min, t);
  }
  EXPECT_EQ(store.size(), 1000u);
  for (int i = 0; i < 15; ++i) EXPECT_TRUE(store.Get(MadeUpId(i))) << i;
  // The newest spray entries survive, the oldest went.
  EXPECT_TRUE(store.Get(MadeUpId(5099)));
  EXPECT_FALSE(store.Get(MadeUpId(100)));
  EXPECT_EQ(store.counters().evicted, 4015u);
}

TEST(PeerStore, FullOfPeersItMustKeepDropsTheNewcomer) {
  PeerStoreLimits l;
  l.max_peers = 3;
  PeerStore store(l);
  const auto t = Clock::now();
  for (int i = 0; i < 3; ++i) store.SetConnected(MadeUpId(i), true, t);
  EXPECT_FALSE(store.AddAddrs(MadeUpId(9), {Addr("/ip4/10.0.0.9/tcp/1")}, 1min, t));
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.counters().dropped_newcomers, 1u);
  // Once one disconnects it may be evicted.
  store.SetConnected(MadeUpId(1), false, t);
  EXPECT_TRUE(store.AddAddrs(MadeUpId(9), {Addr("/ip4/10.0.0.9/tcp/1")}, 1min, t + 1s));
  EXPECT_FALSE(store.Get(MadeUpId(1)));
}

TEST(PeerStore, AddressesAreBoundedExpireAndDialNonLoopbackFirst) {
  PeerStore store;
  const PeerId p = MadeUpId(1);
  const auto t = Clock::now();
  std::vector<Multiaddr> many;
  for (int i = 0; i < 20; ++i) many.push_back(Addr("/ip4/10.0.0." + std::to_string(i) + "/tcp/1"));
  store.AddAddrs(p, many, 1min, t);
  auto kept = store.Get(p)->addrs;
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.front().addr, many[4]);  // the newest 16
  // An address naming another peer is not this peer's.
  store.AddAddrs(p, {Addr("/ip4/10.9.9.9/tcp/1/p2p/" + MadeUpId(2).ToString())}, 1min, t);
  EXPECT_EQ(store.Get(p)->addrs.size(), 16u);

  const PeerId q = MadeUpId(3);
  store.AddAddrs(q, {Addr("/ip4/127.0.0.1/tcp/5"), Addr("/ip4/192.168.1.5/tcp/5")}, 1min, t);
  store.AddAddrs(q, {Addr("/ip4/192.168.1.6/tcp/5/p2p/" + q.ToString())}, PeerStore::kForever, t);
  EXPECT_EQ(store.DialAddrs(q, t).front(), Addr("/ip4/192.168.1.6/tcp/5"));
  EXPECT_EQ(store.DialAddrs(q, t).back(), Addr("/ip4/127.0.0.1/tcp/5"));
  EXPECT_EQ(store.DialAddrs(q, t, /*local=*/true).front(), Addr("/ip4/127.0.0.1/tcp/5"));
  // Expired addresses are not dialled, and the sweep forgets them; "forever" stays.
  EXPECT_EQ(store.DialAddrs(q, t + 2min).size(), 1u);
  store.Sweep(t + 2min);
  EXPECT_EQ(store.Get(q)->addrs.size(), 1u);
  EXPECT_EQ(store.FirstAddr(q, t + 2min), Addr("/ip4/192.168.1.6/tcp/5"));
}

TEST(PeerStore, IdentifyReplacesProtocolsWithinTheCapAndKeepsDiscoveredAddresses) {
  PeerStore store;
  const PeerId p = MadeUpId(1);
  const auto t = Clock::now();
  store.AddAddrs(p, {Addr("/ip4/10.0.0.1/tcp/1")}, 1min, t);  // found by discovery
  std::vector<std::string> protos;
  for (int i = 0; i < 300; ++i) protos.push_back("/p/" + std::to_string(i));
  store.SetIdentify(p, std::vector<Multiaddr>{Addr("/ip4/10.0.0.2/tcp/2")}, protos, "js", t);
  auto got = store.Get(p);
  EXPECT_EQ(got->protocols.size(), 200u);
  EXPECT_EQ(got->agent, "js");
  EXPECT_EQ(got->addrs.size(), 2u);
  // A push without addresses leaves them; a new list replaces the old permanent one.
  store.SetIdentify(p, std::nullopt, std::vector<std::string>{"/a"}, std::nullopt, t);
  EXPECT_EQ(store.Get(p)->addrs.size(), 2u);
  store.SetIdentify(p, std::vector<Multiaddr>{Addr("/ip4/10.0.0.3/tcp/3")}, std::nullopt,
                    std::nullopt, t);
  EXPECT_EQ(store.DialAddrs(p, t),
            (std::vector<Multiaddr>{Addr("/ip4/10.0.0.3/tcp/3"), Addr("/ip4/10.0.0.1/tcp/1")}));
}

TEST(PeerStore, DialBackoffDoublesToTenMinutesAndAConnectionClearsIt) {
  PeerStore store;
  const PeerId p = MadeUpId(1);
  auto t = Clock::now();
  EXPECT_FALSE(store.InBackoff(p, t));
  const std::chrono::minutes expected[] = {1min, 2min, 4min, 8min, 10min, 10min};
  for (auto d : expected) {
    store.DialFailed(p, t);
    EXPECT_EQ(store.State(p), Connectedness::kCannotConnect);
    EXPECT_TRUE(store.InBackoff(p, t + d - 1s)) << d.count();
    EXPECT_FALSE(store.InBackoff(p, t + d)) << d.count();
    t += d;
  }
  store.SetConnected(p, true, t);
  store.SetConnected(p, false, t);
  EXPECT_EQ(store.State(p), Connectedness::kCanConnect);
  store.DialFailed(p, t);
  EXPECT_FALSE(store.InBackoff(p, t + 1min));
}

}  // namespace
}  // namespace quorvane::p2p
