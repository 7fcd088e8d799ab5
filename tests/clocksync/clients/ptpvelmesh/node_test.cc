// The mesh node over the in-memory host network and over real hosts on loopback: stamping,
// signing, the three setup streams, the checks on what arrives and the hand-off to the event loop.
#include "clocksync/clients/ptpvelmesh/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "clocksync/clients/ptpvelmesh/signing.h"
#include "fake_mesh_host.h"
#include "p2p/host/host.h"
#include "support/log_events.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace quorvane::velmesh {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using testing::FakeMeshHost;
using testing::FakeMeshNetwork;
using ::testing::HasSubstr;

class NodeTest : public ::testing::Test {
 protected:
  NodeTest()
      : a_host_(net_.Add("10.0.0.1")),
        b_host_(net_.Add("10.0.0.2")),
        a_(a_host_, clock_, a_host_.key().Public().ToProto(), "0.0.0.0"),
        b_(b_host_, clock_, b_host_.key().Public().ToProto(), "10.0.0.2") {
    test_support::ClearLogEvents();
  }

  // A message as `from` would sign it, for delivery by hand.
  Bytes SignedBy(const p2p::PrivateKey& key, PTPSetupPeerMessage m) {
    m.messageData =
        MessageData{std::string(kClientVersion), 1700000000, "", false, key.ToPeerId().ToString(),
                    key.Public().ToProto(),      ""};
    EXPECT_TRUE(SignMessage(m, [&](BytesView b) { return key.Sign(b); }).ok());
    return Encode(m);
  }

  ManualClock clock_;
  FakeMeshNetwork net_;
  FakeMeshHost& a_host_;
  FakeMeshHost& b_host_;
  Node a_;
  Node b_;
};

// Every command on every stream reaches the other node with its kind, the sender's address and a
// valid signature; the stream kind plays no part in what arrives.
TEST_F(NodeTest, TwoNodesExchangeEveryMessageKind) {
  const std::string_view streams[] = {PTP_SETUP_REQUEST, PTP_SETUP_RESPONSE, PTP_SETUP_ACK};
  for (uint32_t cmd = REQUEST_FEED; cmd <= RESPONSE_KEEPALIVE; ++cmd) {
    for (int s = 0; s < 3; ++s) {
      PTPSetupPeerMessage m;
      m.messageData = a_.NewMessageData(cmd == REQUEST_FEED ? "req-id" : "");
      m.cmd = cmd;
      m.srcip = {MappedIPv4("0.0.0.0")};
      m.portid = 1000 + cmd;
      ASSERT_TRUE(a_.SendProtoMessage(b_.id(), streams[s], m));
      auto got = b_.messages().TryGet();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->messageType, static_cast<PeerMessageType>(s));
      EXPECT_EQ(got->message.cmd, cmd);
      EXPECT_EQ(got->message.portid, 1000 + cmd);
      EXPECT_EQ(got->remote_ip, "10.0.0.1");
      EXPECT_EQ(got->local_ip, "10.0.0.2");
      // Without an address of its own the sender names the connection's local one.
      EXPECT_EQ(got->message.srcip, std::vector<Bytes>{MappedIPv4("10.0.0.1")});
      const MessageData& d = *got->message.messageData;
      EXPECT_EQ(d.id, cmd == REQUEST_FEED ? "req-id" : "");
      EXPECT_EQ(d.timestamp, 1700000000);
      EXPECT_EQ(d.clientVersion, "setup-announce/1.0.1");
      EXPECT_EQ(d.nodeId, a_.id().ToString());
      EXPECT_TRUE(AuthenticateMessage(got->message, logging::Logger("PTPVelmesh/Node")));
    }
  }
  // A node with an address keeps the one it filled in.
  PTPSetupPeerMessage m;
  m.srcip = {MappedIPv4("10.0.0.2")};
  ASSERT_TRUE(b_.SendProtoMessage(a_.id(), PTP_SETUP_REQUEST, m));
  EXPECT_EQ(a_.messages().TryGet()->message.srcip, std::vector<Bytes>{MappedIPv4("10.0.0.2")});
  EXPECT_EQ(b_.counters().delivered, 24u);
  EXPECT_TRUE(test_support::TakeLogMessages().empty());
}

TEST_F(NodeTest, WhatArrivesIsCheckedBeforeTheEventLoopSeesIt) {
  const p2p::PrivateKey other = *p2p::PrivateKey::GenerateSecp256k1();
  PTPSetupPeerMessage cancel;
  cancel.cmd = CANCEL_FEED;
  // Authentic, but signed by another node than the connection's peer: a replay.
  b_host_.Deliver(std::string(PTP_SETUP_REQUEST), a_.id(), "10.0.0.1", SignedBy(other, cancel));
  // Not a message at all; an empty stream; a forged signature.
  b_host_.Deliver(std::string(PTP_SETUP_RESPONSE), a_.id(), "10.0.0.1", "\x0a\x05");
  b_host_.Deliver(std::string(PTP_SETUP_ACK), a_.id(), "10.0.0.1", "");
  Bytes forged = SignedBy(a_host_.key(), cancel);
  forged.back() ^= 1;  // cmd 3 becomes 2 after signing
  b_host_.Deliver(std::string(PTP_SETUP_REQUEST), a_.id(), "10.0.0.1", forged);
  EXPECT_FALSE(b_.messages().TryGet());
  const NodeCounters c = b_.counters();
  EXPECT_EQ(c.wrong_peer, 1u);
  EXPECT_EQ(c.undecodable, 1u);
  EXPECT_EQ(c.unauthentic, 2u);
  const auto lines = test_support::TakeLogMessages();
  EXPECT_THAT(lines,
              Contains("[PTPSetupProtocol]: Setup message node id " + other.ToPeerId().ToString() +
                       " is not the connection's peer " + a_.id().ToString()));
  EXPECT_THAT(lines, Contains(HasSubstr("[PTPSetupProtocol]: ptpvelmesh: ")));
  EXPECT_THAT(lines, Contains("[PTPSetupProtocol]: Failed to authenticate PTPSetupAck message"));
  EXPECT_THAT(lines,
              Contains("[PTPSetupProtocol]: Failed to authenticate PTPSetupRequest message"));

  // The same message from its own signer's connection is handed on.
  b_host_.Deliver(std::string(PTP_SETUP_REQUEST), other.ToPeerId(), "10.0.0.9",
                  SignedBy(other, cancel));
  auto got = b_.messages().TryGet();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->remote_ip, "10.0.0.9");
}

// Nobody reads the queue (the event loop is busy): the senders never wait, the 65th message is
// dropped with a line and counted.
TEST_F(NodeTest, AFullHandOffQueueDropsInsteadOfBlockingTheHostWorker) {
  PTPSetupPeerMessage keepalive;
  keepalive.cmd = REQUEST_KEEPALIVE;
  for (int i = 0; i < 65; ++i)
    ASSERT_TRUE(a_.SendProtoMessage(b_.id(), PTP_SETUP_REQUEST, keepalive));
  EXPECT_EQ(b_.messages().size(), kSetupQueueSize);
  EXPECT_EQ(b_.counters().queue_full, 1u);
  EXPECT_THAT(test_support::TakeLogMessages(),
              Contains("[PTPSetupProtocol]: Setup message queue is full, dropped a "
                       "PTPSetupRequest message from " +
                       a_.id().ToString()));
}

TEST_F(NodeTest, AFailedSendIsReportedWithPeerAndProtocol) {
  a_host_.FailSendsTo(b_.id(), true);
  EXPECT_FALSE(a_.SendProtoMessage(b_.id(), PTP_SETUP_ACK, {}));
  EXPECT_THAT(test_support::TakeLogMessages(),
              Contains("[PTPVelmesh/Node]: Failed to send message to " + b_.id().ToString() +
                       " on /quorvane/setup_ack/1.0.1: no stream within 5s"));
}

TEST(MeshListenAddress, FromTheInterface) {
  const logging::Logger logger("PTPVelmesh/Controller");
  auto any = CreateMultiAddress("", PTPVELMESH_PORT, logger);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->multiaddr, "/ip4/0.0.0.0/tcp/65107");
  EXPECT_EQ(any->srcaddr, "0.0.0.0");
  test_support::ClearLogEvents();
  EXPECT_FALSE(CreateMultiAddress("nosuchif0", PTPVELMESH_PORT, logger));
  EXPECT_THAT(test_support::TakeLogMessages(),
              Contains("[PTPVelmesh/Controller]: Couldn't identify interface: nosuchif0. Error: "
                       "No such device"));

  std::optional<ListenAddress> two, v6;
  const std::string skip = test_support::RunInFreshNetNs(
      "ip link add d0 type veth peer name d1 && ip addr add 10.1.0.1/24 dev d0 && "
      "ip addr add 10.1.0.2/24 dev d0 && ip -6 addr add fd00::1/64 dev d0 nodad && "
      "ip -6 addr add fd00::2/64 dev d1 nodad && ip link set d0 up && ip link set d1 up",
      [&] {
        two = CreateMultiAddress("d0", PTPVELMESH_PORT, logger);
        v6 = CreateMultiAddress("d1", PTPVELMESH_PORT, logger);
      });
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(two && v6);
  EXPECT_EQ(two->multiaddr, "/ip4/10.1.0.2/tcp/65107");
  EXPECT_EQ(two->srcaddr, "10.1.0.2");
  EXPECT_EQ(v6->multiaddr, "/ip4/0.0.0.0/tcp/65107");
}

TEST(MeshHostSetup, NoAddressAndAGarbageKeyFile) {
  const logging::Logger logger("PTPVelmesh/Controller");
  auto none = SetupP2PHost(std::nullopt, "", logger);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.message(), "Unable to create multiaddr");

  test_support::TempDir dir;
  const auto path = dir / "mesh.key";
  std::ofstream(path) << "not a key";
  auto setup =
      SetupP2PHost(ListenAddress{"/ip4/127.0.0.1/tcp/0", "127.0.0.1"}, path.string(), logger);
  ASSERT_TRUE(setup.ok()) << setup.message();
  EXPECT_EQ(setup->host->id(), setup->key.ToPeerId());
  EXPECT_TRUE(std::filesystem::exists(dir / "mesh.key.bad"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const p2p::PeerId first = setup->host->id();
  setup->host->Stop();
  // The saved key is the identity of the next start.
  auto again =
      SetupP2PHost(ListenAddress{"/ip4/127.0.0.1/tcp/0", "127.0.0.1"}, path.string(), logger);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->host->id(), first);
  again->host->Stop();

  auto busy = SetupP2PHost(ListenAddress{"/ip4/999.0.0.1/tcp/0", ""}, "", logger);
  ASSERT_FALSE(busy.ok());
  EXPECT_THAT(busy.message(), HasSubstr("Problem creating new p2p obj: "));
}

// Two nodes over real hosts on loopback: a request and its grant, with the connection's addresses.
TEST(MeshNodeOverHosts, RequestAndGrantOnLoopback) {
  const logging::Logger logger("PTPVelmesh/Controller");
  const ListenAddress lo{"/ip4/127.0.0.1/tcp/0", "0.0.0.0"};
  auto ha = SetupP2PHost(lo, "", logger);
  auto hb = SetupP2PHost(lo, "", logger);
  ASSERT_TRUE(ha.ok() && hb.ok());
  auto ma = NewP2PMeshHost(*ha->host);
  auto mb = NewP2PMeshHost(*hb->host);
  ManualClock clock;
  Node a(*ma, clock, ha->key.Public().ToProto(), "0.0.0.0");
  Node b(*mb, clock, hb->key.Public().ToProto(), "0.0.0.0");
  ASSERT_TRUE(
      ha->host
          ->Connect(hb->host->id(), hb->host->ListenAddrs(), std::chrono::steady_clock::now() + 5s)
          .ok());
  PTPSetupPeerMessage req;
  req.messageData = a.NewMessageData("req");
  req.domain = {115};
  req.srcip = {MappedIPv4("0.0.0.0")};
  ASSERT_TRUE(a.SendProtoMessage(b.id(), PTP_SETUP_REQUEST, req));
  StopSignal stop;
  auto got = b.messages().GetUntil(stop, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message.messageData->nodeId, a.id().ToString());
  EXPECT_EQ(got->message.srcip, std::vector<Bytes>{MappedIPv4("127.0.0.1")});
  EXPECT_EQ(got->remote_ip, "127.0.0.1");

  PTPSetupPeerMessage grant;
  grant.messageData = b.NewMessageData(got->message.messageData->id);
  grant.cmd = GRANT_FEED;
  ASSERT_TRUE(b.SendProtoMessage(a.id(), PTP_SETUP_RESPONSE, grant));
  auto back = a.messages().GetUntil(stop, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->message.cmd, GRANT_FEED);
  EXPECT_EQ(back->messageType, SETUP_RESP);
  EXPECT_EQ(back->message.messageData->id, "req");
  ha->host->Stop();
  hb->host->Stop();
}

}  // namespace
}  // namespace quorvane::velmesh
