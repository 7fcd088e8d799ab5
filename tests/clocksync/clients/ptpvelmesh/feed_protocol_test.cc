// The feed protocol on the in-memory host network with the recording engine, timers and
// keepalives in virtual time: a feed forming between two nodes, what a server and a requester do
// with requests, grants, acknowledgements, cancels and keepalives that are wrong in one way each,
// and a silent client that must not cost the other clients their feeds.
#include "clocksync/clients/ptpvelmesh/feed_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "clocksync/clients/ptpvelmesh/node.h"
#include "clocksync/clients/ptpvelmesh/signing.h"
#include "fake_feed_engine.h"
#include "fake_mesh_host.h"
#include "mesh_stack.h"
#include "p2p/host/host.h"
#include "support/log_events.h"

namespace quorvane::velmesh {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using testing::Eventually;
using testing::FakeFeedEngine;
using testing::FakeMeshHost;
using testing::FakeMeshNetwork;
using testing::MeshPeer;

// A bare peer: its own key and node, messages written by the test.
struct RawPeer {
  RawPeer(FakeMeshNetwork& net, const std::string& ip, ManualClock& clock)
      : host(net.Add(ip)), node(host, clock, host.key().Public().ToProto(), ip) {}
  FakeMeshHost& host;
  Node node;
};

class FeedProtocolTest : public ::testing::Test {
 protected:
  FeedProtocolTest() { test_support::ClearLogEvents(); }
  ~FeedProtocolTest() override {
    for (auto& p : peers_) p->Stop();
  }
  MeshPeer& AddPeer(const std::string& ip, const std::function<void(Settings&)>& tune = {}) {
    peers_.push_back(std::make_unique<MeshPeer>(net_, ip, clock_, next_clock_byte_++, tune));
    return *peers_.back();
  }
  RawPeer& AddRaw(const std::string& ip) {
    raws_.push_back(std::make_unique<RawPeer>(net_, ip, clock_));
    return *raws_.back();
  }
  void Advance(std::chrono::seconds d) {
    clock_.Advance(d);
    for (auto& p : peers_) p->timers.AwaitIdle();
  }

  ManualClock clock_;
  FakeMeshNetwork net_;
  uint8_t next_clock_byte_ = 1;
  // Raw peers' nodes go after the mesh peers are stopped and gone.
  std::vector<std::unique_ptr<RawPeer>> raws_;
  std::vector<std::unique_ptr<MeshPeer>> peers_;
};

PTPSetupPeerMessage Msg(uint32_t cmd, std::string id = "") {
  PTPSetupPeerMessage m;
  m.messageData = MessageData{};
  m.messageData->id = std::move(id);
  m.cmd = cmd;
  return m;
}

// Request, grant, acknowledgement: both ends hold a record of the other with the other's clock
// identity and session port, each has taken a port of its own, and each started one session of
// its role between the two addresses. A request naming domains 0 and 115 is granted 115.
// Keepalives then flow every 5 s both ways; a cancel ends both ends.
TEST_F(FeedProtocolTest, AFeedFormsHoldsAndEnds) {
  MeshPeer& server = AddPeer("10.0.0.1");
  MeshPeer& client = AddPeer("10.0.0.2", [](Settings& s) { s.domains = {0, 115}; });
  StopSignal done;
  server.proto->Start(done);
  client.proto->Start(done);

  ASSERT_TRUE(client.proto->SendRequestFeed(server.host.id()));
  ASSERT_TRUE(Eventually(
      [&] { return server.engine.started().size() == 1 && client.engine.started().size() == 1; }));
  auto s_rec = server.Record(client.host.id());
  auto c_rec = client.Record(server.host.id());
  ASSERT_TRUE(s_rec && c_rec);
  EXPECT_TRUE(server.handler->IsClient(client.host.id()));
  EXPECT_TRUE(client.handler->IsServer(server.host.id()));
  EXPECT_EQ(client.proto->pending_requests(), 0u);

  EXPECT_EQ(s_rec->domain, std::vector<uint32_t>{115});
  EXPECT_EQ(c_rec->domain, std::vector<uint32_t>{115});
  EXPECT_EQ(s_rec->remotePortID().ClockIdentity, client.engine.ClockIdentity());
  EXPECT_EQ(c_rec->remotePortID().ClockIdentity, server.engine.ClockIdentity());
  EXPECT_EQ(s_rec->remotePortID().PortNumber, c_rec->localPortNumber);
  EXPECT_EQ(c_rec->remotePortID().PortNumber, s_rec->localPortNumber);
  EXPECT_EQ(s_rec->localPortNumber, 1001);
  EXPECT_EQ(c_rec->localPortNumber, 1001);
  EXPECT_EQ(s_rec->friendlyName, "agent-10.0.0.2");
  EXPECT_EQ(c_rec->friendlyName, "agent-10.0.0.1");
  EXPECT_EQ(c_rec->upstream_quality(), server.scores->GetOurQualityToAdvertise());

  const auto srv = server.engine.started()[0].request;
  const auto cli = client.engine.started()[0].request;
  EXPECT_EQ(srv.PTPVelmeshType, ptp::PTPVELMESH_SERVER);
  EXPECT_EQ(cli.PTPVelmeshType, ptp::PTPVELMESH_CLIENT);
  EXPECT_EQ(srv.Domain, 115);
  EXPECT_EQ(cli.Domain, 115);
  EXPECT_EQ(srv.LocalPortNumber, s_rec->localPortNumber);
  EXPECT_EQ(srv.RemotePortID, s_rec->remotePortID());
  EXPECT_EQ(cli.RemotePortID, c_rec->remotePortID());
  EXPECT_EQ(srv.LocalAddr.String(), "10.0.0.1");
  EXPECT_EQ(srv.RemoteAddr.String(), "10.0.0.2");
  EXPECT_EQ(cli.LocalAddr.String(), "10.0.0.2");
  EXPECT_EQ(cli.RemoteAddr.String(), "10.0.0.1");
  EXPECT_EQ(cli.SyncInterval, -3);
  EXPECT_FALSE(cli.MonitorOnly);

  for (int i = 1; i <= 4; ++i) {
    Advance(5s);
    ASSERT_TRUE(Eventually([&] { return s_rec->counter() == 5 * i && c_rec->counter() == 5 * i; }))
        << "round " << i << ": server " << s_rec->counter() << ", client " << c_rec->counter();
  }
  // The client steers by the feed and has no t-test results for its server yet.
  EXPECT_FALSE(s_rec->monitor_only());
  EXPECT_EQ(s_rec->reputation_score(), -1.0f);

  client.proto->SendCancelFeed(server.host.id());
  EXPECT_FALSE(client.handler->IsServer(server.host.id()));
  ASSERT_TRUE(Eventually([&] {
    return !server.handler->IsClient(client.host.id()) && server.engine.stopped().size() == 1 &&
           client.engine.stopped().size() == 1;
  }));
  EXPECT_EQ(server.engine.stopped()[0].LocalPortNumber, s_rec->localPortNumber);
  EXPECT_EQ(server.state->SeatsDMS(), (std::vector<DMS>{{115, 0}}));
  // Nothing left to cancel.
  client.proto->SendCancelFeed(server.host.id());
  EXPECT_THAT(test_support::TakeLogMessages(),
              Contains("[PTPVelmesh/PeerHandler]: Can't send cancel feed: Peer " +
                       server.host.id().ToString() + " is neither server or client"));
}

// What a server answers to requests that are wrong in one way each.
TEST_F(FeedProtocolTest, RequestsTheServerRejects) {
  MeshPeer& server = AddPeer("10.0.0.1", [](Settings& s) { s.seats_to_offer = 2; });
  RawPeer& a = AddRaw("10.0.0.2");
  RawPeer& b = AddRaw("10.0.0.3");
  RawPeer& c = AddRaw("10.0.0.4");
  auto request = [](std::vector<uint32_t> domains, std::vector<Bytes> srcip) {
    PTPSetupPeerMessage m = Msg(REQUEST_FEED, "req-1");
    m.domain = std::move(domains);
    m.srcip = std::move(srcip);
    m.clockid = 0x0200FEFF00000099;
    return m;
  };
  struct Case {
    const char* what;
    RawPeer* from;
    PTPSetupPeerMessage m;
    bool granted;
  };
  const Bytes b_ip = MappedIPv4("10.0.0.3");
  Case cases[] = {
      {"no shared domain", &b, request({0, 44}, {b_ip}), false},
      {"no address", &b, request({115}, {}), false},
      {"the unspecified address", &b, request({115}, {MappedIPv4("0.0.0.0")}), false},
      {"a 4-byte address", &b, request({115}, {Bytes("\x0a\x00\x00\x03", 4)}), false},
      {"a good one", &b, request({115}, {b_ip}), true},
      {"again from a client", &b, request({115}, {b_ip}), false},
      {"from another", &a, request({115}, {MappedIPv4("10.0.0.2")}), true},
      {"no seat left", &c, request({115}, {MappedIPv4("10.0.0.4")}), false},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.what);
    const int clients = server.handler->NumberOfClients();
    ASSERT_TRUE(k.from->node.SendProtoMessage(server.host.id(), PTP_SETUP_REQUEST, k.m));
    ASSERT_EQ(server.Drain(), 1);
    auto answer = k.from->node.messages().TryGet();
    ASSERT_TRUE(answer);
    const PTPSetupPeerMessage& r = answer->message;
    EXPECT_EQ(r.messageData->id, "req-1");
    EXPECT_EQ(server.handler->NumberOfClients(), clients + (k.granted ? 1 : 0));
    if (!k.granted) {
      // A reject carries nothing but its stamp and code.
      PTPSetupPeerMessage bare = Msg(REJECT_FEED);
      bare.messageData = r.messageData;
      EXPECT_EQ(Encode(r), Encode(bare));
      continue;
    }
    EXPECT_EQ(r.cmd, GRANT_FEED);
    EXPECT_EQ(r.domain, std::vector<uint32_t>{115});
    EXPECT_EQ(r.srcip, std::vector<Bytes>{MappedIPv4("10.0.0.1")});
    EXPECT_EQ(r.clockid, ClockIdToField(server.engine.ClockIdentity()));
    EXPECT_GE(r.portid, 1001u);
    EXPECT_EQ(r.upstreamQuality, server.scores->GetOurQualityToAdvertise());
    EXPECT_EQ(r.friendlyName, "agent-10.0.0.1");
    auto rec = server.Record(k.from->node.id());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->remotePortID().PortNumber, 0) << "no port before the acknowledgement";
    EXPECT_EQ(rec->localPortNumber, r.portid);
  }
  // Granted clients that never acknowledge are gone 15 s later, their seats free again.
  Advance(15s);
  EXPECT_EQ(server.handler->NumberOfClients(), 0);
  EXPECT_EQ(server.state->SeatsDMS(), (std::vector<DMS>{{115, 0}}));
  EXPECT_TRUE(server.engine.started().empty());
}

// A requester takes a grant only when it answers a request of its own still waiting, from the
// peer asked, with the address, domain, port and quality a feed needs; the taken grant consumes
// the request.
TEST_F(FeedProtocolTest, GrantsTheRequesterTakesOrIgnores) {
  MeshPeer& me = AddPeer("10.0.0.1");
  RawPeer& srv = AddRaw("10.0.0.2");
  RawPeer& other = AddRaw("10.0.0.3");
  ASSERT_TRUE(me.proto->SendRequestFeed(srv.node.id()));
  auto req = srv.node.messages().TryGet();
  ASSERT_TRUE(req);
  std::string id = req->message.messageData->id;
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(req->message.domain, std::vector<uint32_t>{115});
  EXPECT_EQ(req->message.srcip, std::vector<Bytes>{MappedIPv4("10.0.0.1")});
  EXPECT_EQ(req->message.clockid, ClockIdToField(me.engine.ClockIdentity()));
  EXPECT_EQ(req->message.friendlyName, "agent-10.0.0.1");

  auto grant = [&](std::function<void(PTPSetupPeerMessage&)> spoil) {
    PTPSetupPeerMessage m = Msg(GRANT_FEED, id);
    m.domain = {115};
    m.srcip = {MappedIPv4("10.0.0.2")};
    m.clockid = 0x0200FEFF00000077;
    m.portid = 1234;
    m.upstreamQuality = UpstreamQuality{50, {{"utcsource", "direct"}}};
    m.friendlyName = "srv";
    if (spoil) spoil(m);
    return m;
  };
  struct Case {
    const char* what;
    RawPeer* from;
    std::function<void(PTPSetupPeerMessage&)> spoil;
  };
  const Case dropped[] = {
      {"from a peer not asked", &other, nullptr},
      {"another id", &srv, [](PTPSetupPeerMessage& m) { m.messageData->id = "not-ours"; }},
      {"no address", &srv, [](PTPSetupPeerMessage& m) { m.srcip.clear(); }},
      {"no domain", &srv, [](PTPSetupPeerMessage& m) { m.domain.clear(); }},
      {"a domain not ours", &srv, [](PTPSetupPeerMessage& m) { m.domain = {44}; }},
      {"no quality", &srv, [](PTPSetupPeerMessage& m) { m.upstreamQuality.reset(); }},
      {"port 0", &srv, [](PTPSetupPeerMessage& m) { m.portid = 0x10000; }},
  };
  for (const Case& k : dropped) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(k.from->node.SendProtoMessage(me.host.id(), PTP_SETUP_RESPONSE, grant(k.spoil)));
    ASSERT_EQ(me.Drain(), 1);
    EXPECT_EQ(me.handler->NumberOfServers(), 0);
    // A malformed answer from the peer asked consumes the request; ask again for the next row.
    if (me.proto->pending_requests() == 0) {
      ASSERT_TRUE(me.proto->SendRequestFeed(srv.node.id()));
      auto again = srv.node.messages().TryGet();
      ASSERT_TRUE(again);
      id = again->message.messageData->id;
    }
  }
  EXPECT_EQ(me.proto->counters().unasked_grants, 2u);
  EXPECT_EQ(me.proto->counters().malformed, 5u);

  // A grant whose quality is not a number never gets past the node.
  {
    PTPSetupPeerMessage m = grant(nullptr);
    m.upstreamQuality->rootDistance = std::numeric_limits<float>::quiet_NaN();
    m.messageData = srv.node.NewMessageData(id);
    ASSERT_TRUE(SignMessage(m, [&](BytesView b) { return srv.host.key().Sign(b); }).ok());
    ASSERT_TRUE(srv.host.SendOneShot(
        me.host.id(), std::string(PTP_SETUP_RESPONSE),
        [&](const std::string&, const std::string&) { return Encode(m); },
        std::chrono::steady_clock::now() + 1s));
    EXPECT_EQ(me.Drain(), 0);
    EXPECT_EQ(me.node->counters().undecodable, 1u);
  }

  ASSERT_TRUE(srv.node.SendProtoMessage(me.host.id(), PTP_SETUP_RESPONSE, grant(nullptr)));
  ASSERT_EQ(me.Drain(), 1);
  auto rec = me.Record(srv.node.id());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->remotePortID().PortNumber, 1234);
  EXPECT_EQ(rec->remotePortID().ClockIdentity, ClockIdFromField(0x0200FEFF00000077));
  EXPECT_EQ(rec->upstream_quality(), (UpstreamQuality{50, {{"utcsource", "direct"}}}));
  // The acknowledgement names the grant and our port; then the client session starts.
  ASSERT_TRUE(Eventually([&] { return srv.node.messages().size() == 1; }));
  auto ack = srv.node.messages().TryGet();
  EXPECT_EQ(ack->message.cmd, ACK_GRANT_FEED);
  EXPECT_EQ(ack->message.messageData->id, id);
  EXPECT_EQ(ack->message.portid, rec->localPortNumber);
  EXPECT_EQ(ack->message.domain, std::vector<uint32_t>{115});
  ASSERT_TRUE(Eventually([&] { return me.engine.started().size() == 1; }));
  EXPECT_EQ(me.engine.started()[0].request.RemoteAddr.String(), "10.0.0.2");

  // The same grant again: its request is used up.
  ASSERT_TRUE(srv.node.SendProtoMessage(me.host.id(), PTP_SETUP_RESPONSE, grant(nullptr)));
  ASSERT_EQ(me.Drain(), 1);
  EXPECT_EQ(me.proto->counters().unasked_grants, 3u);
  EXPECT_EQ(me.handler->NumberOfServers(), 1);
}

// A request that got no grant waits 30 s; no more than four wait at once (the oldest goes).
TEST_F(FeedProtocolTest, PendingRequestsAreFewAndExpire) {
  MeshPeer& me = AddPeer("10.0.0.1");
  std::vector<RawPeer*> servers;
  for (int i = 0; i < 5; ++i) servers.push_back(&AddRaw("10.0.1." + std::to_string(i + 1)));
  std::vector<std::string> ids;
  for (RawPeer* s : servers) {
    ASSERT_TRUE(me.proto->SendRequestFeed(s->node.id()));
    ids.push_back(s->node.messages().TryGet()->message.messageData->id);
  }
  EXPECT_EQ(me.proto->pending_requests(), 4u);
  auto grant_from = [&](int i) {
    PTPSetupPeerMessage m = Msg(GRANT_FEED, ids[i]);
    m.domain = {115};
    m.srcip = {MappedIPv4(servers[i]->host.ip())};
    m.portid = 2000;
    m.upstreamQuality = UpstreamQuality{};
    ASSERT_TRUE(servers[i]->node.SendProtoMessage(me.host.id(), PTP_SETUP_RESPONSE, m));
    ASSERT_EQ(me.Drain(), 1);
  };
  grant_from(0);  // gave way to the fifth
  EXPECT_EQ(me.handler->NumberOfServers(), 0);
  grant_from(1);
  EXPECT_EQ(me.handler->NumberOfServers(), 1);
  Advance(30s);
  EXPECT_EQ(me.proto->pending_requests(), 0u);
  grant_from(2);
  EXPECT_EQ(me.proto->counters().unasked_grants, 2u);

  // A request that did not go out waits for nothing.
  me.fake->FailSendsTo(servers[3]->node.id(), true);
  EXPECT_FALSE(me.proto->SendRequestFeed(servers[3]->node.id()));
  EXPECT_EQ(me.proto->pending_requests(), 0u);
  EXPECT_THAT(test_support::TakeLogMessages(),
              Contains("[PTPVelmesh/PeerHandler]: Unable to send request to " +
                       servers[3]->node.id().ToString()));
}

// Codes this node does not act on change nothing and answer nothing.
TEST_F(FeedProtocolTest, CodesWithoutAnActionAreIgnored) {
  MeshPeer& me = AddPeer("10.0.0.1");
  RawPeer& p = AddRaw("10.0.0.2");
  for (uint32_t cmd : {uint32_t{ACK_CANCEL_FEED}, uint32_t{REJECT_FEED}, 8u, 99u, 0xFFFFFFFFu}) {
    ASSERT_TRUE(p.node.SendProtoMessage(me.host.id(), PTP_SETUP_REQUEST, Msg(cmd)));
  }
  EXPECT_EQ(me.Drain(), 5);
  EXPECT_EQ(me.proto->counters().ignored_commands, 5u);
  EXPECT_EQ(p.node.messages().size(), 0u);
  EXPECT_EQ(me.handler->NumberOfServers() + me.handler->NumberOfClients(), 0);
  // A message without a stamp has no sender.
  me.proto->processEvent(PeerMessage{Msg(REQUEST_FEED), SETUP_REQ, "", ""});
  PeerMessage unstamped;
  me.proto->processEvent(unstamped);
  EXPECT_EQ(p.node.messages().size(), 0u);
  EXPECT_EQ(me.handler->NumberOfClients(), 0);
}

// Keepalives of each role, port and quality, on an established feed in each direction.
TEST_F(FeedProtocolTest, KeepalivesTheEndsCheck) {
  MeshPeer& me = AddPeer("10.0.0.1");
  MeshPeer& srv = AddPeer("10.0.0.2");
  MeshPeer& cli = AddPeer("10.0.0.3");
  StopSignal done;
  for (MeshPeer* p : {&me, &srv, &cli}) p->proto->Start(done);
  ASSERT_TRUE(me.proto->SendRequestFeed(srv.host.id()));
  ASSERT_TRUE(cli.proto->SendRequestFeed(me.host.id()));
  ASSERT_TRUE(Eventually([&] {
    return me.engine.started().size() == 2 && srv.engine.started().size() == 1 &&
           cli.engine.started().size() == 1;
  }));
  auto my_server = me.Record(srv.host.id());
  auto my_client = me.Record(cli.host.id());
  const uint16_t srv_port = my_server->remotePortID().PortNumber;
  const uint16_t cli_port = my_client->remotePortID().PortNumber;
  for (MeshPeer* p : {&me, &srv, &cli}) p->proto->Stop();  // the test is the event loop now
  test_support::ClearLogEvents();

  auto keepalive = [](uint32_t cmd, uint32_t port, std::optional<UpstreamQuality> q) {
    PTPSetupPeerMessage m = Msg(cmd);
    m.portid = port;
    m.upstreamQuality = std::move(q);
    return m;
  };
  auto deliver = [&](MeshPeer& from, const PTPSetupPeerMessage& m) {
    ASSERT_TRUE(from.node->SendProtoMessage(me.host.id(), PTP_SETUP_REQUEST, m));
    ASSERT_EQ(me.Drain(), 1);
  };
  auto answered = [&](MeshPeer& to) {
    return Eventually([&] { return to.node->messages().size() == 1; }, 2000ms) &&
           to.node->messages().TryGet()->message.cmd == RESPONSE_KEEPALIVE;
  };

  // A request on the wrong port, or from the wrong role: a warning, no restart, no answer.
  deliver(srv, keepalive(REQUEST_KEEPALIVE, srv_port + 1, UpstreamQuality{7, {}}));
  deliver(cli, keepalive(REQUEST_KEEPALIVE, cli_port, UpstreamQuality{7, {}}));
  EXPECT_EQ(my_server->counter(), 0);
  EXPECT_EQ(srv.node->messages().size() + cli.node->messages().size(), 0u);
  EXPECT_THAT(test_support::TakeLogMessages(),
              ::testing::IsSupersetOf(
                  {"[PTPVelmesh/PeerHandler]: Received keepalive from server peer does not have "
                   "expected remote portid: " +
                       srv.host.id().ToString(),
                   "[PTPVelmesh/PeerHandler]: Received keepalive from non-server peer: " +
                       cli.host.id().ToString()}));

  // A new quality replaces the stored one and ranks the servers anew; the same quality restarts
  // the timer only; a request without a quality keeps the stored one. Each gets an answer.
  const UpstreamQuality q1{7, {{"utcsource", "indirect"}, {"hqosc", "5"}}};
  deliver(srv, keepalive(REQUEST_KEEPALIVE, srv_port, q1));
  EXPECT_EQ(my_server->upstream_quality(), q1);
  EXPECT_EQ(me.scores->GetServerWithHighestRemoteRootDistance()->Value, 7.0f);
  EXPECT_TRUE(answered(srv));
  deliver(srv, keepalive(REQUEST_KEEPALIVE, srv_port, UpstreamQuality{7, {{"hqosc", "5"}}}));
  EXPECT_EQ(my_server->upstream_quality(), (UpstreamQuality{7, {{"hqosc", "5"}}}))
      << "a capability missing from the received quality makes it another quality";
  EXPECT_TRUE(answered(srv));
  deliver(srv, keepalive(REQUEST_KEEPALIVE, srv_port,
                         UpstreamQuality{7, {{"hqosc", "5"}, {"utcsource", "direct"}}}));
  EXPECT_EQ(my_server->upstream_quality(), (UpstreamQuality{7, {{"hqosc", "5"}}}))
      << "extra capabilities alone are the same quality";
  EXPECT_TRUE(answered(srv));
  deliver(srv, keepalive(REQUEST_KEEPALIVE, srv_port, std::nullopt));
  EXPECT_EQ(my_server->upstream_quality(), (UpstreamQuality{7, {{"hqosc", "5"}}}));
  EXPECT_TRUE(answered(srv));
  EXPECT_EQ(my_server->counter(), 20);

  // Responses: only from a client, on its port; they carry its role and its view of us.
  PTPSetupPeerMessage resp = keepalive(RESPONSE_KEEPALIVE, cli_port, UpstreamQuality{9, {}});
  resp.active = false;
  resp.reputationscore = 0.25f;
  deliver(srv, resp);
  EXPECT_EQ(my_client->counter(), 0);
  PTPSetupPeerMessage wrong = resp;
  wrong.portid = cli_port + 1;
  deliver(cli, wrong);
  EXPECT_EQ(my_client->counter(), 0);
  EXPECT_FALSE(my_client->monitor_only());
  deliver(cli, resp);
  EXPECT_EQ(my_client->counter(), 5);
  EXPECT_TRUE(my_client->monitor_only());
  EXPECT_EQ(my_client->reputation_score(), 0.25f);
  EXPECT_EQ(my_client->upstream_quality(), (UpstreamQuality{9, {}}));
  EXPECT_THAT(test_support::TakeLogMessages(),
              ::testing::IsSupersetOf(
                  {"[PTPVelmesh/PeerHandler]: Received keepalive response from unknown peer: " +
                       srv.host.id().ToString(),
                   fmt::format("[PTPVelmesh/PeerHandler]: Received keepalive from client peer "
                               "does not have expected remote portid: {}. {} vs {}",
                               cli.host.id().ToString(), cli_port, cli_port + 1)}));

  // After the dead timer fired a keepalive revives nothing.
  Advance(15s);
  EXPECT_FALSE(me.handler->IsServer(srv.host.id()));
  deliver(srv, keepalive(REQUEST_KEEPALIVE, srv_port, q1));
  EXPECT_FALSE(me.handler->IsServer(srv.host.id()));
  EXPECT_EQ(my_server->counter(), 20);
}

// A server with four clients, one of which stops taking streams while its connection looks up:
// the other three still get a request every 5 s, before the silent one's send gives up, and keep
// their feeds; the silent one's feed ends on both ends 15 s after it began. The silent client is
// the one the server's table lists first, so a pass that sent one request after another would
// keep the others waiting for its deadline.
TEST_F(FeedProtocolTest, ASilentClientCostsNoOtherClientItsFeed) {
  MeshPeer& server = AddPeer("10.0.0.1");
  constexpr auto kSendTimeout = 3s;
  server.proto =
      std::make_unique<FeedProtocol>(*server.state, *server.node, *server.handler, *server.scores,
                                     server.pool, clock_, FeedProtocol::Options{kSendTimeout});
  std::vector<MeshPeer*> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(&AddPeer("10.0.0." + std::to_string(i + 2)));
  std::sort(clients.begin(), clients.end(),
            [](MeshPeer* a, MeshPeer* b) { return a->host.id() < b->host.id(); });
  StopSignal done;
  server.proto->Start(done);
  for (MeshPeer* c : clients) {
    c->proto->Start(done);
    ASSERT_TRUE(c->proto->SendRequestFeed(server.host.id()));
  }
  ASSERT_TRUE(Eventually([&] { return server.engine.started().size() == 4; }));
  MeshPeer& silent = *clients[0];
  server.fake->Blackhole(silent.host.id(), true);

  for (int round = 1; round <= 3; ++round) {
    const uint64_t ticks = server.proto->keepalive_ticks();
    Advance(5s);
    for (int i = 1; i < 4; ++i) {
      auto on_server = server.Record(clients[i]->host.id());
      auto on_client = clients[i]->Record(server.host.id());
      ASSERT_TRUE(on_server && on_client) << "client " << i << " lost its feed in round " << round;
      ASSERT_TRUE(Eventually(
          [&] { return on_server->counter() == 5 * round && on_client->counter() == 5 * round; },
          kSendTimeout / 2))
          << "client " << i << " round " << round << ": " << on_server->counter() << "/"
          << on_client->counter();
    }
    // The silent client's feed has not been kept alive, and ends at 15 s.
    EXPECT_EQ(server.handler->IsClient(silent.host.id()), round < 3);
    EXPECT_EQ(silent.handler->IsServer(server.host.id()), round < 3);
    ASSERT_TRUE(Eventually([&] { return server.proto->keepalive_ticks() > ticks; }, 10s));
  }
  EXPECT_EQ(server.handler->NumberOfClients(), 3);
  EXPECT_EQ(silent.engine.stopped().size(), 1u);
  EXPECT_THAT(test_support::TakeLogMessages(),
              Contains("[PTPVelmesh/PeerHandler]: Unable to send keepaliveRequest to " +
                       silent.host.id().ToString()));
}

// Two nodes over real hosts on loopback: a feed forms, keepalives flow every 5 s, and when one
// host dies both ends' records are gone within 20 s.
TEST(FeedProtocolOverHosts, AFeedOnLoopbackEndsWhenAHostDies) {
  const logging::Logger logger("PTPVelmesh/Controller");
  const ListenAddress lo{"/ip4/127.0.0.1/tcp/0", "0.0.0.0"};
  auto ha = SetupP2PHost(lo, "", logger);
  auto hb = SetupP2PHost(lo, "", logger);
  ASSERT_TRUE(ha.ok() && hb.ok());
  auto ma = NewP2PMeshHost(*ha->host);
  auto mb = NewP2PMeshHost(*hb->host);
  ManualClock clock;
  auto server =
      std::make_unique<MeshPeer>(*ma, ha->key.Public().ToProto(), "0.0.0.0", clock, 1, nullptr);
  auto client =
      std::make_unique<MeshPeer>(*mb, hb->key.Public().ToProto(), "0.0.0.0", clock, 2, nullptr);
  auto advance = [&](std::chrono::seconds d) {
    clock.Advance(d);
    server->timers.AwaitIdle();
    client->timers.AwaitIdle();
  };
  StopSignal done;
  server->proto->Start(done);
  client->proto->Start(done);
  ASSERT_TRUE(
      hb->host
          ->Connect(ha->host->id(), ha->host->ListenAddrs(), std::chrono::steady_clock::now() + 5s)
          .ok());
  ASSERT_TRUE(client->proto->SendRequestFeed(server->host.id()));
  ASSERT_TRUE(Eventually([&] {
    return server->engine.started().size() == 1 && client->engine.started().size() == 1;
  }));
  // Without an interface the session runs between the connection's addresses.
  const auto srv = server->engine.started()[0].request;
  EXPECT_EQ(srv.LocalAddr.String(), "127.0.0.1");
  EXPECT_EQ(srv.RemoteAddr.String(), "127.0.0.1");
  EXPECT_EQ(client->engine.started()[0].request.RemoteAddr.String(), "127.0.0.1");
  auto s_rec = server->Record(client->host.id());
  auto c_rec = client->Record(server->host.id());
  ASSERT_TRUE(s_rec && c_rec);
  for (int i = 1; i <= 2; ++i) {
    advance(5s);
    ASSERT_TRUE(Eventually([&] { return s_rec->counter() == 5 * i && c_rec->counter() == 5 * i; }))
        << s_rec->counter() << "/" << c_rec->counter();
  }

  ha->host->Stop();
  for (int i = 0; i < 4; ++i) {
    const uint64_t ticks = server->proto->keepalive_ticks();
    advance(5s);
    ASSERT_TRUE(Eventually([&] { return server->proto->keepalive_ticks() > ticks; }));
  }
  EXPECT_FALSE(server->handler->IsClient(client->host.id()));
  EXPECT_FALSE(client->handler->IsServer(server->host.id()));
  EXPECT_EQ(server->engine.stopped().size(), 1u);
  EXPECT_EQ(client->engine.stopped().size(), 1u);

  server->Stop();
  client->Stop();
  hb->host->Stop();
}

}  // namespace
}  // namespace quorvane::velmesh
