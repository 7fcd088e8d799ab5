// Pubsub against js-libp2p gossipsub nodes on 127.0.0.1: messages both ways signed by their
// authors, js grafting us into its mesh over "/meshsub/1.1.0", and a line js1 -> us -> js2 where
// a message with a bad signature, another peer's key or one our validator rejects never reaches
// js2 while good ones do.
#include <gtest/gtest.h>

#include <condition_variable>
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

  ASSERT_TRUE(host_->Publish(kTopic, "from quorvane").ok());
  auto e = WaitJs(js, "from quorvane");
  ASSERT_TRUE(e);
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

}  // namespace
}  // namespace quorvane::p2p
