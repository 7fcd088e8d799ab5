// The DHT against three js-libp2p DHT servers on 127.0.0.1: each side finds the other's provider
// record under the rendezvous key, with our node in server and in client mode; and hostile
// requests sent by a js node over a real stream: value requests, oversize messages and a provider
// record for a third peer.
#include <gtest/gtest.h>

#include <set>

#include "p2p/host/host.h"
#include "p2p/js_peer.h"

namespace quorvane::p2p {
namespace {

using test_support::JsPeer;
using namespace std::chrono_literals;

// CIDv1 raw of SHA-256("quorvane"): js takes its multihash as the key.
constexpr char kCid[] = "bafkreidpoisxadqtwbbqanll44vnugdstiata5jqbyc7fdkfnyfbgdwiiq";

std::unique_ptr<Host> StartHost() {
  HostOptions o;
  o.identity = *PrivateKey::GenerateSecp256k1();
  o.listen = {"/ip4/127.0.0.1/tcp/0"};
  auto h = Host::Start(o);
  return h ? std::move(*h) : nullptr;
}

std::string Addr(const Host& h) {
  return h.ListenAddrs().at(0).ToString() + "/p2p/" + h.id().ToString();
}

template <typename F>
bool WaitUntil(F cond, std::chrono::milliseconds timeout = 15s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class KadJs : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (auto why = test_support::JsPeersMissing(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_P(KadJs, EachSideFindsTheOthersProviderRecord) {
  const bool client_mode = GetParam();
  auto host = StartHost();
  ASSERT_TRUE(host);
  kad::DhtOptions o;
  o.client_mode = client_mode;
  ASSERT_TRUE(host->StartDht(o).ok());

  const std::string opts = nlohmann::json{{"dht", true}, {"clientMode", false}}.dump();
  std::vector<std::unique_ptr<JsPeer>> js;
  for (int i = 0; i < 3; ++i) {
    js.push_back(std::make_unique<JsPeer>(opts, "", "discovery_peer.mjs"));
    ASSERT_TRUE(js.back()->ready());
  }
  // A ring of js nodes, each also connected to us.
  for (int i = 0; i < 3; ++i) {
    auto r = js[i]->Call({{"cmd", "dial"}, {"addr", js[(i + 1) % 3]->addrs().at(0)}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    r = js[i]->Call({{"cmd", "dial"}, {"addr", Addr(*host)}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  }
  // Identify fills the routing tables.
  ASSERT_TRUE(WaitUntil([&] { return host->ConnectedPeers().size() >= 3; }));
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& j : js) {
      auto r = j->Call({{"cmd", "routingTable"}});
      if (!r["ok"].get<bool>() || r["size"].get<int>() < (client_mode ? 2 : 3)) return false;
    }
    return true;
  }));

  // Ours found by js.
  ASSERT_TRUE(host->Advertise("quorvane").ok());
  auto found = js[2]->Call({{"cmd", "findProviders"}, {"cid", kCid}}, 30s);
  ASSERT_TRUE(found["ok"].get<bool>()) << found.dump();
  EXPECT_TRUE(found["providers"].contains(host->id().ToString())) << found.dump();

  // Theirs found by us, with an address that reaches it.
  auto provided = js[0]->Call({{"cmd", "provide"}, {"cid", kCid}}, 30s);
  ASSERT_TRUE(provided["ok"].get<bool>()) << provided.dump();
  auto peers = host->FindPeers("quorvane");
  ASSERT_TRUE(peers.ok()) << peers.message();
  const PeerId js0 = *PeerId::Parse(js[0]->peer_id());
  bool have = false;
  for (const auto& p : *peers) {
    EXPECT_NE(p.id, host->id()) << "we never find ourselves";
    if (p.id == js0) have = !p.addrs.empty();
  }
  EXPECT_TRUE(have) << "js's provider record was not found";
  host->Stop();
}

INSTANTIATE_TEST_SUITE_P(Modes, KadJs, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Client" : "Server"; });

// Raw streams from a js node: each hostile request is answered with a reset and leaves no trace.
TEST(KadJsFaults, HostileRequestsAreResetOrIgnored) {
  if (auto why = test_support::JsPeersMissing(); !why.empty()) GTEST_SKIP() << why;
  auto host = StartHost();
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->StartDht({}).ok());
  JsPeer js;
  ASSERT_TRUE(js.ready());
  auto r = js.Call({{"cmd", "dial"}, {"addr", Addr(*host)}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();

  auto hex = [](const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
      out += d[c >> 4];
      out += d[c & 15];
    }
    return out;
  };
  auto send = [&](const Bytes& frame) {
    return js.Call({{"cmd", "send"},
                    {"peer", host->id().ToString()},
                    {"protocol", kad::kProtocolId},
                    {"hexData", hex(frame)}});
  };
  const auto resets_before = host->counters().kad_resets;

  kad::Message put;
  put.type = kad::MessageType::kPutValue;
  put.key = "/pk/whatever";
  put.record = "value";
  EXPECT_FALSE(send(kad::FrameMessage(put))["ok"].get<bool>()) << "PUT_VALUE must be reset";

  Bytes big;
  AppendUvarint(big, 100 * 1024);
  big += Bytes(100 * 1024, '\x08');
  EXPECT_FALSE(send(big)["ok"].get<bool>()) << "a 100 KiB message must be reset";

  // ADD_PROVIDER naming a third peer: no answer, nothing stored.
  const PeerId third = PrivateKey::GenerateSecp256k1()->ToPeerId();
  kad::Message add;
  add.type = kad::MessageType::kAddProvider;
  add.key = kad::RendezvousKey("quorvane");
  add.providers.push_back(
      kad::Handler::ToKadPeer(third, {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/9")}));
  EXPECT_TRUE(send(kad::FrameMessage(add))["ok"].get<bool>());
  ASSERT_TRUE(WaitUntil([&] { return host->dht_counters().handler.providers_ignored == 1; }));
  auto peers = host->FindPeers("quorvane");
  ASSERT_TRUE(peers.ok());
  EXPECT_TRUE(peers->empty());

  // A good request still gets its answer on the same kind of stream.
  kad::Message ping;
  ping.type = kad::MessageType::kPing;
  auto pong = send(kad::FrameMessage(ping));
  EXPECT_TRUE(pong["ok"].get<bool>()) << pong.dump();
  EXPECT_GT(pong["replyBytes"].get<int>(), 0);
  EXPECT_EQ(host->counters().kad_resets, resets_before + 2);
  host->Stop();
}

}  // namespace
}  // namespace quorvane::p2p
