// Pubsub against js-libp2p gossipsub nodes on 127.0.0.1: messages both ways signed by their
// authors, js grafting us into its mesh over "/meshsub/1.1.0", and a line js1 -> us -> js2 where
// a message with a bad signature, another peer's key or one our validator rejects never reaches
// js2 while good ones do.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "hex.h"
#include "js_peer.h"
#include "p2p/host/host.h"
#include "p2p/pubsub/sign.h"

namespace quorvane::p2p {
namespace {

using test_support::JsPeer;
using namespace std::chrono_literals;
using p2p::testing::Hex;
using p2p::testing::Unhex;

constexpr char kTopic[] = "announcement";

auto Soon(std::chrono::milliseconds d = 10s) { return std::chrono::steady_clock::now() + d; }

PeerId Id(const JsPeer& js) { return *PeerId::Parse(js.peer_id()); }
std::vector<Multiaddr> Addrs(const JsPeer& js) {
  std::vector<Multiaddr> v;
  for (const auto& a : js.addrs()) v.push_back(*Multiaddr::Parse(a));
  return v;
}

template <typename F>
bool Eventually(F f, std::chrono::milliseconds timeout = 15s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

class PubsubJs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test_support::JsPeersMissing(); !why.empty()) GTEST_SKIP() << why;
    HostOptions o;
    o.identity = *PrivateKey::GenerateSecp256k1();
    o.listen = {"/ip4/127.0.0.1/tcp/0"};
    auto h = Host::Start(o);
    ASSERT_TRUE(h.ok()) << h.message();
    host_ = std::move(*h);
    ASSERT_TRUE(host_
                    ->Subscribe(
                        kTopic, [](const pubsub::Received& r) { return r.data != "reject"; },
                        [this](const pubsub::Received& r) {
                          std::lock_guard lk(mu_);
                          got_.push_back(r);
                          cv_.notify_all();
                        })
                    .ok());
  }

  bool JsFollows(JsPeer& js, const PeerId& who) {
    return Eventually([&] {
      auto r = js.Call({{"cmd", "topicPeers"}, {"topic", kTopic}});
      for (const auto& p : r["peers"]) {
        if (p == who.ToString()) return true;
      }
      return false;
    });
  }

  // Waits for js's message with `data`; every message before it is appended to `before`.
  std::optional<JsPeer::Json> WaitJs(JsPeer& js, const std::string& data,
                                     std::vector<std::string>* before = nullptr) {
    for (;;) {
      auto e = js.WaitEvent("pubsub-message", 15s);
      if (!e) return std::nullopt;
      const std::string got = Unhex((*e)["data"].get<std::string>());
      if (got == data) return e;
      if (before) before->push_back(got);
    }
  }

  std::unique_ptr<Host> host_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<pubsub::Received> got_;
};

TEST_F(PubsubJs, MessagesCrossBothWaysSignedByTheirAuthorsAndJsGraftsUs) {
  JsPeer js("secp256k1", "pubsub");
  ASSERT_TRUE(js.ready());
  ASSERT_TRUE(js.Call({{"cmd", "subscribe"}, {"topic", kTopic}})["ok"]);
  ASSERT_TRUE(host_->Connect(Id(js), Addrs(js), Soon()).ok());
  ASSERT_TRUE(JsFollows(js, host_->id()));
  // js's Identify landed in the peer store.
  const auto peers = host_->Peers();
  EXPECT_NE(std::find(peers.begin(), peers.end(), Id(js)), peers.end());
  EXPECT_EQ(host_->Addrs(Id(js)), Addrs(js).at(0).WithoutPeerId());
  const auto protos = host_->PeerProtocols(Id(js));
  EXPECT_NE(std::find(protos.begin(), protos.end(), "/meshsub/1.1.0"), protos.end());

  // Our message goes to the peers we know follow the topic: retry until js's subscription
  // reached us.
  std::optional<JsPeer::Json> e;
  for (int i = 0; i < 10 && !e; ++i) {
    ASSERT_TRUE(host_->Publish(kTopic, "from quorvane").ok());
    e = js.WaitEvent("pubsub-message", 1s);
  }
  ASSERT_TRUE(e);
  EXPECT_EQ(Unhex((*e)["data"].get<std::string>()), "from quorvane");
  EXPECT_EQ((*e)["from"], host_->id().ToString());

  // js sends once it knows we follow the topic; retry until our subscription reached it.
  std::optional<pubsub::Received> r;
  for (int i = 0; i < 10 && !r; ++i) {
    js.Call({{"cmd", "publish"}, {"topic", kTopic}, {"hexData", Hex("from js")}});
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 1s, [&] {
      for (const auto& x : got_) {
        if (x.data == "from js") r = x;
      }
      return r.has_value();
    });
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->author, Id(js));
  EXPECT_EQ(r->received_from, Id(js));

  // js's heartbeat grafts us into its mesh, over the gossipsub id we speak.
  EXPECT_TRUE(Eventually([&] {
    auto m = js.Call({{"cmd", "meshPeers"}, {"topic", kTopic}});
    for (const auto& p : m["peers"]) {
      if (p == host_->id().ToString()) return true;
    }
    return false;
  }));
  EXPECT_EQ(js.Call({{"cmd", "pubsubProtocol"}, {"peer", host_->id().ToString()}})["protocol"],
            "/meshsub/1.1.0");
}

// js sends a frame over our 1 MiB cap on its long-lived gossip stream: the frame is skipped
// and counted, the stream stays, and js's next messages still reach us on it.
TEST_F(PubsubJs, AFrameOverTheCapIsSkippedAndGossipFromThatPeerGoesOn) {
  JsPeer js("secp256k1", "pubsub");
  ASSERT_TRUE(js.ready());
  ASSERT_TRUE(js.Call({{"cmd", "subscribe"}, {"topic", kTopic}})["ok"]);
  ASSERT_TRUE(host_->Connect(Id(js), Addrs(js), Soon()).ok());
  ASSERT_TRUE(JsFollows(js, host_->id()));
  auto received = [&](const std::string& data, std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, wait, [&] {
      return std::any_of(got_.begin(), got_.end(),
                         [&](const pubsub::Received& r) { return r.data == data; });
    });
  };
  // js sends once our subscription reached it.
  bool before = false;
  for (int i = 0; i < 10 && !before; ++i) {
    js.Call({{"cmd", "publish"}, {"topic", kTopic}, {"hexData", Hex("before")}});
    before = received("before", 1s);
  }
  ASSERT_TRUE(before);

  auto big = js.Call({{"cmd", "publish"}, {"topic", kTopic}, {"size", 1536 * 1024}}, 30s);
  ASSERT_TRUE(big["ok"]) << big.dump();
  EXPECT_TRUE(Eventually([&] { return host_->counters().pubsub_frames_skipped == 1; }))
      << "the frame over the cap was not counted";
  js.Call({{"cmd", "publish"}, {"topic", kTopic}, {"hexData", Hex("after")}});
  EXPECT_TRUE(received("after", 10s)) << "gossip from js stopped after the big frame";
  EXPECT_EQ(host_->GetConnectedness(Id(js)), Connectedness::kConnected);
}

TEST_F(PubsubJs, BadMessagesNeverCrossUsFromOneJsNodeToAnother) {
  JsPeer js1("secp256k1", "pubsub"), js2("secp256k1", "pubsub");
  ASSERT_TRUE(js1.ready() && js2.ready());
  for (JsPeer* js : {&js1, &js2}) {
    ASSERT_TRUE(js->Call({{"cmd", "subscribe"}, {"topic", kTopic}})["ok"]);
    ASSERT_TRUE(host_->Connect(Id(*js), Addrs(*js), Soon()).ok());
  }
  ASSERT_TRUE(JsFollows(js1, host_->id()) && JsFollows(js2, host_->id()));
  // Warm up until a message crosses us: our heartbeat has to graft js2 into our mesh first.
  bool crossed = false;
  for (int i = 0; i < 15 && !crossed; ++i) {
    js1.Call({{"cmd", "publish"}, {"topic", kTopic}, {"hexData", Hex("warm-up")}});
    crossed = js2.WaitEvent("pubsub-message", 1s).has_value();
  }
  ASSERT_TRUE(crossed);

  // Crafted frames js1 writes on a floodsub stream to us, authored by keys of our own making.
  const PrivateKey author = *PrivateKey::GenerateSecp256k1();
  const PrivateKey other = *PrivateKey::GenerateSecp256k1();
  auto bad_sig = *pubsub::MakeSigned(author, kTopic, "bad signature", 1);
  bad_sig.data = "bad signature!";
  auto foreign = *pubsub::MakeSigned(author, kTopic, "other key", 2);
  foreign.key = other.Public().ToProto();
  foreign.signature = *other.Sign(pubsub::SignedBytes(foreign));
  const auto ok = *pubsub::MakeSigned(author, kTopic, "crafted ok", 3);
  pubsub::Rpc rpc;
  rpc.publish = {bad_sig, foreign, ok};
  const auto before = host_->pubsub_counters();
  ASSERT_TRUE(js1.Call({{"cmd", "rawStream"},
                        {"peer", host_->id().ToString()},
                        {"protocol", pubsub::kFloodsubId},
                        {"hexData", Hex(pubsub::FrameRpc(rpc))}})["ok"]);
  js1.Call({{"cmd", "publish"}, {"topic", kTopic}, {"hexData", Hex("reject")}});
  js1.Call({{"cmd", "publish"}, {"topic", kTopic}, {"hexData", Hex("after")}});

  std::vector<std::string> seen;
  auto crafted = WaitJs(js2, "crafted ok", &seen);
  ASSERT_TRUE(crafted);
  EXPECT_EQ((*crafted)["from"], author.ToPeerId().ToString());
  ASSERT_TRUE(WaitJs(js2, "after", &seen));
  std::erase(seen, "warm-up");
  EXPECT_TRUE(seen.empty()) << seen.front();
  const auto after = host_->pubsub_counters();
  EXPECT_EQ(after.messages_invalid - before.messages_invalid, 2u);
  EXPECT_EQ(after.messages_rejected - before.messages_rejected, 1u);
  std::lock_guard lk(mu_);
  for (const auto& r : got_) EXPECT_NE(r.data, "reject");
}

// Ten of our nodes in a ring with chords and three js nodes hanging off it: once the meshes
// formed, every node's message arrives at every other node exactly once.
TEST(PubsubMixed, TenOfOursAndThreeJsDeliverEachMessageOncePerNode) {
  if (auto why = test_support::JsPeersMissing(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kOurs = 10, kJs = 3;
  std::mutex mu;
  std::vector<std::map<std::string, int>> counts(kOurs);
  std::vector<std::unique_ptr<Host>> hosts;
  for (int i = 0; i < kOurs; ++i) {
    HostOptions o;
    o.identity = *PrivateKey::GenerateSecp256k1();
    o.listen = {"/ip4/127.0.0.1/tcp/0"};
    auto h = Host::Start(o);
    ASSERT_TRUE(h.ok()) << h.message();
    ASSERT_TRUE((*h)->Subscribe(kTopic, nullptr,
                                [&mu, &counts, i](const pubsub::Received& r) {
                                  std::lock_guard lk(mu);
                                  ++counts[i][r.data];
                                })
                    .ok());
    hosts.push_back(std::move(*h));
  }
  for (int i = 0; i < kOurs; ++i) {
    for (int j : {(i + 1) % kOurs, (i + 3) % kOurs}) {
      ASSERT_TRUE(hosts[i]->Connect(hosts[j]->id(), hosts[j]->ListenAddrs(), Soon()).ok());
    }
  }
  std::vector<std::unique_ptr<JsPeer>> js;
  for (int k = 0; k < kJs; ++k) {
    js.push_back(std::make_unique<JsPeer>("secp256k1", "pubsub"));
    ASSERT_TRUE(js.back()->ready());
    ASSERT_TRUE(js.back()->Call({{"cmd", "subscribe"}, {"topic", kTopic}})["ok"]);
    Host& h = *hosts[k * 3];
    ASSERT_TRUE(h.Connect(Id(*js.back()), Addrs(*js.back()), Soon()).ok());
  }
  auto everyone_has = [&](const std::string& data) {
    std::lock_guard lk(mu);
    for (const auto& c : counts) {
      if (!c.count(data)) return false;
    }
    return true;
  };
  // Warm-up: js0 publishes until its message reaches all of ours and the other js nodes.
  bool ready = false;
  for (int i = 0; i < 20 && !ready; ++i) {
    const std::string w = "warm-up " + std::to_string(i);
    js[0]->Call({{"cmd", "publish"}, {"topic", kTopic}, {"hexData", Hex(w)}});
    ready = Eventually([&] { return everyone_has(w); }, 1s);
  }
  ASSERT_TRUE(ready);
  Eventually([] { return false; }, 2s);  // let the js meshes settle on us too

  std::map<int, std::map<std::string, int>> js_counts;
  for (int i = 0; i < kOurs; ++i) {
    ASSERT_TRUE(hosts[i]->Publish(kTopic, "ours " + std::to_string(i)).ok());
  }
  for (int k = 0; k < kJs; ++k) {
    js[k]->Call(
        {{"cmd", "publish"}, {"topic", kTopic}, {"hexData", Hex("js " + std::to_string(k))}});
  }
  std::vector<std::string> all;
  for (int i = 0; i < kOurs; ++i) all.push_back("ours " + std::to_string(i));
  for (int k = 0; k < kJs; ++k) all.push_back("js " + std::to_string(k));
  EXPECT_TRUE(Eventually([&] {
    for (const auto& d : all) {
      if (!everyone_has(d)) return false;
    }
    return true;
  }));
  // js nodes: every message but their own, read until the last one arrived.
  for (int k = 0; k < kJs; ++k) {
    std::size_t want = all.size() - 1;
    while (want > 0) {
      auto e = js[k]->WaitEvent("pubsub-message", 15s);
      if (!e) break;
      const std::string d = Unhex((*e)["data"].get<std::string>());
      if (d.rfind("warm-up", 0) == 0) continue;
      if (++js_counts[k][d] == 1) --want;
    }
    EXPECT_EQ(want, 0u) << "js " << k;
  }
  Eventually([] { return false; }, 1s);  // late duplicates would show up here
  std::lock_guard lk(mu);
  for (int i = 0; i < kOurs; ++i) {
    for (const auto& d : all) EXPECT_EQ(counts[i][d], 1) << "node " << i << " " << d;
  }
  for (int k = 0; k < kJs; ++k) {
    for (const auto& [d, n] : js_counts[k]) EXPECT_EQ(n, 1) << "js " << k << " " << d;
  }
}

}  // namespace
}  // namespace quorvane::p2p
