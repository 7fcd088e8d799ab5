// Mesh feeds in the PTP engine: start, registration under both keys, refusals, stop, interval and
// monitor-only changes, on a controller without sockets, recorded transports and manual timers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "clocksync/clients/ptp/client/client_negotiation.h"
#include "clocksync/clients/ptp/client/client_port.h"
#include "clocksync/clients/ptp/server/server_port.h"
#include "clocksync/clients/ptp/server/unicast_grants.h"
#include "clocksync/clients/ptpvelmesh/feed_engine.h"
#include "test_helpers.h"
#include "zell/logp.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// Runs mesh feeds through a real Controller that opens no sockets, and checks what it registers,
// sends and logs. Client ports send through a transport that decodes each datagram into a shared
// list, and time moves only when a test advances the manual timers. A test therefore starts a
// feed, advances the timers, takes the list and compares it, then looks the port up by remote
// identity or by local port number. Taking the list empties it, so each check sees just the sends
// since the one before.
struct Sent {
  bool event = false;
  std::string to;
  uint8_t message = 0;  // the first byte's type
  uint16_t tlv_type = 0;
  uint8_t type = 0;  // the requested message type
  int8_t interval = 0;
};

// Every client port's sends, decoded far enough to tell the negotiation's REQUESTs apart.
struct Recorder {
  std::mutex mu;
  std::vector<Sent> sent;
  std::vector<Sent> Take() {
    std::lock_guard lk(mu);
    // Returns the list and leaves an empty one in a single step under the lock; tests also call it
    // to drop sends they don't care about.
    return std::exchange(sent, {});
  }
};

class RecordingTransport final : public PortTransport {
 public:
  explicit RecordingTransport(Recorder& r) : r_(r) {}
  void Send(bool event, std::span<const uint8_t> bytes, const net::Endpoint& to) override {
    Sent s;
    s.event = event;
    s.to = to.ToString();
    // The message type is the low four bits of the first byte. An empty send gets 0xFF, which four
    // bits can't produce, so it can't pass for a real type.
    s.message = bytes.empty() ? 0xFF : bytes[0] & 0x0F;
    // A signaling message has a 34-byte header and a 10-byte target port identity, so its first
    // TLV starts at byte 44: type in 44-45, length in 46-47, then the requested message type in
    // the high half of byte 48 and the interval in byte 49. Shorter sends keep the zero defaults.
    if (bytes.size() >= 50) {
      s.tlv_type = static_cast<uint16_t>((bytes[44] << 8) | bytes[45]);
      s.type = bytes[48] >> 4;
      // The interval is a signed power of two: the byte 0xFE reads back as -2, which is a quarter
      // of a second.
      s.interval = static_cast<int8_t>(bytes[49]);
    }
    std::lock_guard lk(r_.mu);
    r_.sent.push_back(s);
  }

 private:
  // Not owned: the recorder has to outlive the ports that hold this transport, which the fixture's
  // teardown order ensures.
  Recorder& r_;
};

const ClockIDField kOurClock{0x02, 0, 0, 0xFF, 0xFE, 0, 0, 0x01};
// The remote's port number equals ClientFeed's default local one, but they are separate keys: this
// one is looked up together with the remote clock, the other alone.
const PortIDField kRemote = testing::PortId(0xB2, 1001);

// The defaults describe one and the same feed, so a second ClientFeed() can name it for a stop or
// collide with it in a start. Another `local_port` gives a second feed to the same remote.
PTPVelmeshConfig ClientFeed(uint16_t local_port = 1001, const char* remote = "10.77.0.1") {
  PTPVelmeshConfig r;
  r.PTPVelmeshType = PTPVELMESH_CLIENT;
  r.Domain = 115;
  r.RemotePortID = kRemote;
  r.LocalPortNumber = local_port;
  r.LocalAddr = *IPAddress::Parse("10.77.0.2");
  r.RemoteAddr = *IPAddress::Parse(remote);
  r.RemoteName = "peer-b";
  r.RemoteID = "12D3KooWpeer";
  r.SyncInterval = -2;
  r.DelayReqInterval = -2;
  return r;
}

class Feeds : public ::testing::Test {
 protected:
  Feeds()
      : registry_(ForeignClocksHooks{&timers_, [](const logging::AnnotationLogEntry&) {},
                                     [] { return false; },
                                     [](std::vector<http_server::UnicastMaster>) {}}) {
    // Capture begins before the controller exists, so lines it logs from construction on can be
    // checked.
    zell::StartLogCapture();
    ControllerOptions o;
    o.enable_global_sockets = true;
    o.open_sockets = false;
    o.mesh_enabled = true;
    ControllerDeps deps;
    deps.store = &store_;
    deps.timers = &timers_;
    deps.publish_load = [this](const logging::PTPLoadLogEntry& e) {
      std::lock_guard lk(mu_);
      uris_.push_back(e.URI);
    };
    ClientPortEnv env;
    env.sink = &sink_;
    env.timers = &timers_;
    env.registry = &registry_;
    env.make_negotiation = [this](ClientPort& p) { return NewClientNegotiation(p, timers_); };
    // Every port gets its own transport, but they share one recorder, so with two feeds running a
    // Take() mixes the sends of both.
    env.make_transport = [this](const PortSetup&) {
      return std::make_unique<RecordingTransport>(recorder_);
    };
    ServerPortOptions server;
    server.registry = &registry_;
    server.make_unicast_manager = NewUnicastGrants;
    deps.make_port = ServerPortFactory(server, MakeClientPortFactory(env));
    controller_ = std::make_unique<Controller>(done_, o, std::move(deps), kOurClock);
    controller_->Start();
  }
  ~Feeds() override {
    // The stop signal fires first, then the controller goes while the timers, registry, sink,
    // store and recorder it was given pointers or references to are still alive.
    done_.Stop();
    controller_.reset();
  }

  std::vector<std::string> Uris() {
    std::lock_guard lk(mu_);
    return uris_;
  }

  // Declaration order matters here: registry_ is built with the address of timers_, store_ with
  // cfg_, and controller_ comes last because it uses the members above it.
  servo::offsets::ManualTimerService timers_;
  ForeignClocksRegistry registry_;
  testing::RecordingSink sink_;
  Recorder recorder_;
  config::Config cfg_;
  sources::TimeSourceStore store_{cfg_};
  StopSignal done_;
  std::mutex mu_;
  std::vector<std::string> uris_;
  std::unique_ptr<Controller> controller_;
};

TEST_F(Feeds, ClientFeedMeasuresTheRemoteAtOnce) {
  auto port = controller_->StartPTPVelmeshTimeSource(nullptr, ClientFeed());
  ASSERT_TRUE(port);
  EXPECT_EQ(controller_->MeshPortByRemote(kRemote), port);
  EXPECT_EQ(controller_->MeshPortByLocal(1001), port);
  EXPECT_TRUE(port->is_mesh());
  auto client = ClientPortOf(*port);
  ASSERT_TRUE(client);
  // The local identity is our clock plus the feed's LocalPortNumber, not a number the controller
  // picks.
  EXPECT_EQ(client->local_port_id(), (PortIDField{kOurClock, 1001}));
  EXPECT_EQ(client->ptp_mode(), MODE_UNICAST);
  EXPECT_EQ(client->master(), kRemote);
  const OffsetsConfig& oc = client->offsets()->config();
  EXPECT_EQ(oc.protocol, 5);
  EXPECT_EQ(oc.role, 2);
  EXPECT_EQ(oc.source, "115");
  EXPECT_EQ(oc.remoteName, "peer-b");
  EXPECT_EQ(oc.remoteID, "12D3KooWpeer");
  EXPECT_EQ(client->config().unicast_master_table, std::vector<std::string>{"10.77.0.1"});

  // Sync and Delay_Resp are asked for 1 s after the start, from the remote's general port.
  timers_.AdvanceAndRun(999ms);
  // Nothing at 999 ms and both requests 1 ms later pins the delay to exactly 1 s.
  EXPECT_TRUE(recorder_.Take().empty());
  timers_.AdvanceAndRun(1ms);
  std::vector<std::pair<uint8_t, int8_t>> requested;
  for (const Sent& s : recorder_.Take()) {
    EXPECT_FALSE(s.event);
    EXPECT_EQ(s.to, "10.77.0.1:320");
    EXPECT_EQ(s.message, SIGNALING);
    EXPECT_EQ(s.tlv_type, TLV_REQUEST_UNICAST_TRANSMISSION);
    requested.emplace_back(s.type, s.interval);
  }
  // The two requests may come in either order, and a repeated one would fail the match.
  EXPECT_THAT(requested,
              ::testing::UnorderedElementsAre(std::pair<uint8_t, int8_t>{SYNC, -2},
                                              std::pair<uint8_t, int8_t>{DELAY_RESP, -2}));

  // The load events name the remote.
  controller_->LogStatistics();
  EXPECT_THAT(Uris(), Contains("ptp:115-10.77.0.1"));
}

TEST_F(Feeds, RefusesAReusedLocalPortAndAnUnspecifiedRemote) {
  auto first = controller_->StartPTPVelmeshTimeSource(nullptr, ClientFeed());
  ASSERT_TRUE(first);
  PTPVelmeshConfig again = ClientFeed();
  // A different remote leaves the local port number as the sole clash, and lets the lookup below
  // show that the refused start registered nothing under its own remote.
  again.RemotePortID = testing::PortId(0xC3, 7);
  EXPECT_FALSE(controller_->StartPTPVelmeshTimeSource(nullptr, again));
  EXPECT_EQ(controller_->MeshPortByLocal(1001), first);
  EXPECT_FALSE(controller_->MeshPortByRemote(again.RemotePortID));

  // Port 1002 is free, so these refusals can come only from the address, in its IPv4 and IPv6
  // forms.
  for (const char* unspecified : {"0.0.0.0", "::"}) {
    EXPECT_FALSE(controller_->StartPTPVelmeshTimeSource(nullptr, ClientFeed(1002, unspecified)))
        << unspecified;
    EXPECT_FALSE(controller_->MeshPortByLocal(1002)) << unspecified;
  }
  const auto logs = zell::TakeCapturedLogs();
  EXPECT_THAT(logs, Contains(HasSubstr("local port 1001: the port number is in use")));
  EXPECT_THAT(logs, Contains(HasSubstr("remote address 0.0.0.0 is unspecified")));
  EXPECT_THAT(logs, Contains(HasSubstr("remote address :: is unspecified")));

  // Stopping 1001 stops the first feed; its subscriptions say goodbye; a second stop is harmless.
  timers_.AdvanceAndRun(1s);
  (void)recorder_.Take();
  controller_->StopPTPVelmeshTimeSource(ClientFeed());
  EXPECT_FALSE(controller_->MeshPortByLocal(1001));
  EXPECT_FALSE(controller_->MeshPortByRemote(kRemote));
  size_t cancels = 0;
  // Each comparison adds 0 or 1. The expected two are the Sync and the Delay_Resp subscription,
  // both requested during the second advanced above.
  for (const Sent& s : recorder_.Take()) cancels += s.tlv_type == TLV_CANCEL_UNICAST_TRANSMISSION;
  EXPECT_EQ(cancels, 2u);
  controller_->StopPTPVelmeshTimeSource(ClientFeed());
  // The number is free again.
  EXPECT_TRUE(controller_->StartPTPVelmeshTimeSource(nullptr, ClientFeed()));
}

// Both feeds share one remote key, and that entry holds the later port. Stopping 1001 has to check
// that the entry is its own before removing it; erasing by key alone would lose the registration
// of 1002.
TEST_F(Feeds, AStopLeavesAnotherFeedsRegistrationOfTheSameRemote) {
  auto a = controller_->StartPTPVelmeshTimeSource(nullptr, ClientFeed(1001));
  auto b = controller_->StartPTPVelmeshTimeSource(nullptr, ClientFeed(1002));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(controller_->MeshPortByRemote(kRemote), b);  // the later one replaces
  controller_->StopPTPVelmeshTimeSource(ClientFeed(1001));
  EXPECT_EQ(controller_->MeshPortByRemote(kRemote), b);
  EXPECT_EQ(controller_->MeshPortByLocal(1002), b);
}

// The last start succeeds while 1001 is still registered, so the port-in-use check can't rest on
// the local-port lookup: after an agent stop that lookup still finds the old port.
TEST_F(Feeds, AgentStopClosesEveryFeedAndKeepsTheRegistrations) {
  ASSERT_TRUE(controller_->StartPTPVelmeshTimeSource(nullptr, ClientFeed(1001)));
  ASSERT_TRUE(controller_->StartPTPVelmeshTimeSource(nullptr, ClientFeed(1002)));
  done_.Stop();
  EXPECT_TRUE(controller_->MeshPortByLocal(1001));
  EXPECT_TRUE(controller_->MeshPortByLocal(1002));
  // The signals are forgotten, so their numbers take new feeds.
  EXPECT_TRUE(controller_->StartPTPVelmeshTimeSource(nullptr, ClientFeed(1001)));
}

// The mesh's view of the engine: identity, domains, a feed's start, refusal, read-outs and stop.
TEST_F(Feeds, MeshFeedEngineAdapter) {
  auto engine = velmesh::NewPtpFeedEngine(*controller_);
  EXPECT_EQ(engine->ClockIdentity(), kOurClock);
  const std::vector<uint32_t> domains = {115, 300};
  engine->SetMeshDomains(domains);
  EXPECT_TRUE(controller_->IsMeshDomain(115));
  // Domains are kept by their low byte: 300 - 256 = 44, so 300 is found as 44.
  EXPECT_TRUE(controller_->IsMeshDomain(300 & 0xFF));

  auto session = engine->Start(nullptr, ClientFeed());
  ASSERT_TRUE(session);
  EXPECT_FALSE(engine->Start(nullptr, ClientFeed())) << "port number in use";
  EXPECT_FALSE(engine->Start(nullptr, ClientFeed(1003, "0.0.0.0"))) << "no remote";
  // Still found after the two refused starts, so neither disturbed the running feed.
  auto client = ClientPortOf(*controller_->MeshPortByLocal(1001));
  ASSERT_TRUE(client);
  // No exchange has been measured yet, so the error reads as the huge placeholder 1e9 and the
  // sample carries no weight.
  EXPECT_EQ(session->ErrorOfSource(), 1e9);
  auto sample = session->OffsetSample();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->Weight(), 0);
  session->SetMonitorOnly(true);
  EXPECT_TRUE(client->monitor_only());

  engine->Stop(ClientFeed());
  EXPECT_FALSE(controller_->MeshPortByLocal(1001));
  // A start with the same local port number works again, which shows that the stop through the
  // adapter released it.
  EXPECT_TRUE(engine->Start(nullptr, ClientFeed()));
}

TEST_F(Feeds, SetIntervalRequestsOnlyWhatChanged) {
  auto port = controller_->StartPTPVelmeshTimeSource(nullptr, ClientFeed());
  ASSERT_TRUE(port);
  auto client = ClientPortOf(*port);
  timers_.AdvanceAndRun(1s);  // the subscriptions exist
  (void)recorder_.Take();

  struct Case {
    int8_t sync;
    int8_t delay;
    std::vector<std::pair<uint8_t, int8_t>> sent;
  };
  // The rows build on each other, starting from the feed's -2/-2, so their order matters. In the
  // third row Sync is already 0 from the second, which leaves only the delay change to request.
  const Case cases[] = {
      {-2, -2, {}},                              // unchanged: nothing
      {0, -2, {{SYNC, 0}}},                      // Sync only
      {0, 1, {{DELAY_RESP, 1}}},                 // Delay_Req only
      {-3, -3, {{SYNC, -3}, {DELAY_RESP, -3}}},  // both
  };
  for (const auto& c : cases) {
    // The timers aren't advanced before the Take(), so the requests must go out within this call.
    port->SetInterval(c.sync, c.delay);
    std::vector<std::pair<uint8_t, int8_t>> sent;
    for (const Sent& s : recorder_.Take()) {
      EXPECT_EQ(s.tlv_type, TLV_REQUEST_UNICAST_TRANSMISSION);
      sent.emplace_back(s.type, s.interval);
    }
    // Unlike at the start, order counts here: Sync comes before Delay_Resp when both change.
    EXPECT_EQ(sent, c.sent) << int{c.sync} << "/" << int{c.delay};
  }

  EXPECT_FALSE(client->offsets()->monitor_only());
  port->SetMonitorOnly(true);
  EXPECT_TRUE(client->monitor_only());
  EXPECT_TRUE(client->offsets()->monitor_only());
}

TEST_F(Feeds, ServerFeedServesAtOnceAndIgnoresTuning) {
  PTPVelmeshConfig r = ClientFeed();
  r.PTPVelmeshType = PTPVELMESH_SERVER;
  auto port = controller_->StartPTPVelmeshTimeSource(nullptr, r);
  ASSERT_TRUE(port);
  auto* server_port = dynamic_cast<ServerPort*>(port.get());
  ASSERT_NE(server_port, nullptr);
  // No timer has run since the start, so the server is already in this state when the call
  // returns.
  EXPECT_EQ(server_port->server().state(), BMC);
  EXPECT_EQ(controller_->MeshPortByRemote(kRemote), port);
  port->SetInterval(3, 3);
  port->SetMonitorOnly(true);
  // The recorder has been untouched since the fixture was built, so this covers the start as well
  // as the two tuning calls.
  EXPECT_TRUE(recorder_.Take().empty());
  const sources::TimeSourceConfiguration s = controller_->MeshFeedSource(r);
  EXPECT_TRUE(s.external_clock_config.server_only);
  EXPECT_TRUE(s.external_clock_config.serve_unicast);
  // For a server feed the table holds the local address, where a client feed holds the remote's;
  // the load URI below follows the same rule.
  EXPECT_EQ(s.external_clock_config.unicast_master_table, std::vector<std::string>{"10.77.0.2"});
  EXPECT_EQ(s.clock_type, 2);
  controller_->LogStatistics();
  EXPECT_THAT(Uris(), Contains("ptp:115-10.77.0.2"));
}

// Ties go to the even neighbour, so 0.5 gives 0 and 2.5 gives 2. Text is left-aligned in eleven
// columns, so "13" gets nine spaces, and longer text isn't cut: 2^40 keeps its 13 digits. Floats
// near 1e11 are 8192 apart, so 99999999999 is stored, and printed, as 99999997952, which fills the
// width exactly.
TEST(FormatErrorOfSource, RoundsHalfToEvenAndPadsToEleven) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {12.6f, "13         "},
      {0.5f, "0          "},
      {2.5f, "2          "},
      {0.0f, "0          "},
      {1e9f, "1000000000 "},
      {-3.4f, "-3         "},
      {1099511627776.0f, "1099511627776"},
      {99999999999.0f, "99999997952"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatErrorOfSource(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace quorvane::ptp
