// A js-libp2p node opens the setup request stream to our mesh node: a message it signed with its
// own identity reaches the event loop under its peer id; one signed by another key, naming that
// key's id, is dropped because it is not the connection's peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clocksync/clients/ptpvelmesh/node.h"
#include "clocksync/clients/ptpvelmesh/signing.h"
#include "p2p/hex.h"
#include "p2p/host/host.h"
#include "p2p/js_peer.h"
#include "support/log_events.h"

namespace quorvane::velmesh {
namespace {

using namespace std::chrono_literals;
using p2p::testing::Hex;
using p2p::testing::Unhex;

TEST(MeshNodeJs, SetupRequestFromAJsNode) {
  if (auto why = test_support::JsPeersMissing(); !why.empty()) GTEST_SKIP() << why;
  const logging::Logger logger("PTPVelmesh/Controller");
  auto setup = SetupP2PHost(ListenAddress{"/ip4/127.0.0.1/tcp/0", "127.0.0.1"}, "", logger);
  ASSERT_TRUE(setup.ok()) << setup.message();
  auto mesh_host = NewP2PMeshHost(*setup->host);
  ManualClock clock;
  Node node(*mesh_host, clock, setup->key.Public().ToProto(), "127.0.0.1");

  test_support::JsPeer js;
  ASSERT_TRUE(js.ready());
  const std::string ours =
      setup->host->ListenAddrs().at(0).ToString() + "/p2p/" + node.id().ToString();
  ASSERT_TRUE(js.Call({{"cmd", "dial"}, {"addr", ours}})["ok"].get<bool>());

  PTPSetupPeerMessage req;
  req.domain = {115};
  req.srcip = {MappedIPv4("127.0.0.1")};
  req.clockid = 0x0200FEFF00000042;
  req.preferencescore = 5;
  req.friendlyName = "js";
  const std::string js_key = js.Call({{"cmd", "sign"}, {"hexData", ""}})["publicKey"];
  req.messageData = MessageData{
      std::string(kClientVersion), 1700000000, "js-req", false, js.peer_id(), Unhex(js_key), ""};
  const auto sig = js.Call({{"cmd", "sign"}, {"hexData", Hex(SigningInput(req))}});
  ASSERT_TRUE(sig["ok"].get<bool>()) << sig.dump();
  req.messageData->sign = Unhex(sig["signature"].get<std::string>());
  auto send = [&](const PTPSetupPeerMessage& m) {
    return js.Call({{"cmd", "send"},
                    {"peer", node.id().ToString()},
                    {"protocol", std::string(PTP_SETUP_REQUEST)},
                    {"hexData", Hex(Encode(m))}});
  };
  ASSERT_TRUE(send(req)["ok"].get<bool>());
  StopSignal stop;
  auto got = node.messages().GetUntil(stop, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message.messageData->nodeId, js.peer_id());
  EXPECT_EQ(got->message.messageData->id, "js-req");
  EXPECT_EQ(got->message.domain, std::vector<uint32_t>{115});
  EXPECT_EQ(got->remote_ip, "127.0.0.1");

  // Authentic, but the key is not the connection's.
  test_support::ClearLogEvents();
  const p2p::PrivateKey other = *p2p::PrivateKey::GenerateSecp256k1();
  PTPSetupPeerMessage replay = req;
  replay.messageData->nodeId = other.ToPeerId().ToString();
  replay.messageData->nodePubKey = other.Public().ToProto();
  ASSERT_TRUE(SignMessage(replay, [&](BytesView b) { return other.Sign(b); }).ok());
  ASSERT_TRUE(send(replay)["ok"].get<bool>());
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (node.counters().wrong_peer == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(node.counters().wrong_peer, 1u);
  EXPECT_FALSE(node.messages().TryGet());
  EXPECT_THAT(test_support::TakeLogMessages(),
              ::testing::Contains("[PTPSetupProtocol]: Setup message node id " +
                                  other.ToPeerId().ToString() + " is not the connection's peer " +
                                  js.peer_id()));
  setup->host->Stop();
}

}  // namespace
}  // namespace quorvane::velmesh
