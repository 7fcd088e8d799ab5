// A js-libp2p node as a fake agent (messages signed with its own identity key): it asks our node
// for a feed, gets a grant for domain 115 with a session port from 1001 and our quality,
// acknowledges, and then gets REQUEST_KEEPALIVE every 5 s; a grant it sends unasked makes it no
// server of ours.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clocksync/clients/ptpvelmesh/feed_protocol.h"
#include "clocksync/clients/ptpvelmesh/node.h"
#include "clocksync/clients/ptpvelmesh/signing.h"
#include "mesh_stack.h"
#include "p2p/hex.h"
#include "p2p/host/host.h"
#include "p2p/js_peer.h"
#include "support/log_events.h"

namespace quorvane::velmesh {
namespace {

using namespace std::chrono_literals;
using p2p::testing::Hex;
using p2p::testing::Unhex;
using testing::Eventually;
using testing::MeshPeer;

// Stands for the remote agent by driving the js process with commands. The private key stays in
// js, so Send builds the bytes to sign here, has js sign them, and then hands js the finished
// message to deliver. Next reads the other direction. It holds a reference to the js peer, which
// must outlive it.
class JsFakeAgent {
 public:
  JsFakeAgent(test_support::JsPeer& js, std::string our_id) : js_(js), ours_(std::move(our_id)) {
    // The signature of this empty input is thrown away; the call is made for the public key in its
    // reply, which every later stamp carries.
    public_key_ =
        Unhex(js_.Call({{"cmd", "sign"}, {"hexData", ""}})["publicKey"].get<std::string>());
  }

  // Stamps `m` as the js node, has js sign it with its own key and send it on `protocol`.
  bool Send(PTPSetupPeerMessage m, std::string_view protocol, const std::string& id = "") {
    // The stamp goes in with an empty signature, because the signature can only be computed once
    // the other fields are set. Nothing in `m` may change between signing and Encode except the
    // signature itself.
    m.messageData = MessageData{
        std::string(kClientVersion), 1700000000, id, false, js_.peer_id(), public_key_, ""};
    const auto sig = js_.Call({{"cmd", "sign"}, {"hexData", Hex(SigningInput(m))}});
    if (!sig["ok"].get<bool>()) return false;
    m.messageData->sign = Unhex(sig["signature"].get<std::string>());
    return js_
        .Call({{"cmd", "send"},
               {"peer", ours_},
               {"protocol", std::string(protocol)},
               {"hexData", Hex(Encode(m))}})["ok"]
        .get<bool>();
  }

  // The next message our node sent to js on `protocol`, decoded and authenticated.
  std::optional<PTPSetupPeerMessage> Next(std::string_view protocol) {
    // Messages on other protocols are taken off the queue and lost, so callers must ask in the
    // order they expect messages. Each pass waits up to 10 s afresh. A timeout, an undecodable
    // message and a failed authentication all give nullopt.
    for (;;) {
      auto ev = js_.WaitEvent("message", 10s);
      if (!ev) return std::nullopt;
      if ((*ev)["protocol"] != protocol) continue;
      auto m = DecodePTPSetupPeerMessage(Unhex((*ev)["data"].get<std::string>()));
      if (!m.ok() || !AuthenticateMessage(*m, logging::Logger("PTPVelmesh/Test"))) {
        return std::nullopt;
      }
      return *m;
    }
  }

 private:
  test_support::JsPeer& js_;
  const std::string ours_;
  Bytes public_key_;
};

TEST(FeedProtocolJs, AJsAgentIsFedAndKeptAlive) {
  if (auto why = test_support::JsPeersMissing(); !why.empty()) GTEST_SKIP() << why;
  const logging::Logger logger("PTPVelmesh/Controller");
  auto setup = SetupP2PHost(ListenAddress{"/ip4/127.0.0.1/tcp/0", "127.0.0.1"}, "", logger);
  ASSERT_TRUE(setup.ok()) << setup.message();
  auto mesh_host = NewP2PMeshHost(*setup->host);
  // Protocol time moves only through Advance, while the waits in Next and Eventually run in real
  // time.
  ManualClock clock;
  MeshPeer ours(*mesh_host, setup->key.Public().ToProto(), "127.0.0.1", clock, 1, nullptr);
  StopSignal done;
  ours.proto->Start(done);

  test_support::JsPeer js;
  ASSERT_TRUE(js.ready());
  // Both handlers are in place before the dial, so no message from our node can arrive unhandled.
  // The acknowledgement protocol needs none, as js only sends on it.
  for (auto protocol : {PTP_SETUP_REQUEST, PTP_SETUP_RESPONSE}) {
    ASSERT_TRUE(
        js.Call({{"cmd", "handle"}, {"protocol", std::string(protocol)}, {"full", true}})["ok"]
            .get<bool>());
  }
  // We listen on port 0, so the real port is known only by reading the address back from the host.
  const std::string our_addr =
      setup->host->ListenAddrs().at(0).ToString() + "/p2p/" + ours.host.id().ToString();
  ASSERT_TRUE(js.Call({{"cmd", "dial"}, {"addr", our_addr}})["ok"].get<bool>());
  JsFakeAgent agent(js, ours.host.id().ToString());

  PTPSetupPeerMessage req;
  req.domain = {0, 115};
  req.srcip = {MappedIPv4("127.0.0.1")};
  req.clockid = 0x0200FEFF000000AA;
  req.friendlyName = "js-agent";
  ASSERT_TRUE(agent.Send(req, PTP_SETUP_REQUEST, "js-request-1"));
  auto grant = agent.Next(PTP_SETUP_RESPONSE);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->cmd, GRANT_FEED);
  EXPECT_EQ(grant->messageData->id, "js-request-1");
  EXPECT_EQ(grant->messageData->nodeId, ours.host.id().ToString());
  EXPECT_EQ(grant->domain, std::vector<uint32_t>{115});
  EXPECT_EQ(grant->portid, 1001u);
  EXPECT_EQ(grant->srcip, std::vector<Bytes>{MappedIPv4("127.0.0.1")});
  EXPECT_EQ(grant->clockid, ClockIdToField(ours.engine.ClockIdentity()));
  ASSERT_TRUE(grant->upstreamQuality);
  EXPECT_EQ(*grant->upstreamQuality, ours.scores->GetOurQualityToAdvertise());

  PTPSetupPeerMessage ack;
  ack.cmd = ACK_GRANT_FEED;
  ack.domain = {115};
  ack.srcip = {MappedIPv4("127.0.0.1")};
  ack.clockid = req.clockid;
  // Each end names its own port: js says 4242 here, which becomes the session's remote port, while
  // the granted 1001 stays the local one.
  ack.portid = 4242;
  ASSERT_TRUE(agent.Send(ack, PTP_SETUP_ACK, grant->messageData->id));
  ASSERT_TRUE(Eventually([&] { return ours.engine.started().size() == 1; }));
  const auto session = ours.engine.started()[0].request;
  EXPECT_EQ(session.PTPVelmeshType, ptp::PTPVELMESH_SERVER);
  EXPECT_EQ(session.RemotePortID.PortNumber, 4242);
  EXPECT_EQ(session.RemotePortID.ClockIdentity, ClockIdFromField(req.clockid));
  EXPECT_EQ(session.LocalPortNumber, 1001);
  EXPECT_EQ(session.RemoteAddr.String(), "127.0.0.1");

  // Reading one keepalive before the next Advance ties each to its own 5 s step, at 5 s and 10 s.
  // The id is empty because a keepalive request answers no earlier message.
  for (int i = 0; i < 2; ++i) {
    clock.Advance(5s);
    auto ka = agent.Next(PTP_SETUP_REQUEST);
    ASSERT_TRUE(ka) << "keepalive " << i;
    EXPECT_EQ(ka->cmd, REQUEST_KEEPALIVE);
    EXPECT_EQ(ka->portid, 1001u);
    EXPECT_TRUE(ka->messageData->id.empty());
    ASSERT_TRUE(ka->upstreamQuality);
  }

  // A grant nobody asked for.
  PTPSetupPeerMessage unasked;
  // Address, domain, port and quality are all filled in, so the lack of a matching request is what
  // is left to make our node refuse it.
  unasked.cmd = GRANT_FEED;
  unasked.domain = {115};
  unasked.srcip = {MappedIPv4("127.0.0.1")};
  unasked.clockid = req.clockid;
  unasked.portid = 4343;
  unasked.upstreamQuality = UpstreamQuality{0, {{"utcsource", "direct"}}};
  ASSERT_TRUE(agent.Send(unasked, PTP_SETUP_RESPONSE, "made-up"));
  // Waiting for the counter proves the grant was processed; without it, zero servers could just
  // mean it had not arrived yet. The js node must also still be a client, so the stray grant did
  // not disturb its existing feed.
  ASSERT_TRUE(Eventually([&] { return ours.proto->counters().unasked_grants == 1; }));
  EXPECT_EQ(ours.handler->NumberOfServers(), 0);
  EXPECT_TRUE(ours.handler->IsClient(*p2p::PeerId::Parse(js.peer_id())));

  // The peer works through the host, so it stops first.
  ours.Stop();
  setup->host->Stop();
}

}  // namespace
}  // namespace quorvane::velmesh
