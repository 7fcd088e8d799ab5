// The six "show velmesh" commands over one mesh state, text and JSON, each held against its
// golden form: two servers (one active with a session, one monitor-only without a session), a
// client that has reported no reputation yet, two foreign seats (one blacklisted for three more
// announcements), a reservation with domains and an occupant and one without either, and peers
// the host knows in several connection states. Fixed keys keep every peer id the same run to run.
#include "clocksync/clients/ptpvelmesh/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clocksync/clients/ptpvelmesh/announcements.h"
#include "fake_feed_engine.h"
#include "fake_mesh_host.h"
#include "interactive/registry/fixture.h"
#include "p2p/crypto/keys.h"

namespace quorvane::velmesh {
namespace {

using testing::FakeFeedEngine;
using testing::FakeMeshHost;
using testing::FakeMeshNetwork;
using Json = nlohmann::ordered_json;

// The secret is n as a 32-byte big-endian number, so FixedKey(5) is the scalar 5. Zero is not a
// valid secp256k1 secret and the parse result is dereferenced at once, so n must be at least 1.
p2p::PrivateKey FixedKey(uint8_t n) {
  Bytes secret(32, '\0');
  secret[31] = static_cast<char>(n);
  return *p2p::PrivateKey::Secp256k1FromBytes(secret);
}

// Builds one mesh node in which the host, the feed engine and the timers are under test control.
// The constructor leaves the mesh empty; a test calls Fill for the peers and RegisterCliCommands
// for the commands, then compares Text and Data with literals.
class CommandsTest : public ::testing::Test {
 protected:
  // The order follows the references: the score store reads the state's config, the handler takes
  // state and scores, and the seats take state and handler. The view comes last because it copies
  // raw pointers out of the four owners.
  CommandsTest() {
    Settings s = SettingsFromConfig(config::Config{}, logging::Logger("PTPVelmesh/Controller"));
    s.domains = {115, 116};
    // Minimum score 10, half of the seats, domain 115. With the 4 outbound seats that the Seats
    // test shows, this reservation gets 2, and the other 2 appear as reservation 1 with minimum 0
    // and no domains.
    s.reservations = {"10:50%:115"};
    state_ = NewState(s, engine_);
    scores_ = std::make_unique<ScoreStore>(state_->config(), logging::Logger("PTPVelmesh/Test"),
                                           [] { return 0; });
    handler_ = std::make_unique<PeerHandler>(*state_, self_, engine_, *scores_, timers_);
    seats_ = std::make_unique<ForeignSeats>(*state_, *handler_, timers_);
    view_ = MeshView{true, &self_, state_.get(), handler_.get(), scores_.get(), seats_.get()};
  }

  // Makes a peer record through the handler but leaves listing it to the caller, who passes it to
  // addServer or addClient. clock_byte must differ per peer to keep their clock identities apart.
  std::shared_ptr<ConnectedPeer> Record(const FakeMeshHost& peer, uint8_t clock_byte,
                                        UpstreamQuality q, int64_t score = 0) {
    PeerInit init;
    init.peerID = peer.id();
    init.addr = MappedIPv4(peer.ip());
    init.domain = {115};
    init.remotePortID.ClockIdentity.Id = {0x02, 0, 0, 0xFF, 0xFE, 0, 0, clock_byte};
    init.remotePortID.PortNumber = 1;
    init.localPortNumber = *state_->GetNextDynamicPortID();
    init.preferenceScore = score;
    init.upstreamQuality = std::move(q);
    return handler_->NewConnectedPeer(std::move(init));
  }
  void Announce(const FakeMeshHost& from, float rd, std::vector<Capability> caps, int64_t seats) {
    PTPSetupCapacityAnnounceMessage m;
    m.messageData = MessageData{};
    m.messageData->nodeId = from.id().ToString();
    m.seatsAvailable = seats;
    m.upstreamQuality = UpstreamQuality{rd, std::move(caps)};
    m.domainMinimumScores = {{115, 0}};
    seats_->processAnnounceMessage(m);
  }

  // The fixture state of the file comment.
  void Fill() {
    auto s1 = Record(s1_, 1, {100.7f, {{"utcsource", "indirect"}, {"hqosc", ""}}});
    ASSERT_TRUE(handler_->addServer(s1).ok());
    ptp::PTPVelmeshConfig req;
    req.PTPVelmeshType = ptp::PTPVELMESH_CLIENT;
    req.LocalPortNumber = s1->localPortNumber;
    ASSERT_TRUE(handler_->StartPTPClient(s1, req));
    // started() returns a copy of the list, but its session pointer is shared with the one handed
    // to the mesh, so the value set here reaches the servers table. back() needs the
    // StartPTPClient above to have succeeded.
    engine_.started().back().session->set_eos(250.4);
    // 2.5e9 exceeds a signed 32-bit integer yet is exact as a float, so the goldens can expect all
    // digits of 2500000000. No feed is started for this server.
    auto s2 = Record(s2_, 2, {2.5e9f, {}});
    s2->set_monitor_only(true);
    ASSERT_TRUE(handler_->addServer(s2).ok());
    // Score 10 just meets the minimum of reservation 0, and the record's domain 115 is the one it
    // allows, so the client occupies a seat there.
    ASSERT_TRUE(handler_->addClient(Record(c_, 3, {0, {}}, 10)).ok());

    Announce(f_, 300, {{"utcsource", "direct"}}, 2);
    Announce(g_, 40, {}, 1);
    seats_->BlacklistPeer(f_.id());
    // Each announcement from a blacklisted peer uses up one period: these seven leave the 3 that
    // the Capacity test expects, so the count starts at 10. The loop must come after
    // BlacklistPeer.
    for (int i = 0; i < 7; ++i) Announce(f_, 300, {{"utcsource", "direct"}}, 2);

    // s1 and f keep the fake host's default state, connected. s2 and c get no address and g gets
    // only a DNS name, so <no ip> is reached both by an empty address and by one without an IP
    // part.
    self_.SetAddrs(s1_.id(), *p2p::Multiaddr::Parse("/ip4/10.0.0.5/tcp/65107"));
    self_.SetAddrs(f_.id(), *p2p::Multiaddr::Parse("/ip4/10.0.0.8/tcp/65107"));
    self_.SetAddrs(g_.id(), *p2p::Multiaddr::Parse("/dns4/example.invalid/tcp/65107"));
    self_.SetConnectedness(s2_.id(), p2p::Connectedness::kCanConnect);
    self_.SetConnectedness(c_.id(), p2p::Connectedness::kCannotConnect);
    self_.SetConnectedness(g_.id(), static_cast<p2p::Connectedness>(7));
  }

  std::string Text(const std::string& line) { return registry_.ProcessCmd(line, nullptr); }
  // Calls the command's JSON function directly, without ProcessCmd. The line must match a
  // registered command, as the lookup result is dereferenced right after the check.
  Json Data(const std::string& line) {
    auto found = registry_.FindShowCommand(line);
    EXPECT_TRUE(found.has_value()) << line;
    auto reply = found->command->JSONFunc(found->args);
    EXPECT_FALSE(reply.error.has_value()) << line;
    return reply.data;
  }

  // Members are destroyed in reverse order, so the timers, network, engine and state outlive the
  // handler and seats that were built on them.
  servo::offsets::ManualTimerService timers_;
  FakeMeshNetwork net_;
  // Add puts each host on the heap, so these references stay valid as more are added. Peers()
  // lists the others in this order, which is the row order of the network table.
  FakeMeshHost& self_ = net_.Add("10.0.0.1", FixedKey(1));
  FakeMeshHost& s1_ = net_.Add("10.0.0.5", FixedKey(5));
  FakeMeshHost& s2_ = net_.Add("10.0.0.6", FixedKey(6));
  FakeMeshHost& c_ = net_.Add("10.0.0.7", FixedKey(7));
  FakeMeshHost& f_ = net_.Add("10.0.0.8", FixedKey(8));
  FakeMeshHost& g_ = net_.Add("10.0.0.9", FixedKey(9));
  FakeFeedEngine engine_;
  std::unique_ptr<State> state_;
  std::unique_ptr<ScoreStore> scores_;
  std::unique_ptr<PeerHandler> handler_;
  std::unique_ptr<ForeignSeats> seats_;
  MeshView view_;
  registry::Registry registry_;
};

constexpr char kSelf[] = "16Uiu2HAm3cuhhRL2msUuLF62KRSfneFDx94RsuouyW25Ho42cFMq";
constexpr char kS1[] = "16Uiu2HAkxdGqo2m2nDKxPzDTFA1PffivVhgz3Q5tyFeonKSrQaXm";
constexpr char kS2[] = "16Uiu2HAmVtCxXjeLGxJGHndHw1xTqmDgZzkakJuneeznNvM3ESG5";
constexpr char kC[] = "16Uiu2HAm1fhUHVvN1bgmoMk8tKcwvvookmM6CB5syhMWWJZAb7dV";
constexpr char kF[] = "16Uiu2HAkxbApXyjgoLJXg3kSAq7U8VLTAHPa7Aw94bymmxLeWjtL";
constexpr char kG[] = "16Uiu2HAmQHeRkhryRnqrQUDeTtWrvCnLtSGPikXFasuM6t8B3RHo";

TEST_F(CommandsTest, FixedKeysGiveTheGoldenPeerIds) {
  EXPECT_EQ(self_.id().ToString(), kSelf);
  EXPECT_EQ(s1_.id().ToString(), kS1);
  EXPECT_EQ(s2_.id().ToString(), kS2);
  EXPECT_EQ(c_.id().ToString(), kC);
  EXPECT_EQ(f_.id().ToString(), kF);
  EXPECT_EQ(g_.id().ToString(), kG);
}

TEST_F(CommandsTest, RegisteredInTheListingOrderAndFurtherWordsIgnored) {
  RegisterCliCommands(view_, registry_);
  std::vector<std::string> lines;
  for (const auto& c : registry_.Commands()) {
    lines.push_back(registry::JoinWords(c->Hierarchy));
    EXPECT_TRUE(c->Showfunc && c->JSONFunc) << lines.back();
  }
  std::vector<std::string> expected;
  for (const auto& l : registry::testing::FullAgentCommandLines()) {
    // rfind with position 0 tests for a prefix only. The vectors are compared element by element,
    // so a command registered out of listing order fails, as does a missing or extra one.
    if (l.rfind("show velmesh ", 0) == 0) expected.push_back(l);
  }
  EXPECT_EQ(lines, expected);
  Fill();
  EXPECT_EQ(Text("show velmesh servers and more words"), Text("show velmesh servers"));
}

TEST_F(CommandsTest, Clients) {
  Fill();
  RegisterCliCommands(view_, registry_);
  EXPECT_EQ(Text("show velmesh clients"),
            "\n\r"
            "Address          Remote Root Distance  Reputation Score  Active  Capabilities       "
            "           \n\n"
            "10.0.0.7         0                     -1.000000            *    <none>             "
            "           \n");
  EXPECT_EQ(Data("show velmesh clients").dump(),
            R"({"peers":[{"address":"10.0.0.7","remote_root_distance_ns":0,)"
            R"("reputation_score":-1.0,"active":true,"capabilities":[]}]})");
}

TEST_F(CommandsTest, Servers) {
  Fill();
  RegisterCliCommands(view_, registry_);
  // Root distances print rounded; JSON truncates. The monitor-only server without a session
  // shows an empty Active cell and an error of source of 1e9.
  EXPECT_EQ(Text("show velmesh servers"),
            "\n\r"
            "Address          Remote Root Distance  Local Error Of Source  Active  Capabilities  "
            "                \n\n"
            "10.0.0.5         101                   250                       *    "
            "utcsource:indirect, hqosc     \n"
            "10.0.0.6         2500000000            1000000000                     <none>        "
            "                \n");
  // 100.7 is cut to 100 here and rounds to 101 above, while 250.4 gives 250 both ways. A
  // capability with an empty value is written as its bare name, without the colon.
  EXPECT_EQ(Data("show velmesh servers").dump(),
            R"({"peers":[{"address":"10.0.0.5","remote_root_distance_ns":100,)"
            R"("local_error_of_source_ns":250,"active":true,)"
            R"("capabilities":["utcsource:indirect","hqosc"]},)"
            R"({"address":"10.0.0.6","remote_root_distance_ns":2500000000,)"
            R"("local_error_of_source_ns":1000000000,"active":false,"capabilities":[]}]})");
}

// The monitor-only server takes an inbound seat too: 2 servers and 1 unfilled make 3, and 1 client
// and 3 unfilled make 4. The root distance of 351.1 gives 351 whether rounded or cut, so text and
// JSON agree.
TEST_F(CommandsTest, Seats) {
  Fill();
  RegisterCliCommands(view_, registry_);
  // Our root distance: the active server's 100.7 plus its error of source 250.4.
  EXPECT_EQ(Text("show velmesh seats"), std::string("\n\r") + "My ID is: " + kSelf +
                                            "\n\r"
                                            "My RootDistance is: 351\n\r"
                                            "\n\r"
                                            "Time sent from other peers to this peer:\n\r"
                                            "Current server peer(s): 2\n\r"
                                            "Unfilled client seats: 1\n\r"
                                            "Max seats: 3\n\r"
                                            "\n\r"
                                            "Time sent from this peer to other peers:\n\r"
                                            "Current client peer(s): 1\n\r"
                                            "Unfilled server seats: 3\n\r"
                                            "Max seats: 4\n\r");
  EXPECT_EQ(Data("show velmesh seats").dump(),
            std::string(R"({"my_id":")") + kSelf +
                R"(","my_root_distance_ns":351,"seats":[)"
                R"({"direction":"inbound","current":2,"unfilled":1,"max_seats":3},)"
                R"({"direction":"outbound","current":1,"unfilled":3,"max_seats":4}]})");
}

TEST_F(CommandsTest, Capacity) {
  Fill();
  RegisterCliCommands(view_, registry_);
  // g's only address has no IP.
  EXPECT_EQ(Text("show velmesh capacity"),
            std::string("\n\r") +
                "Address          Root Distance  Seats Available  Peer ID                      "
                "                            Capabilities                    Blacklisted         "
                "\n\n"
                "10.0.0.8         300            2                " +
                kF +
                "    utcsource:direct                Yes: for 3 periods  \n\r"
                "<no ip>          40             1                " +
                kG + "    <none>                          No                  \n\r");
  // blacklist_periods appears only for the blacklisted peer; the other object leaves the key out
  // instead of giving 0.
  EXPECT_EQ(Data("show velmesh capacity").dump(),
            std::string(R"({"peers":[{"address":"10.0.0.8","root_distance_ns":300,)") +
                R"("seats_available":2,"peer_id":")" + kF +
                R"(","capabilities":["utcsource:direct"],"blacklisted":true,)"
                R"("blacklist_periods":3},{"address":"<no ip>","root_distance_ns":40,)"
                R"("seats_available":1,"peer_id":")" +
                kG + R"(","capabilities":[],"blacklisted":false}]})");
}

// The node's own id is absent because Peers() leaves it out. Rows end in \r\n here, but in \n\r in
// the capacity table.
TEST_F(CommandsTest, Network) {
  Fill();
  RegisterCliCommands(view_, registry_);
  const std::string pad = "  ";  // the Peer ID column is 55 wide; ids are 53
  EXPECT_EQ(Text("show velmesh network"),
            std::string("\n\r") +
                "Address          Status           Peer ID                                       "
                "         \n\n" +
                "10.0.0.5         Connected        " + kS1 + pad + "\r\n" +
                "<no ip>          CanConnect       " + kS2 + pad + "\r\n" +
                "<no ip>          CannotConnect    " + kC + pad + "\r\n" +
                "10.0.0.8         Connected        " + kF + pad + "\r\n" +
                "<no ip>          (unrecognized)   " + kG + pad + "\r\n");
  // The raw string with (unrecognized) needs the x delimiter, because the )" inside it would end a
  // plain R"( literal.
  EXPECT_EQ(Data("show velmesh network").dump(),
            std::string(R"({"peers":[{"address":"10.0.0.5","status":"Connected","peer_id":")") +
                kS1 + R"("},{"address":"<no ip>","status":"CanConnect","peer_id":")" + kS2 +
                R"("},{"address":"<no ip>","status":"CannotConnect","peer_id":")" + kC +
                R"("},{"address":"10.0.0.8","status":"Connected","peer_id":")" + kF +
                R"x("},{"address":"<no ip>","status":"(unrecognized)","peer_id":")x" + kG +
                R"("}]})");
}

// A reservation without domains or occupants leaves out those lines, and in JSON the keys, rather
// than printing them empty.
TEST_F(CommandsTest, Reservations) {
  Fill();
  RegisterCliCommands(view_, registry_);
  EXPECT_EQ(Text("show velmesh reservations"),
            "\n\r"
            "-- Reservation 0 --\n\r"
            "Minimum preference score: 10\n\r"
            "Seats total: 2\n\r"
            "Seats occupied: 1\n\r"
            "Domains allowed: 115\n\r"
            "Peer IPs :\n\r"
            "- 10.0.0.7\n\r"
            "\n\r"
            "-- Reservation 1 --\n\r"
            "Minimum preference score: 0\n\r"
            "Seats total: 2\n\r"
            "Seats occupied: 0\n\r"
            "\n\r");
  EXPECT_EQ(Data("show velmesh reservations").dump(),
            R"({"reservations":[{"index":0,"minimum_score":10,"seats_total":2,)"
            R"("seats_occupied":1,"domains_allowed":[115],"occupying_peer_ips":["10.0.0.7"]},)"
            R"({"index":1,"minimum_score":0,"seats_total":2,"seats_occupied":0}]})");
}

TEST_F(CommandsTest, ANodeAloneShowsEmptyTables) {
  FakeMeshNetwork lone;
  FakeMeshHost& h = lone.Add("10.0.0.1", FixedKey(1));
  // The fixture's own host would still list the five others on net_, so the network table needs a
  // host that is alone. The other tables are empty because Fill is not called.
  view_.host = &h;
  RegisterCliCommands(view_, registry_);
  const std::string peers_head =
      "Address          Remote Root Distance  Local Error Of Source  Active  Capabilities      "
      "            \n\n";
  EXPECT_EQ(Text("show velmesh servers"), "\n\r" + peers_head + "No peers found\n");
  EXPECT_THAT(Text("show velmesh clients"), ::testing::EndsWith("\n\nNo peers found\n"));
  EXPECT_THAT(Text("show velmesh capacity"),
              ::testing::EndsWith("Blacklisted         \n\nNo capacity peers found\n"));
  EXPECT_THAT(Text("show velmesh network"),
              ::testing::EndsWith("Peer ID                                                "
                                  "\n\nNo network peers found\n"));
  for (const char* w : {"clients", "servers", "capacity", "network"}) {
    EXPECT_EQ(Data(std::string("show velmesh ") + w).dump(), R"({"peers":[]})") << w;
  }
}

// The text form returns the message as its output, while the JSON form puts it in the error field
// under a slightly different name. The flag is set before the commands are registered.
TEST_F(CommandsTest, NotEnabled) {
  view_.enabled = false;
  RegisterCliCommands(view_, registry_);
  for (const auto& c : registry_.Commands()) {
    EXPECT_EQ(c->Showfunc({}, nullptr), "Velmesh not enabled");
    const auto reply = c->JSONFunc({});
    ASSERT_TRUE(reply.error.has_value());
    EXPECT_EQ(reply.error->message, "PTPVelmesh not enabled");
  }
  EXPECT_EQ(ConnectednessText(4), "Limited");
  EXPECT_EQ(ConnectednessText(-1), "(unrecognized)");
}

}  // namespace
}  // namespace quorvane::velmesh
