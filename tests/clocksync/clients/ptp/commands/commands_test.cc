// The PTP commands through the command registry, against an engine state made of real ports in a
// controller without sockets: a plain client following a master, a multicast server, a unicast
// server and a mesh feed filed under two keys. Then the commands without a controller, and the
// peer-information commands with the identity file they write.
#include "clocksync/clients/ptp/commands/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "announce_builder.h"
#include "clocksync/clients/ptp/client/client_port.h"
#include "clocksync/clients/ptp/server/server_port.h"
#include "clocksync/clients/ptp/server/unicast_grants.h"
#include "common/json_writer.h"
#include "config/peer_identity.h"
#include "interactive/registry/show.h"
#include "support/temp_dir.h"

namespace quorvane::ptp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Shows up in the listings as {001B21FFFE010203}, so the kLocal constants below spell out these
// same eight bytes and have to change with them.
ClockIDField FixedIdentity() { return ClockIDField{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 1, 2, 3}}; }

// Client ports are given a sink to submit their offsets to. This one drops them, because the tests
// look at command output and port state and not at measurements.
class NullSink final : public ObservationSink {
 public:
  void Submit(servo::offsets::SingleObservation&) override {}
};

// Each client port gets a transport of its own from the factory, and whatever the port sends ends
// here, so no test needs a network.
class NullTransport final : public PortTransport {
 public:
  void Send(bool, std::span<const uint8_t>, const net::Endpoint&) override {}
};

// Also builds lookup keys: the tests pass an empty peer id to KeyForSource and still find the port
// configured as "gm-a", so the key does not depend on the peer id. The domain does count, and a
// serving source has to be looked up with the interface it was configured with.
sources::TimeSourceConfiguration Source(uint8_t domain, std::string peer_id,
                                        std::string iface = "") {
  sources::TimeSourceConfiguration s;
  s.external_clock_config.protocol = "ptp";
  s.external_clock_config.domain = domain;
  s.external_clock_config.peer_id = std::move(peer_id);
  s.external_clock_config.interface = std::move(iface);
  return s;
}

// A file that cannot be opened reads as an empty string, so a missing identity file fails the
// substring checks of the caller instead of raising an error here.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The engine: ports made by the agent's factories (server ports for serving sources, client ports
// for the rest), identities in a store over a file of the test's own.
class EngineTest : public ::testing::Test {
 protected:
  // The path of the identity file comes from a lambda that builds it from dir_ on each call, so
  // dir_ has to outlive identities_. The same goes for config_lock_, which is passed in from the
  // fixture and therefore has to be declared before identities_.
  EngineTest()
      : store_(cfg_),
        foreign_(ForeignClocksHooks{&timers_, [](const logging::AnnotationLogEntry&) {},
                                    [] { return false; }, [](auto) {}}),
        identities_([this] { return (dir_ / "peerids.json").string(); }, config_lock_,
                    [](std::string_view) {}) {
    // Holds plain pointers to fixture members. sink_ is declared after the members set in the
    // initialiser list, but by the time this body runs all members exist.
    ClientPortEnv env;
    env.sink = &sink_;
    env.timers = &timers_;
    env.registry = &foreign_;
    env.seed = 1;
    env.make_transport = [](const PortSetup&) { return std::make_unique<NullTransport>(); };
    ServerPortOptions server;
    server.registry = &foreign_;
    server.make_unicast_manager = NewUnicastGrants;
    make_port_ = ServerPortFactory(server, MakeClientPortFactory(env));
  }

  // The controller is stopped while the timers, the sink and the stores its ports point to are
  // still alive; member destruction starts only after this body. The null check covers a test that
  // ends before Make() has run.
  ~EngineTest() override {
    if (controller_) controller_->Stop();
    done_.Stop();
  }

  // Builds and starts the controller, then registers the commands on it. Call it once per test,
  // directly or through MakeEngine(): a second call would destroy the controller whose pointer the
  // commands were registered with.
  Controller& Make() {
    ControllerOptions o;
    // Packets enter through Deliver() instead. With no socket open, "show ptp sockets" prints just
    // its header although global sockets are enabled on the next line.
    o.open_sockets = false;
    o.enable_global_sockets = true;
    ControllerDeps deps;
    deps.store = &store_;
    deps.timers = &timers_;
    deps.make_port = make_port_;
    deps.identities = &identities_;
    deps.annotate = [](const logging::AnnotationLogEntry&) {};
    deps.publish_load = [](const logging::PTPLoadLogEntry&) {};
    controller_ = std::make_unique<Controller>(done_, o, std::move(deps), FixedIdentity());
    controller_->Start();
    CommandDeps cd;
    cd.foreign_clocks = &foreign_;
    // Reads now_ at each call, so a test can move the time after the commands have been
    // registered.
    cd.now = [this] { return now_; };
    RegisterCliCommands(controller_.get(), registry_, cd);
    return *controller_;
  }

  // The fixture state: a plain client following 10.77.0.1, a multicast and a unicast server on
  // "lo" (port number 1), and a mesh feed on local port 1001 in domain 115.
  void MakeEngine() {
    // The order of these calls is part of the expected results: the peer table lists ports as they
    // were registered, and the first server on "lo" gets port number 1 while the second gets
    // 10000. A failed ASSERT returns from this function only, not from the test that called it.
    Controller& c = Make();
    ASSERT_TRUE(c.ConfigureTimeSource(Source(0, "gm-a")));
    auto multicast = Source(24, "srv-m", "lo");
    multicast.external_clock_config.serve_multicast = true;
    ASSERT_TRUE(c.ConfigureTimeSource(multicast));
    auto unicast = Source(25, "srv-u", "lo");
    unicast.external_clock_config.serve_unicast = true;
    ASSERT_TRUE(c.ConfigureTimeSource(unicast));

    // The peer id is left empty on purpose, since the key is found without it. client_ is kept so
    // that tests can look at the port's offsets directly.
    client_ = ClientPortOf(*c.PortFor(c.KeyForSource(Source(0, "").external_clock_config)));
    ASSERT_NE(client_, nullptr);
    ForeignClock master;
    master.PortID = test::Port(1);
    const AnnounceMessage a = test::MakeAnnounce({});
    std::array<uint8_t, 128> buf{};
    master.message =
        test::MakeMessage(std::span(buf.data(), Encode(std::span(buf), a)), "10.77.0.1");
    master.announceMessage = a;
    client_->DoBMCReset(master);

    // A mesh feed: its own port, filed under the remote identity and the local port number.
    PortSetup feed;
    // This port is built by calling the factory directly, so the steps taken elsewhere on the way
    // through ConfigureTimeSource are done by hand here: key, source, local identity and peer
    // record.
    feed.key.domain = 115;
    feed.source = Source(115, "mesh-b");
    feed.local_identity = {FixedIdentity(), 1001};
    feed.peer_info = std::make_shared<PeerInfo>(&identities_);
    // Creates the record for "mesh-b", which is why that name can be found by the peer-information
    // commands and later appears in the identity file.
    feed.peer_info->NewIdentity("mesh-b");
    mesh_port_ = make_port_(feed);
    mesh_ = ClientPortOf(*mesh_port_);
    ASSERT_NE(mesh_, nullptr);
    // One port now has two entries in the controller. Listings have to fold them into one row,
    // while commands that count entries report both.
    c.RegisterMeshPort(test::Port(9, 7), 1001, mesh_port_);
  }

  std::string Run(const std::string& line) { return registry_.ProcessCmd(line, nullptr); }
  // A failed status is reported with the registry's message but does not stop the test; the data
  // is then serialised to a string, so the JSON checks compare key order as well as values.
  std::string RunJSON(const std::string& line) {
    auto r = registry::ProcessShowCommandJSON(registry_, line);
    EXPECT_EQ(r.Status, registry::ShowJSONStatus::kSuccess) << r.Message;
    return ToJSON(r.Data).value();
  }

  // Members are destroyed in reverse order, so the order of declaration matters: ports and
  // registry go first, then the controller, then the stores, timers and lock they use, and the
  // directory holding the identity file goes last.
  test_support::TempDir dir_{"qv-ptpcmd"};
  config::Config cfg_;
  sources::TimeSourceStore store_;
  StopSignal done_;
  servo::offsets::ManualTimerService timers_;
  ForeignClocksRegistry foreign_;
  std::mutex config_lock_;
  config::PeerIdentities identities_;
  NullSink sink_;
  PortFactory make_port_;
  // The clock as the commands see it. It stands still unless a test moves it, so ages in the
  // output are exact.
  Time now_{};
  std::unique_ptr<Controller> controller_;
  registry::Registry registry_;
  // Null until MakeEngine() has run; tests that call only Make() must not use client_, mesh_port_
  // or mesh_.
  std::shared_ptr<ClientPort> client_;
  // The feed as the controller files it; mesh_ is what ClientPortOf returns for it, used to reach
  // its offsets.
  std::shared_ptr<Port> mesh_port_;
  std::shared_ptr<ClientPort> mesh_;
};

// A command line and the complete answer expected for it, compared as a whole and not by prefix.
struct Row {
  std::string line;
  std::string want;
};

// Rows run in order against the same engine, so a row may rely on what earlier rows changed. A
// mismatch names the command and the remaining rows still run.
void ExpectRows(const std::vector<Row>& rows, const std::function<std::string(std::string)>& run) {
  for (const Row& r : rows) EXPECT_EQ(run(r.line), r.want) << r.line;
}

// The local port number of the plain client, 999, is also the number the one-port commands below
// use to address it.
constexpr char kLocal999[] = "{001B21FFFE010203}:999";
constexpr char kLocal1[] = "{001B21FFFE010203}:1";
// A second serving port on the same interface gets a number of its own.
constexpr char kLocal10000[] = "{001B21FFFE010203}:10000";
// Printed as the remote port by ports that have no master: both servers and the mesh feed.
constexpr char kNoPort[] = "{0000000000000000}:0";

// The mesh feed has two entries in the controller but must appear as a single row, placed where it
// was registered, after the three configured sources.
TEST_F(EngineTest, PeersListEachPortOnceInRegistrationOrder) {
  MakeEngine();
  const std::string header =
      "Peer id\tRemote IP\tDomain\tErrorOfSource\tSync Int\tDelayReq Int\tLocal Port ID\t\t"
      "Remote Port ID\r\n\r\n";
  // Only gm-a has a master, so only its row shows a remote address and a real remote port id. The
  // error of one second (1000000000 ns) and the intervals of 127 are what ports report that have
  // measured nothing yet. The blank before the tab after the error is part of the format.
  EXPECT_EQ(Run("show ptp peers"),
            header + "gm-a\t10.77.0.1\t0\t1000000000 \t127\t\t127\t\t" + kLocal999 +
                "\t{001B21FFFE010201}:1\r\n"
                "srv-m\t\t\t24\t1000000000 \t127\t\t127\t\t" +
                kLocal1 + "\t" + kNoPort + "\r\n" + "srv-u\t\t\t25\t1000000000 \t127\t\t127\t\t" +
                kLocal10000 + "\t" + kNoPort + "\r\n" +
                "mesh-b\t\t\t115\t1000000000 \t127\t\t127\t\t{001B21FFFE010203}:1001\t" + kNoPort +
                "\r\n");
  // The same rows as JSON. Where the text table leaves the remote address column empty, the JSON
  // object has no "remote_ip" key at all, so readers must treat it as optional.
  EXPECT_EQ(
      RunJSON("show ptp peers"),
      std::string(R"({"peers":[)") +
          R"({"peer_id":"gm-a","remote_ip":"10.77.0.1","domain":0,)"
          R"("error_of_source_ns":1000000000,"interval_sync_pps":127,)"
          R"("interval_delay_req_pps":127,"local_port_id":"{001B21FFFE010203}:999",)"
          R"("remote_port_id":"{001B21FFFE010201}:1"},)"
          R"({"peer_id":"srv-m","domain":24,"error_of_source_ns":1000000000,)"
          R"("interval_sync_pps":127,"interval_delay_req_pps":127,)"
          R"("local_port_id":"{001B21FFFE010203}:1","remote_port_id":"{0000000000000000}:0"},)"
          R"({"peer_id":"srv-u","domain":25,"error_of_source_ns":1000000000,)"
          R"("interval_sync_pps":127,"interval_delay_req_pps":127,)"
          R"("local_port_id":"{001B21FFFE010203}:10000","remote_port_id":"{0000000000000000}:0"},)"
          R"({"peer_id":"mesh-b","domain":115,"error_of_source_ns":1000000000,)"
          R"("interval_sync_pps":127,"interval_delay_req_pps":127,)"
          R"("local_port_id":"{001B21FFFE010203}:1001",)"
          R"("remote_port_id":"{0000000000000000}:0"}]})");

  // A feed that stops leaves both entries.
  controller_->UnregisterMeshPort(test::Port(9, 7), 1001);
  // The table hides duplicates, so one entry left behind would still show the feed once. Its
  // absence proves that both entries are gone.
  EXPECT_THAT(Run("show ptp peers"), ::testing::Not(HasSubstr("mesh-b")));
}

// With no source configured, both views still give their frame: a header in text and an empty
// array, not null, in JSON.
TEST_F(EngineTest, EmptyTableAndSockets) {
  Make();
  EXPECT_EQ(Run("show ptp peers"),
            "Peer id\tRemote IP\tDomain\tErrorOfSource\tSync Int\tDelayReq Int\tLocal Port ID\t\t"
            "Remote Port ID\r\n\r\n");
  EXPECT_EQ(RunJSON("show ptp peers"), R"({"peers":[]})");
  // Without sockets the view has only its header.
  EXPECT_EQ(Run("show ptp sockets"), "Type\t\tSocket\t\tInterface\t\tPort\r\n");
  EXPECT_EQ(RunJSON("show ptp sockets"), R"({"sockets":[]})");
  // Called directly with a pair of port numbers, because the controller of this fixture opens no
  // sockets that could fill the view. Each number of the pair gets a line, in the order given.
  EXPECT_EQ(FormatPTPSockets(std::make_pair<uint16_t, uint16_t>(319, 320)),
            "Type\t\tSocket\t\tInterface\t\tPort\r\n"
            "L4 (udp)\tGlobal\t\t   *  \t\t\t319\r\n"
            "L4 (udp)\tGlobal\t\t   *  \t\t\t320\r\n");
}

// Arguments are checked from left to right: their count first, then the port id, then the domain.
// Well-formed arguments that match no port give an empty answer, not an error.
TEST_F(EngineTest, OnePortViewsParseTheirArgumentsAndFindThePort) {
  MakeEngine();
  const std::string no_unicast =
      "-- Major Timeslots --\nunicast not enabled on this port\n\n"
      "-- Minor Timeslots --\nunicast not enabled on this port\n\n";
  // The rows that cut numbers: 65537 - 65536 = 1 and 280 - 256 = 24, so "65537 280" reaches the
  // same multicast server as "1 24", while -1 becomes 65535, which no port has. In "+1 2x" the
  // plus sign is accepted, so the complaint is about the domain. The wording for a bad domain
  // differs between timeslots and the other two views.
  ExpectRows(
      {
          {"show ptp peer eos 1", "usage: show ptp peer eos <localport id> <ptp domain>"},
          {"show ptp peer eos x 0", "unable to parse localport id: x"},
          {"show ptp peer eos 999 y", "unable to ptp domain: y"},
          {"show ptp peer eos 999 7", ""},  // no such port
          {"show ptp peer subscription",
           "usage: show ptp peer subscription <localport id> <ptp domain>"},
          {"show ptp peer subscription +1 2x", "unable to ptp domain: 2x"},
          {"show ptp peer subscription 999 0", ""},  // multicast: no negotiation
          {"show ptp peer timeslots", "usage: show ptp peer timeslots <localport id> <ptp domain>"},
          {"show ptp peer timeslots 1 y", "unable to parse ptp domain: y"},
          {"show ptp peer timeslots 999 0", "server not running"},
          {"show ptp peer timeslots 1 24", no_unicast},
          // Port ids keep their low 16 bits, domains their low 8.
          {"show ptp peer timeslots 65537 280", no_unicast},
          {"show ptp peer timeslots -1 24", ""},
          {"show ptp peer timeslots 1 7", ""},
      },
      [this](const std::string& l) { return Run(l); });

  // The history ring of a fresh client: numbered lines, C rounding.
  EXPECT_THAT(Run("show ptp peer eos 999 0"), StartsWith("0: 0\r\n1: 0\r\n2: 0\r\n"));
  // Port 10000 in domain 25 is the unicast server, the one port here that has timeslot wheels to
  // print.
  const std::string wheels = Run("show ptp peer timeslots 10000 25");
  EXPECT_THAT(wheels, StartsWith("-- Major Timeslots --\n[Timeslot ] Subscriptions  | "));
  EXPECT_THAT(wheels, HasSubstr("\n\n-- Minor Timeslots --\n[Timeslot ] "));
  // Neighbouring columns are 32 slots apart (31, 63, 95, 127), so 128 slots fill four columns of
  // 32 lines, and this is the closing line of a wheel. The last cell has one blank less than the
  // others because no separator follows it.
  EXPECT_THAT(wheels, HasSubstr("[31       ] 0              | [63       ] 0              | "
                                "[95       ] 0              | [127      ] 0             \n\n"));
}

// Changes go to the Announce contents a server starts from, read back here through
// StockAnnounce(). Clients have none to change, so they refuse.
TEST_F(EngineTest, AnnounceUpdateReachesServersAndReportsClients) {
  MakeEngine();
  const std::string usage =
      "set ptp peer announce update [<local_port_id>|all] [flag_field:<uint16> | "
      "current_utc_offset:<int16> | clock_class:<uint8> | clock_accuracy:<uint8> | "
      "offset_scaled_log_variance: <uint16> | steps_removed: <uint16> | time_source:<uint8>]"
      "\n\nE.g. \"set ptp peer announce update 5 clock_class:248 steps_removed:2\"";
  // A target without a field, even "all", gets the usage text. A word without a colon is named as
  // invalid, and a valid port number that no entry has is no error: it answers OK with a count of
  // zero.
  ExpectRows(
      {
          {"set ptp peer announce update", usage},
          {"set ptp peer announce update all", usage},
          {"set ptp peer announce update x clock_class:6", "Error not a valid port ID"},
          {"set ptp peer announce update 1 clock_class:6 clock_class",
           "Invalid parameter: clock_class\n"},
          // Every entry, the mesh feed twice; the plain client's refusal wins.
          {"set ptp peer announce update all clock_class:6",
           "UPDATE FAILED: Error: Not running as a server"},
          {"set ptp peer announce update 999 clock_class:6",
           "UPDATE FAILED: Error: Not running as a server"},
          {"set ptp peer announce update 4242 clock_class:6", "UPDATE OK: Instances updated: 0"},
      },
      [this](const std::string& l) { return Run(l); });

  // Port 1: the first server only; values cut to their fields, unknown keys and non-numbers
  // skipped.
  auto* multicast = dynamic_cast<ServerPort*>(
      controller_->PortFor(controller_->KeyForSource(Source(24, "", "lo").external_clock_config))
          .get());
  // The cast gives null for a port that is not a server, so this also proves that the factory made
  // a server port for the multicast source.
  ASSERT_NE(multicast, nullptr);
  // A copy taken before the command, needed to show that the refused time_source value left that
  // field as it was.
  const AnnounceMessage before = multicast->server().StockAnnounce();
  EXPECT_EQ(Run("set ptp peer announce update 65537 clock_class:135 steps_removed:70000 "
                "current_utc_offset:40000:9 time_source:x colour:3"),
            "UPDATE OK: Instances updated: 1");
  // Port 65537 is cut to 1, which only the multicast server has, hence the count of one. 70000
  // becomes 4464 in an unsigned 16-bit field and 40000 becomes -25536 in a signed one; the ":9"
  // after the second colon is ignored.
  const AnnounceMessage after = multicast->server().StockAnnounce();
  EXPECT_EQ(after.GrandmasterClockQuality.ClockClass, 135);
  EXPECT_EQ(after.StepsRemoved, 70000 - 65536);
  EXPECT_EQ(after.CurrentUtcOffset, 40000 - 65536);
  EXPECT_EQ(after.TimeSource, before.TimeSource);
}

TEST_F(EngineTest, MonitorOnlyCountsEntriesAndSwitchesClients) {
  MakeEngine();
  // Both the target and the word are required. As with the announce command, a number that matches
  // nothing gives a count of zero and not an error.
  ExpectRows(
      {
          {"set ptp peer monitoronly all",
           "set ptp peer monitoronly [<local_port_id>|all] [enable|disable]\n\n"
           "E.g. \"set ptp peer monitoronly 5 enable\""},
          {"set ptp peer monitoronly y enable", "Error not a valid port ID"},
          {"set ptp peer monitoronly 4242 enable", "Instances updated: 0"},
      },
      [this](const std::string& l) { return Run(l); });

  // "enable" lets the peer steer; any other word makes it monitor-only.
  EXPECT_EQ(Run("set ptp peer monitoronly all disable"), "Instances updated: 5");
  // The count of five is three configured ports plus the mesh feed under each of its two keys.
  // Servers are counted too, although the switch is checked here only on the two clients.
  EXPECT_TRUE(client_->offsets()->monitor_only());
  EXPECT_TRUE(mesh_->offsets()->monitor_only());
  // 66537 - 65536 = 1001, the local port number of the feed. Addressed by number the feed counts
  // once, unlike with "all", and the plain client must stay monitor-only.
  EXPECT_EQ(Run("set ptp peer monitoronly 66537 enable"), "Instances updated: 1");
  EXPECT_FALSE(mesh_->offsets()->monitor_only());
  EXPECT_TRUE(client_->offsets()->monitor_only());
  EXPECT_EQ(Run("set ptp peer monitoronly 999 enable"), "Instances updated: 1");
  EXPECT_FALSE(client_->offsets()->monitor_only());
  // Goes from enabled back to monitor-only with a word that is neither of the two in the usage
  // text.
  EXPECT_EQ(Run("set ptp peer monitoronly all anything"), "Instances updated: 5");
  EXPECT_TRUE(client_->offsets()->monitor_only());
}

// Switching logging off stops new records but keeps the old ones visible; it is switching it on
// again that clears the table.
TEST_F(EngineTest, PacketStatisticsKeepRecordsWhenSwitchedOff) {
  Controller& c = Make();
  EXPECT_EQ(Run("show ptp packet stats"), "\n\rMessage logging is: disabled\n\n\r");
  EXPECT_EQ(Run("set ptp packet stats enable"), "ptp packet stats enabled\n");
  // Three Syncs from two senders. The repeated address has to be added to the existing record, so
  // two records are expected and not three.
  for (const char* sender : {"10.0.0.2", "10.0.0.1", "10.0.0.2"}) {
    SyncMessage m;
    m.Hdr = NewHeader(SYNC);
    m.Hdr.DomainNumber = 4;
    MessageData d;
    d.bytes_read = Encode(std::span<uint8_t>(d.data), m);
    // Deliver() takes the datagram as a socket would have handed it over. No interface is set,
    // which is why the expected text has nothing after "Interface: ".
    d.source = net::Resolve(sender, 319).value();
    d.port = 319;
    c.Deliver(d);
  }
  const auto records = c.MessageLoggingRecords();
  // Must be an ASSERT, because the lines below index into the records.
  ASSERT_EQ(records.size(), 2u);
  // Builds the expected block for a record from the record's own packet counts. The stale line,
  // when there is one, comes after the packet table and before the closing line.
  const auto row = [&](const MessageSrcRecord& r, const std::string& stale) {
    return "Interface:  - PTP Domain: 4 - Src IP: " + r.SrcIP + " - TS Type: SW\n" +
           FormatPacketStats("NORMAL", "ERR_QUEUE", r.Packets) + stale + "\n\r";
  };
  // Fresh records: no age line. Five seconds and a bit is not stale yet.
  now_ = records[1].LastTimeUpdated + std::chrono::milliseconds(5500);
  EXPECT_EQ(Run("show ptp packet stats"),
            "\n\rMessage logging is: enabled\n\n\r" + row(records[0], "") + row(records[1], ""));

  EXPECT_EQ(Run("set ptp packet stats disable"), "ptp packet stats disabled\n");
  // 65.9 seconds are printed as 1m5s: the age is cut to whole seconds, not rounded.
  now_ = records[1].LastTimeUpdated + std::chrono::milliseconds(65'900);
  const std::string out = Run("show ptp packet stats");
  EXPECT_THAT(out, StartsWith("\n\rMessage logging is: disabled\n\n\r"));
  // The age is checked for records[1] only, since now_ was set from it; the other record was
  // updated at another moment and its age could differ. The line below therefore looks just for an
  // address, with a trailing blank so that a longer address cannot match.
  EXPECT_THAT(out, HasSubstr(row(records[1], "  (stale: time since last update: 1m5s)\n")));
  EXPECT_THAT(out, HasSubstr("Src IP: 10.0.0.1 "));

  // Enabling again starts from an empty table.
  Run("set ptp packet stats enable");
  EXPECT_EQ(Run("show ptp packet stats"), "\n\rMessage logging is: enabled\n\n\r");
}

// Clocks are listed by context, here domain 0 before domain 24, although domain 24 is added first.
TEST_F(EngineTest, ForeignClocksAlignEachClockBlock) {
  Make();
  EXPECT_EQ(Run("show ptp foreign clocks"), "");
  // Encodes an Announce and feeds it to the context of the given key, as if it had arrived on the
  // given interface from spec.sender. The ASSERT inside leaves only the lambda; a clock that was
  // refused then also shows up as a missing block below.
  const auto add = [&](const ContextKey& key, const test::AnnounceSpec& spec,
                       const std::string& iface) {
    auto context = foreign_.CreateForeignClocksContext(key);
    const AnnounceMessage a = test::MakeAnnounce(spec);
    std::array<uint8_t, 128> buf{};
    ASSERT_TRUE(context->ParseAnnounceMessage(
        iface, test::MakeMessage(std::span(buf.data(), Encode(std::span(buf), a)), spec.sender)));
  };
  // The two keys differ only in their domain, which is enough to give each clock a context of its
  // own.
  ContextKey k0;
  k0.domain = 0;
  ContextKey k24;
  k24.domain = 24;
  add(k24,
      {.source = test::Port(2),
       .domain = 24,
       .clock_class = 6,
       .accuracy = 0x21,
       .variance = 0x4E5D,
       .sender = "10.77.0.2"},
      "eth1");
  add(k0, {}, "eth0");
  // Each block has its own header, and its columns are padded to the widest cell of that block,
  // plus one blank, also at the line ends. The hex values of the second clock are printed in
  // decimal: 0x21 is 33 and 0x4E5D is 20061. The first clock shows the defaults of the announce
  // builder.
  EXPECT_EQ(Run("show ptp foreign clocks"),
            "Interface Src IP    Domain Port Identify        \n"
            "eth0      10.77.0.1 0      {001B21FFFE010201}:1 \n"
            "          |\n"
            "          +---> Accuracy 254   \n"
            "          +---> Class    248   \n"
            "          +---> OSLV     65535 \n"
            "\n"
            "Interface Src IP    Domain Port Identify        \n"
            "eth1      10.77.0.2 24     {001B21FFFE010202}:1 \n"
            "          |\n"
            "          +---> Accuracy 33    \n"
            "          +---> Class    6     \n"
            "          +---> OSLV     20061 \n"
            "\n");
}

// Registering with a null controller must work, so that the commands exist and explain themselves
// instead of being unknown to the registry.
TEST(PtpCommandsWithoutController, AnswerNotEnabled) {
  registry::Registry reg;
  RegisterCliCommands(nullptr, reg);
  for (const char* line : {
           "show ptp sockets",
           "show ptp peers",
           "show ptp peer subscription 1 0",
           "show ptp peer eos 1 0",
           "show ptp packet stats",
           "show ptp peer timeslots 1 0",
           "set ptp packet stats enable",
           "set ptp packet stats disable",
           "set ptp peer announce update all clock_class:6",
           "set ptp peer monitoronly all enable",
       }) {
    EXPECT_EQ(reg.ProcessCmd(line, nullptr), "PTP not enabled") << line;
  }
  // The peer-information commands answer differently: without a controller a peer id is simply one
  // that cannot be found.
  EXPECT_EQ(reg.ProcessCmd("show ptp peer info data gm", nullptr), "Client not found");
}

// Parses the whole text or nothing. It does not cut numbers: 66537 comes back as it is, and
// narrowing to a port or domain is left to the commands. Twenty nines do not fit in 64 bits and
// give no value instead of a wrapped one.
TEST(ParseSignedDecimal, AcceptsOneSignAndDigitsOnly) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> rows = {
      {"0", 0},
      {"+12", 12},
      {"-1", -1},
      {"66537", 66537},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"1x", std::nullopt},
      {" 1", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(ParseSignedDecimal(text), want) << text;
}

// ---- Peer information -------------------------------------------------------------------------

TEST_F(EngineTest, PeerInfoUnknownPeerAndUsage) {
  MakeEngine();
  // The lookups carry complete arguments, so they get as far as the peer id; the usage rows name a
  // known peer and leave out what follows. The JSON forms of add and delete share the usage text
  // of the plain ones, and the one for jsondata spells it json_data, so the strings have to be
  // kept as they are.
  ExpectRows(
      {
          {"show ptp peer info data nobody", "Client not found"},
          {"show ptp peer info associations nobody", "Client not found"},
          {"show ptp peer info jsondata nobody", "Client not found"},
          {"show ptp peer info jsonassociations nobody", "Client not found"},
          {"set ptp peer info data nobody x", "Client not found"},
          {"set ptp peer info jsondata nobody 1", "Client not found"},
          {"set ptp peer info associations add nobody x", "Client not found"},
          {"set ptp peer info associations delete nobody 0", "Client not found"},
          {"set ptp peer info jsonassociations add nobody 1", "Client not found"},
          {"set ptp peer info jsonassociations delete nobody 0", "Client not found"},
          // Peer ids match exactly.
          {"show ptp peer info data GM-A", "Client not found"},
          {"show ptp peer info data", "usage: show ptp peer info data <peer id>"},
          {"show ptp peer info associations", "usage: show ptp peer info associations <peer id>"},
          {"show ptp peer info jsondata", "usage: show ptp peer info jsondata <peer id>"},
          {"show ptp peer info jsonassociations",
           "usage: show ptp peer info jsonassociations <peer id>"},
          {"set ptp peer info data gm-a", "usage: set ptp peer info data <peer id> <data>"},
          {"set ptp peer info jsondata gm-a",
           "usage: set ptp peer info json_data <peer id> <json>"},
          {"set ptp peer info associations add gm-a",
           "usage: set ptp peer info associations add <peer id> <association data>"},
          {"set ptp peer info jsonassociations add gm-a",
           "usage: set ptp peer info associations add <peer id> <association data>"},
          {"set ptp peer info associations delete gm-a",
           "usage: set ptp peer info associations delete <peer id> <association data id>"},
          {"set ptp peer info jsonassociations delete gm-a",
           "usage: set ptp peer info associations delete <peer id> <association data id>"},
      },
      [this](const std::string& l) { return Run(l); });
}

// The rows form one sequence of edits on the record of gm-a, so reordering them changes the
// answers.
TEST_F(EngineTest, PeerInfoEditsArePublishedAndFiled) {
  MakeEngine();
  // Association ids are positions, not lasting names: once "a" at 0 is deleted, "b  c" moves from
  // 1 to 0. The same holds for JSON associations, where 1 is deleted before 0. -1 is a number and
  // so out of bounds, while x is not a number. JSON data is shown with sorted keys, tabs and
  // escaped angle brackets. A deleted JSON string is reported without its quotes, a deleted object
  // in compact form.
  ExpectRows(
      {
          {"show ptp peer info associations gm-a", ""},
          {"set ptp peer info associations delete gm-a 0", "out of bounds: 0"},
          {"set ptp peer info associations add gm-a a", "added 0:{a}"},
          {"set ptp peer info associations add gm-a b  c", "added 1:{b  c}"},
          {"set ptp peer info associations delete gm-a x", "Not a number"},
          {"set ptp peer info associations delete gm-a -1", "out of bounds: -1"},
          {"set ptp peer info associations delete gm-a 0", "deleted 0:{a}"},
          {"show ptp peer info associations gm-a", "0:{b  c}\n"},
          // Blanks as typed, no line end.
          {"set ptp peer info data gm-a rack 4  row 2", "peer data set ok"},
          {"show ptp peer info data gm-a", "rack 4  row 2"},
          {"show ptp peer info jsondata gm-a", "null\n"},
          {"set ptp peer info jsondata gm-a {\"site\": \"<b>\", \"n\": 45}", "peer data set ok"},
          {"show ptp peer info jsondata gm-a",
           "{\n\t\"n\": 45,\n\t\"site\": \"\\u003cb\\u003e\"\n}\n"},
          {"set ptp peer info jsonassociations add gm-a null",
           "did not add: null is not allowed\n"},
          {"set ptp peer info jsonassociations add gm-a {\"k\": [1, 2]}",
           "added 0:{{\"k\": [1, 2]}}"},
          {"set ptp peer info jsonassociations add gm-a \"dc-1\"", "added 1:{\"dc-1\"}"},
          {"show ptp peer info jsonassociations gm-a",
           "0:{\n\t\"k\": [\n\t\t1,\n\t\t2\n\t]\n}\n1:\"dc-1\"\n"},
          {"set ptp peer info jsonassociations delete gm-a 1", "deleted 1:{dc-1}"},
          {"set ptp peer info jsonassociations delete gm-a 0", "deleted 0:{{\"k\":[1,2]}}"},
          {"set ptp peer info jsonassociations delete gm-a 0", "out of bounds: 0"},
          // Another port's record is its own; the feed is found under either of its keys.
          {"set ptp peer info data mesh-b feed", "peer data set ok"},
          {"show ptp peer info data srv-u", ""},
      },
      [this](const std::string& l) { return Run(l); });

  // The rest of the answer is the parser's own message, so only the prefix is compared. The two
  // checks that follow show that broken input changes nothing: the old value is still there and no
  // association was added.
  EXPECT_THAT(Run("set ptp peer info jsondata gm-a {\"site\": "),
              StartsWith("peer data not set: "));
  EXPECT_THAT(Run("set ptp peer info jsonassociations add gm-a [1,"), StartsWith("did not add: "));
  EXPECT_EQ(Run("show ptp peer info jsondata gm-a"),
            "{\n\t\"n\": 45,\n\t\"site\": \"\\u003cb\\u003e\"\n}\n");
  EXPECT_EQ(Run("show ptp peer info jsonassociations gm-a"), "");

  // Every change reached the store and its file.
  config::Identity stored;
  // Loads the record from the identity store under its peer id instead of asking the port, which
  // shows that the edits went further than the port's own copy.
  ASSERT_TRUE(identities_.LoadIdentity("gm-a", &stored).ok());
  EXPECT_EQ(stored.data, "rack 4  row 2");
  EXPECT_EQ(stored.associations, std::vector<std::string>{"b  c"});
  // Matched by substrings, so the test does not depend on the layout of the file.
  const std::string file = ReadFile(dir_ / "peerids.json");
  EXPECT_THAT(file, HasSubstr("rack 4  row 2"));
  EXPECT_THAT(file, HasSubstr("\"mesh-b\""));
  EXPECT_THAT(file, HasSubstr("\"srv-u\""));  // filed at port creation, although empty
}

// When two ports share a peer id, the commands read and edit the record of the first one only.
// Each port holds its own copy.
TEST_F(EngineTest, PortsLoadStoredIdentitiesAndShareOfPeerIdGoesToTheFirst) {
  config::Identity known;
  known.id = "gm-a";
  known.data = "from the file";
  // Has to come before the sources are configured, because a port picks up its stored record when
  // it is created.
  identities_.SaveIdentity(known);
  Controller& c = Make();
  // The same peer in domains 0 and 1 gives two keys and therefore two ports, both starting from
  // the stored "from the file".
  ASSERT_TRUE(c.ConfigureTimeSource(Source(0, "gm-a")));
  ASSERT_TRUE(c.ConfigureTimeSource(Source(1, "gm-a")));
  EXPECT_EQ(Run("show ptp peer info data gm-a"), "from the file");
  EXPECT_EQ(Run("set ptp peer info data gm-a first"), "peer data set ok");
  const auto first = c.PortFor(c.KeyForSource(Source(0, "").external_clock_config));
  const auto second = c.PortFor(c.KeyForSource(Source(1, "").external_clock_config));
  EXPECT_EQ(first->peer_info()->Get()->data, "first");
  // The second port keeps the copy it loaded at creation, even though the edit was made under the
  // same peer id.
  EXPECT_EQ(second->peer_info()->Get()->data, "from the file");
}

}  // namespace
}  // namespace quorvane::ptp
