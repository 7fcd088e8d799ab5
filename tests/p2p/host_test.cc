// Hosts of our own on loopback, talking to each other: the upgrade, Identify, Ping, one-shot
// streams with their caps, signatures, the connection manager and Stop.
#include "p2p/host/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvane::p2p {
namespace {

using namespace std::chrono_literals;

auto Soon(std::chrono::milliseconds d = 5s) { return std::chrono::steady_clock::now() + d; }

HostOptions Options() {
  HostOptions o;
  o.identity = *PrivateKey::GenerateSecp256k1();
  o.listen = {"/ip4/127.0.0.1/tcp/0"};
  return o;
}

std::unique_ptr<Host> Make(HostOptions o = Options()) {
  auto h = Host::Start(std::move(o));
  EXPECT_TRUE(h.ok()) << h.message();
  return h.ok() ? std::move(*h) : nullptr;
}

// Waits until `pred` holds, polling the host's state (which lives on its reactor).
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<PeerId, Bytes>> got;
  Host::OneShotHandler Handler() {
    return [this](const PeerId& from, const Bytes& m, const ConnAddrs&) {
      std::lock_guard lk(mu);
      got.emplace_back(from, m);
      cv.notify_all();
    };
  }
  bool Wait(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return got.size() >= n; });
  }
};

TEST(Host, ConnectIdentifyPingAndOneShotBothWays) {
  auto a = Make(), b = Make();
  ASSERT_TRUE(a && b);
  Inbox ina, inb;
  a->HandleOneShot("/t/a/1", ina.Handler());
  b->HandleOneShot("/t/b/1", inb.Handler());
  ASSERT_TRUE(a->Connect(b->id(), b->ListenAddrs(), Soon()).ok());
  EXPECT_EQ(a->GetConnectedness(b->id()), Connectedness::kConnected);
  ASSERT_TRUE(Eventually([&] { return !a->PeerProtocols(b->id()).empty(); }));
  EXPECT_THAT(a->PeerProtocols(b->id()), testing::Contains("/t/b/1"));
  EXPECT_TRUE(a->Ping(b->id(), Soon()).ok());
  EXPECT_TRUE(b->Ping(a->id(), Soon()).ok());

  EXPECT_TRUE(a->SendOneShot(
      b->id(), "/t/b/1", [](auto&, auto&) { return Bytes("to b"); }, Soon()));
  EXPECT_TRUE(b->SendOneShot(
      a->id(), "/t/a/1", [](auto&, auto&) { return Bytes("to a"); }, Soon()));
  ASSERT_TRUE(inb.Wait(1) && ina.Wait(1));
  EXPECT_EQ(inb.got[0], std::make_pair(a->id(), Bytes("to b")));
  EXPECT_EQ(ina.got[0], std::make_pair(b->id(), Bytes("to a")));
  // A protocol the peer does not handle.
  EXPECT_FALSE(a->SendOneShot(
      b->id(), "/t/none/1", [](auto&, auto&) { return Bytes("x"); }, Soon()));
  // A handler registered later reaches the connected peer by an Identify push.
  b->HandleOneShot("/t/late/1", inb.Handler());
  EXPECT_TRUE(Eventually([&] {
    auto p = a->PeerProtocols(b->id());
    return std::find(p.begin(), p.end(), "/t/late/1") != p.end();
  }));
}

TEST(Host, OneShotCapsResetTheStream) {
  auto o = Options();
  o.max_one_shot_bytes = 1000;
  o.workers = 1;
  o.handler_queue = 0;
  auto b = Make(o);
  auto a = Make();
  ASSERT_TRUE(a && b);
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> ran{0};
  b->HandleOneShot("/t/1", [&](const PeerId&, const Bytes&, const ConnAddrs&) {
    ++ran;
    std::lock_guard wait_for_test(gate);
  });
  ASSERT_TRUE(a->Connect(b->id(), b->ListenAddrs(), Soon()).ok());
  // Over the size cap: reset, counted, no handler.
  a->SendOneShot(
      b->id(), "/t/1", [](auto&, auto&) { return Bytes(1001, 'x'); }, Soon());
  EXPECT_TRUE(Eventually([&] { return b->counters().one_shot_oversize == 1; }));
  // The one worker is busy with the first message and the queue holds none: the second is reset.
  EXPECT_TRUE(a->SendOneShot(
      b->id(), "/t/1", [](auto&, auto&) { return Bytes("1"); }, Soon()));
  ASSERT_TRUE(Eventually([&] { return ran == 1; }));
  a->SendOneShot(
      b->id(), "/t/1", [](auto&, auto&) { return Bytes("2"); }, Soon());
  EXPECT_TRUE(Eventually([&] { return b->counters().one_shot_queue_full == 1; }));
  hold.unlock();
  b->Stop();
  EXPECT_EQ(ran, 1);
}

TEST(Host, SignAndVerifyWithThePeersKey) {
  auto a = Make(), b = Make();
  ASSERT_TRUE(a && b);
  auto sig = a->Sign("message");
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(b->Verify(a->id(), "message", *sig));
  EXPECT_FALSE(b->Verify(a->id(), "messagf", *sig));
  EXPECT_FALSE(b->Verify(b->id(), "message", *sig));
}

TEST(Host, ConnectionManagerTrimsToTheLowWaterMarkKeepingProtectedPeers) {
  auto o = Options();
  o.low_water = 2;
  o.high_water = 4;
  // Every spoke connects within the grace, and the periodic check comes after all of them are
  // past it: then one check trims to the low mark. (Connections that trickle past the grace
  // one by one are trimmed only while above the high mark.)
  o.grace = 1500ms;
  o.trim_interval = 3000ms;
  auto hub = Make(o);
  ASSERT_TRUE(hub);
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Host>> spokes;
  for (int i = 0; i < 7; ++i) {
    spokes.push_back(Make());
    ASSERT_TRUE(spokes.back()->Connect(hub->id(), hub->ListenAddrs(), Soon()).ok());
    if (i == 1) {
      // Protected twice, unprotected once: still protected.
      hub->Protect(spokes[0]->id(), "feed");
      hub->Protect(spokes[0]->id(), "feed");
      EXPECT_TRUE(hub->Unprotect(spokes[0]->id(), "feed"));
      hub->Protect(spokes[1]->id(), "other");
    }
  }
  // Within the grace nothing is closed.
  if (std::chrono::steady_clock::now() - started < o.grace) {
    EXPECT_EQ(hub->ConnectionCount(), 7u);
  }
  ASSERT_TRUE(Eventually([&] { return hub->ConnectionCount() == 2; }))
      << hub->ConnectionCount() << " open, " << hub->counters().connections_trimmed << " trimmed";
  EXPECT_EQ(hub->GetConnectedness(spokes[0]->id()), Connectedness::kConnected);
  EXPECT_EQ(hub->GetConnectedness(spokes[1]->id()), Connectedness::kConnected);
  EXPECT_EQ(hub->GetConnectedness(spokes[2]->id()), Connectedness::kCanConnect);
  EXPECT_EQ(hub->counters().connections_trimmed, 5u);
}

TEST(Host, StopIsIdempotentAndEndsConnections) {
  auto a = Make(), b = Make();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Connect(b->id(), b->ListenAddrs(), Soon()).ok());
  b->Stop();
  b->Stop();
  EXPECT_TRUE(Eventually([&] { return a->ConnectionCount() == 0; }));
  EXPECT_EQ(a->GetConnectedness(b->id()), Connectedness::kCanConnect);
  EXPECT_FALSE(a->Connect(b->id(), b->ListenAddrs(), Soon(1s)).ok());
  EXPECT_EQ(a->GetConnectedness(b->id()), Connectedness::kCannotConnect);
  // The failed dial is not repeated inside its back-off, at once and without a socket.
  const auto t0 = std::chrono::steady_clock::now();
  auto again = a->Connect(b->id(), b->ListenAddrs(), Soon(5s));
  EXPECT_FALSE(again.ok());
  EXPECT_NE(again.message().find("back-off"), std::string::npos) << again.message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(b->SendOneShot(
      a->id(), "/x", [](auto&, auto&) { return Bytes(); }, Soon()));
}

// The store a caller fills: addresses live for the TTL given (on the host's clock), a dial tries
// only what is stored and unexpired, the peer information lists every unexpired address, and
// the back-off of a failed dial runs on the same clock.
TEST(Host, StoredAddressesExpireAndAreAllADialTries) {
  ManualClock clock;
  auto o = Options();
  o.clock = &clock;
  auto a = Make(o), b = Make();
  ASSERT_TRUE(a && b);
  const Multiaddr b_at = b->ListenAddrs().at(0);
  const Multiaddr other = *Multiaddr::Parse("/ip4/127.0.0.1/tcp/9");

  // Nothing stored: refused at once, and that is no failed dial (no back-off follows).
  auto none = a->Dial(b->id(), Soon());
  EXPECT_FALSE(none.ok());
  EXPECT_NE(none.message().find("no address"), std::string::npos) << none.message();

  ASSERT_TRUE(a->AddAddrs(b->id(), {b_at}, 30s));
  ASSERT_TRUE(a->AddAddrs(b->id(), {other}, 10s));
  EXPECT_THAT(a->GetPeerInfo(b->id()).addrs, testing::UnorderedElementsAre(b_at, other));
  clock.Advance(20s);
  EXPECT_THAT(a->GetPeerInfo(b->id()).addrs, testing::ElementsAre(b_at));
  clock.Advance(10s);
  EXPECT_TRUE(a->GetPeerInfo(b->id()).addrs.empty());
  EXPECT_FALSE(a->Dial(b->id(), Soon()).ok());
  EXPECT_NE(a->GetConnectedness(b->id()), Connectedness::kConnected);

  // Stored again (with a trailing /p2p/ of its own): the dial finds it.
  ASSERT_TRUE(a->AddAddrs(
      b->id(), {*Multiaddr::Parse(b_at.ToString() + "/p2p/" + b->id().ToString())}, 1min));
  ASSERT_TRUE(a->Dial(b->id(), Soon()).ok());
  EXPECT_EQ(a->GetConnectedness(b->id()), Connectedness::kConnected);
  EXPECT_TRUE(a->Dial(b->id(), Soon()).ok()) << "connected: nothing to do";
  EXPECT_FALSE(a->AddAddrs(a->id(), {b_at}, 1min)) << "we are no peer of ours";

  // A peer whose only address does not answer: the failure starts a back-off on our clock.
  const PeerId c = PrivateKey::GenerateSecp256k1()->ToPeerId();
  ASSERT_TRUE(a->AddAddrs(c, {other}, std::nullopt));
  auto failed = a->Dial(c, Soon());
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(a->GetConnectedness(c), Connectedness::kCannotConnect);
  auto held = a->Dial(c, Soon());
  EXPECT_NE(held.message().find("back-off"), std::string::npos) << held.message();
  clock.Advance(61s);
  auto retried = a->Dial(c, Soon());
  EXPECT_FALSE(retried.ok());
  EXPECT_EQ(retried.message().find("back-off"), std::string::npos) << retried.message();
  EXPECT_THAT(a->GetPeerInfo(c).addrs, testing::ElementsAre(other)) << "no TTL: kept for ever";
}

}  // namespace
}  // namespace quorvane::p2p
