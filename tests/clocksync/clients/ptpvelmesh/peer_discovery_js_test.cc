// Discovery on a real host against js-libp2p nodes, in a network namespace of its own (mDNS
// multicast reaches nothing else): a js mDNS node is found and dialled by the handler; with the
// DHT, our client-mode node connects its js seed and finds and connects a js provider.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "clocksync/clients/ptpvelmesh/peer_discovery.h"
#include "p2p/host/host.h"
#include "p2p/js_peer.h"
#include "support/log_events.h"

namespace quorvane::velmesh {
namespace {

using namespace std::chrono_literals;
using test_support::JsPeer;

// CIDv1 raw of SHA-256("quorvane"): js takes its multihash as the rendezvous key.
constexpr char kCid[] = "bafkreidpoisxadqtwbbqanll44vnugdstiata5jqbyc7fdkfnyfbgdwiiq";

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class PeerDiscoveryJs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test_support::JsPeersMissing(); !why.empty()) GTEST_SKIP() << why;
    p2p::HostOptions o;
    o.identity = *p2p::PrivateKey::GenerateSecp256k1();
    o.listen = {"/ip4/127.0.0.1/tcp/0"};
    auto h = p2p::Host::Start(o);
    ASSERT_TRUE(h.ok()) << h.message();
    host_ = std::move(*h);
    mesh_host_ = NewP2PMeshHost(*host_);
    settings_.debug = true;
    settings_.node_ttl = 10min;
  }
  void TearDown() override {
    done_.Stop();
    discovery_.reset();
    if (host_) host_->Stop();
  }
  void StartDiscovery() {
    test_support::ClearLogEvents();
    discovery_ = std::make_unique<PeerDiscovery>(
        *mesh_host_, settings_, SystemClock(), done_, logger_,
        [](const std::string& text) { ADD_FAILURE() << "critical: " << text; });
    discovery_->Start();
  }
  // The handler's line for its own successful dial of `peer` (a dial by the other side first
  // would leave none).
  bool WeDialled(const std::string& peer, std::chrono::milliseconds timeout) {
    const std::string want = "[PTPVelmesh/NodeDiscovery]: connected to peer " + peer + "\n";
    return Eventually(
        [&] {
          for (const auto& m : test_support::TakeLogMessages()) {
            if (m == want) return true;
          }
          return false;
        },
        timeout);
  }

  std::unique_ptr<p2p::Host> host_;
  std::unique_ptr<MeshHost> mesh_host_;
  Settings settings_;
  StopSignal done_;
  logging::Logger logger_ = logging::NewLogger("PTPVelmesh/Controller");
  std::unique_ptr<PeerDiscovery> discovery_;
};

TEST_F(PeerDiscoveryJs, AJsMdnsNodeIsFoundAndDialled) {
  settings_.mdns = true;
  JsPeer js(R"({"listen": "/ip4/127.0.0.1/tcp/0", "mdnsPort": 5353})", "", "discovery_peer.mjs");
  ASSERT_TRUE(js.ready());
  StartDiscovery();
  EXPECT_TRUE(WeDialled(js.peer_id(), 20s));
  const auto id = *p2p::PeerId::Parse(js.peer_id());
  EXPECT_EQ(host_->GetConnectedness(id), p2p::Connectedness::kConnected);
  EXPECT_FALSE(host_->GetPeerInfo(id).addrs.empty());
}

TEST_F(PeerDiscoveryJs, ClientModeWithAJsSeedFindsAndDialsAJsProvider) {
  const std::string opts = nlohmann::json{{"dht", true}, {"clientMode", false}}.dump();
  std::vector<std::unique_ptr<JsPeer>> js;
  for (int i = 0; i < 3; ++i) {
    js.push_back(std::make_unique<JsPeer>(opts, "", "discovery_peer.mjs"));
    ASSERT_TRUE(js.back()->ready());
  }
  for (int i = 0; i < 3; ++i) {
    auto r = js[i]->Call({{"cmd", "dial"}, {"addr", js[(i + 1) % 3]->addrs().at(0)}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  }
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = js[2]->Call({{"cmd", "routingTable"}});
        return r["ok"].get<bool>() && r["size"].get<int>() >= 2;
      },
      15s));
  auto provided = js[2]->Call({{"cmd", "provide"}, {"cid", kCid}}, 30s);
  ASSERT_TRUE(provided["ok"].get<bool>()) << provided.dump();

  settings_.mdns = false;
  settings_.dht = true;
  settings_.dht_seed_list = {js[0]->addrs().at(0)};
  StartDiscovery();
  const auto seed = *p2p::PeerId::Parse(js[0]->peer_id());
  EXPECT_TRUE(Eventually(
      [&] { return host_->GetConnectedness(seed) == p2p::Connectedness::kConnected; }, 15s));
  // The search itself may reach the provider first (it asks the peers closest to the key), so
  // the outcome is what counts: connected, with its addresses stored.
  const auto provider = *p2p::PeerId::Parse(js[2]->peer_id());
  EXPECT_TRUE(Eventually(
      [&] { return host_->GetConnectedness(provider) == p2p::Connectedness::kConnected; }, 30s))
      << "the js provider was not found and dialled";
  EXPECT_FALSE(host_->GetPeerInfo(provider).addrs.empty());
}

}  // namespace
}  // namespace quorvane::velmesh
