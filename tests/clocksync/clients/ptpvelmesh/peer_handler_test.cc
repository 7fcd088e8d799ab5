// The peer tables on the in-memory host and the recording engine, with dead timers in virtual
// time: adds and removals with their error texts, dead timers and keepalives, feed starts with
// their roles and origins, and the faults the tables must survive.
#include "clocksync/clients/ptpvelmesh/peer_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "clocksync/clients/ptpvelmesh/node.h"
#include "fake_feed_engine.h"
#include "fake_mesh_host.h"
#include "p2p/crypto/keys.h"
#include "support/log_events.h"

namespace quorvane::velmesh {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using testing::FakeFeedEngine;
using testing::FakeMeshHost;
using testing::FakeMeshNetwork;

ptp::PortIDField RemotePort(uint8_t clock_byte, uint16_t port) {
  ptp::PortIDField p;
  p.ClockIdentity.Id = {0x02, 0, 0, 0xFF, 0xFE, 0, 0, clock_byte};
  p.PortNumber = port;
  return p;
}

class PeerHandlerTest : public ::testing::Test {
 protected:
  PeerHandlerTest() {
    Settings s = SettingsFromConfig(config::Config{}, logging::Logger("PTPVelmesh/Controller"));
    s.domains = {115};
    state_ = NewState(s, engine_);
    scores_ = std::make_unique<ScoreStore>(state_->config(), logging::Logger("PTPVelmesh/Test"),
                                           [] { return 0; });
    handler_ = std::make_unique<PeerHandler>(*state_, self_, engine_, *scores_, timers_);
    test_support::ClearLogEvents();
  }
  ~PeerHandlerTest() override { timers_.Stop(); }

  std::shared_ptr<ConnectedPeer> Record(const FakeMeshHost& peer, uint8_t clock_byte = 1,
                                        int64_t score = 0) {
    PeerInit init;
    init.peerID = peer.id();
    init.addr = MappedIPv4(peer.ip());
    init.domain = {115};
    init.remotePortID = RemotePort(clock_byte, 1001);
    init.localPortNumber = *state_->GetNextDynamicPortID();
    init.preferenceScore = score;
    init.friendlyName = "name-" + peer.ip();
    init.upstreamQuality = UpstreamQuality{100, {}};
    return handler_->NewConnectedPeer(std::move(init));
  }
  ptp::PTPVelmeshConfig Request(const ConnectedPeer& p, int type) {
    ptp::PTPVelmeshConfig r;
    r.PTPVelmeshType = type;
    r.Domain = 115;
    r.RemotePortID = p.remotePortID();
    r.LocalPortNumber = p.localPortNumber;
    r.SyncInterval = state_->config().active_sync_interval;
    r.DelayReqInterval = state_->config().active_delayrequest_interval;
    return r;
  }
  void Advance(std::chrono::seconds d) {
    clock_.Advance(d);
    timers_.AwaitIdle();
  }

  ManualClock clock_;
  FakeMeshNetwork net_;
  FakeMeshHost& self_ = net_.Add("10.0.0.1");
  FakeMeshHost& p_ = net_.Add("10.0.0.5");
  FakeMeshHost& q_ = net_.Add("10.0.0.6");
  FakeFeedEngine engine_;
  std::unique_ptr<State> state_;
  std::unique_ptr<ScoreStore> scores_;
  std::unique_ptr<PeerHandler> handler_;
  servo::offsets::ThreadTimerService timers_{clock_};
};

TEST_F(PeerHandlerTest, TableOperationsAndTheirErrors) {
  auto a = Record(p_);
  ASSERT_TRUE(handler_->addServer(a).ok());
  EXPECT_TRUE(a->started());
  EXPECT_EQ(handler_->addServer(Record(p_)).message(), "Server peer already exist");
  EXPECT_EQ(handler_->updateServer(q_.id()).message(), "Not an exisiting server");
  EXPECT_TRUE(handler_->updateServer(p_.id()).ok());
  EXPECT_EQ(handler_->removeServer(q_.id()).message(), "Server peer doesn't exist. Can't remove");
  EXPECT_EQ(handler_->removeClient(q_.id()).message(), "Client peer doesn't exist. Can't remove");
  auto type = handler_->getPeerType(p_.id());
  ASSERT_TRUE(type.ok());
  EXPECT_EQ(type->role, SERVER_PEER);
  EXPECT_EQ(handler_->getPeerType(q_.id()).message(),
            "Peer " + q_.id().ToString() + " is neither server or client");

  ASSERT_TRUE(handler_->addClient(Record(q_)).ok());
  EXPECT_EQ(handler_->addClient(Record(q_)).message(), "Client peer already exist");
  EXPECT_EQ(handler_->getPeerType(q_.id())->role, CLIENT_PEER);
  EXPECT_EQ(handler_->NumberOfServers(), 1);
  EXPECT_EQ(handler_->NumberOfClients(), 1);
  // The failed adds lifted their protection at once: one "ptp" each is left.
  EXPECT_EQ(self_.ProtectCount(p_.id(), kProtectTag), 1);
  EXPECT_EQ(self_.ProtectCount(q_.id(), kProtectTag), 1);
  EXPECT_EQ(state_->SeatsDMS(), (std::vector<DMS>{{115, 0}}));
  ASSERT_TRUE(handler_->removeClient(q_.id()).ok());
  EXPECT_EQ(handler_->NumberOfClients(), 0);
  EXPECT_TRUE(engine_.started().empty());
}

TEST_F(PeerHandlerTest, NoSeatNoClient) {
  for (int i = 0; i < 4; ++i) {
    auto& h = net_.Add("10.0.1." + std::to_string(i));
    ASSERT_TRUE(handler_->addClient(Record(h, static_cast<uint8_t>(10 + i))).ok());
  }
  auto fifth = Record(net_.Add("10.0.1.9"), 20);
  EXPECT_EQ(handler_->addClient(fifth).message(), "Unable to reserve seat in reservation");
  EXPECT_EQ(handler_->NumberOfClients(), 4);
  EXPECT_EQ(self_.ProtectCount(fifth->peerID, kProtectTag), 0);
  EXPECT_TRUE(state_->SeatsDMS().empty());
}

// 15 s without a keepalive ends the feed: its session stops, the record leaves the table, its
// port number is free again and the protection is lifted. Keepalives add 5 each.
TEST_F(PeerHandlerTest, DeadTimerAndKeepalives) {
  auto a = Record(p_);
  ASSERT_TRUE(handler_->addServer(a).ok());
  ASSERT_TRUE(handler_->StartPTPClient(a, Request(*a, ptp::PTPVELMESH_CLIENT)));
  for (int i = 0; i < 25; ++i) {
    Advance(10s);
    ASSERT_TRUE(a->ResetTimer());
  }
  EXPECT_EQ(a->counter(), 125);
  EXPECT_TRUE(handler_->IsServer(p_.id()));
  Advance(14s);
  EXPECT_TRUE(handler_->IsServer(p_.id()));
  Advance(1s);
  EXPECT_FALSE(handler_->IsServer(p_.id()));
  ASSERT_EQ(engine_.stopped().size(), 1u);
  EXPECT_EQ(engine_.stopped()[0].LocalPortNumber, a->localPortNumber);
  EXPECT_EQ(engine_.stopped()[0].RemotePortID, a->remotePortID());
  EXPECT_EQ(self_.ProtectCount(p_.id(), kProtectTag), 0);
  // A keepalive after the timer fired does not revive the record.
  EXPECT_FALSE(a->ResetTimer());
  EXPECT_EQ(a->counter(), 125);
  // Deleting again (pruning at the same time) stops nothing more.
  a->Delete();
  EXPECT_EQ(engine_.stopped().size(), 1u);
  // The engine took the number back with the stop.
  EXPECT_TRUE(engine_.Start(nullptr, Request(*a, ptp::PTPVELMESH_CLIENT)));
}

// Record A of peer P leaves the table without Delete (capability clean-up), record B of P comes
// in; when A's dead timer fires, B stays and P stays protected.
TEST_F(PeerHandlerTest, AStaleDeadTimerRemovesOnlyItsOwnRecord) {
  auto a = Record(p_);
  ASSERT_TRUE(handler_->addServer(a).ok());
  Advance(5s);
  ASSERT_TRUE(handler_->removeServer(p_.id()).ok());
  auto b = Record(p_);
  ASSERT_TRUE(handler_->addServer(b).ok());
  EXPECT_EQ(self_.ProtectCount(p_.id(), kProtectTag), 2);
  Advance(10s);  // A's timer fires, B's has 5 s left
  EXPECT_TRUE(a->deleted());
  auto type = handler_->getPeerType(p_.id());
  ASSERT_TRUE(type.ok());
  EXPECT_EQ(type->peer, b);
  EXPECT_EQ(self_.ProtectCount(p_.id(), kProtectTag), 1);
  ASSERT_EQ(engine_.stopped().size(), 1u);
  EXPECT_EQ(engine_.stopped()[0].LocalPortNumber, a->localPortNumber);
}

// A new requester with an existing client's clock identity evicts that client only when its peer
// is gone.
TEST_F(PeerHandlerTest, SameClockIdentityEvictsOnlyAGonePeer) {
  auto old_client = Record(p_, 7);
  ASSERT_TRUE(handler_->addClient(old_client).ok());
  ASSERT_TRUE(handler_->addClient(Record(q_, 7)).ok());
  EXPECT_TRUE(handler_->IsClient(p_.id())) << "the old peer is still connected";
  ASSERT_TRUE(handler_->removeClient(q_.id()).ok());

  self_.SetConnectedness(p_.id(), p2p::Connectedness::kCanConnect);
  ASSERT_TRUE(handler_->addClient(Record(q_, 7)).ok());
  EXPECT_FALSE(handler_->IsClient(p_.id()));
  EXPECT_TRUE(handler_->IsClient(q_.id()));
  EXPECT_EQ(state_->reservations()[0]->Occupants(), std::vector<p2p::PeerId>{q_.id()});
}

// With one concurrent source, the first server steers at the active intervals and the second
// only monitors at the monitor intervals; origins name the direction, the address and the peers.
TEST_F(PeerHandlerTest, FeedStartsRolesAndOrigins) {
  auto first = Record(p_);
  ASSERT_TRUE(handler_->addServer(first).ok());
  ASSERT_TRUE(handler_->StartPTPClient(first, Request(*first, ptp::PTPVELMESH_CLIENT)));
  auto second = Record(q_, 2);
  ASSERT_TRUE(handler_->addServer(second).ok());
  ASSERT_TRUE(handler_->StartPTPClient(second, Request(*second, ptp::PTPVELMESH_CLIENT)));
  auto& c = net_.Add("10.0.0.7");
  auto client = Record(c, 3);
  ASSERT_TRUE(handler_->addClient(client).ok());
  ASSERT_TRUE(handler_->StartPTPClient(client, Request(*client, ptp::PTPVELMESH_SERVER)));

  const auto started = engine_.started();
  ASSERT_EQ(started.size(), 3u);
  EXPECT_FALSE(started[0].request.MonitorOnly);
  EXPECT_EQ(started[0].request.SyncInterval, -3);
  EXPECT_EQ(started[0].request.DelayReqInterval, -3);
  EXPECT_TRUE(started[1].request.MonitorOnly);
  EXPECT_TRUE(second->monitor_only());
  EXPECT_EQ(started[1].request.SyncInterval, 0);
  EXPECT_EQ(started[1].request.DelayReqInterval, 0);
  EXPECT_EQ(started[0].request.RemoteName, "name-10.0.0.5");
  EXPECT_EQ(started[0].request.RemoteID, p_.id().ToString());

  const ptp::CommonOrigin& o = *started[0].origin;
  EXPECT_EQ(o.Name(), "velmesh");
  EXPECT_EQ(o.Type(), 1);
  EXPECT_EQ(o.Vlan(), 0);
  EXPECT_EQ(o.Description(), "Client of 10.0.0.5/" + p_.id().ToString());
  EXPECT_EQ(o.Identifier(), "Local: " + self_.id().ToString() + ", Remote: " + p_.id().ToString());
  EXPECT_EQ(started[2].origin->Description(), "Server to 10.0.0.7/" + c.id().ToString());
  EXPECT_FALSE(started[2].request.MonitorOnly);

  // Error of source: the session's value, 1e9 when it is not a number or there is no session.
  auto session = std::static_pointer_cast<testing::FakeFeedSession>(first->session());
  session->set_eos(42);
  EXPECT_EQ(first->GetRemoteDistancePlusLocalErrorOfSource(), 142.0f);
  session->set_eos(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(first->GetLocalErrorOfSource(), 1e9f);
  auto idle = Record(net_.Add("10.0.0.8"), 4);
  EXPECT_EQ(idle->GetLocalErrorOfSource(), 1e9f);
  EXPECT_GE(idle->GetRemoteDistancePlusLocalErrorOfSource(), 1e9f);
}

TEST_F(PeerHandlerTest, RefusedStartsAreFailedFeeds) {
  auto a = Record(p_);
  ASSERT_TRUE(handler_->addServer(a).ok());
  engine_.RefuseAll(true);
  EXPECT_FALSE(handler_->StartPTPClient(a, Request(*a, ptp::PTPVELMESH_CLIENT)));
  EXPECT_FALSE(a->session());
  EXPECT_THAT(
      test_support::TakeLogMessages(),
      Contains("[PTPVelmesh/PeerHandler]: Unable to start PTP session with " + p_.id().ToString() +
               " on local port " + std::to_string(a->localPortNumber)));

  // The configured interface went away after the start: refused here, the process runs on.
  engine_.RefuseAll(false);
  state_->config().iface = "gone0";
  EXPECT_FALSE(handler_->StartPTPClient(a, Request(*a, ptp::PTPVELMESH_CLIENT)));
  EXPECT_TRUE(engine_.started().empty());
  EXPECT_THAT(test_support::TakeLogMessages(),
              Contains("[PTPVelmesh/PeerHandler]: Unable to start PTP session with " +
                       p_.id().ToString() + ": interface gone0 not found"));
}

TEST_F(PeerHandlerTest, ServerTableFeedsTheScores) {
  auto a = Record(p_);
  ASSERT_TRUE(handler_->addServer(a).ok());
  ASSERT_TRUE(handler_->StartPTPClient(a, Request(*a, ptp::PTPVELMESH_CLIENT)));
  std::static_pointer_cast<testing::FakeFeedSession>(a->session())->set_eos(20);
  handler_->RecalculateScores();
  EXPECT_EQ(scores_->GetOurQualityToAdvertise().rootDistance, 120.0f);
  auto worst = scores_->GetServerWithHighestRemoteRootDistance();
  ASSERT_TRUE(worst.ok());
  EXPECT_EQ(worst->Key, p_.id());
  a->Delete();
  EXPECT_EQ(scores_->GetServerWithHighestRemoteRootDistance().message(),
            "No current servers available");
  EXPECT_EQ(scores_->GetOurQualityToAdvertise().rootDistance, 1e9f);
}

}  // namespace
}  // namespace quorvane::velmesh
