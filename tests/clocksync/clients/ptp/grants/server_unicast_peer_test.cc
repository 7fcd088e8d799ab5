// ptp4l as a unicast client (unicast_master_table, slaveOnly, measure-only, software
// timestamps) of our server on a veth pair between namespaces the test makes (root and ptp4l;
// skipped otherwise). ptp4l negotiates Announce, Sync and Delay_Resp with our grant table, then
// measures from the unicast streams our tick serves and our answers to its Delay_Reqs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "clocksync/clients/ptp/common/message.h"
#include "clocksync/clients/ptp/controller/controller.h"
#include "clocksync/clients/ptp/server/server_port.h"
#include "clocksync/clients/ptp/server/unicast_grants.h"
#include "support/ptp_controller.h"
#include "support/ptp_peers.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;
using test_support::Ptp4l;
using test_support::VethPair;

size_t Offsets(const std::string& log) {
  static const std::regex re(R"(master offset\s+(-?\d+))");
  return static_cast<size_t>(
      std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator()));
}

TEST(ServerUnicastPeerTest, Ptp4lUnicastClientNegotiatesAndMeasures) {
  if (!Ptp4l::Available()) GTEST_SKIP() << "ptp4l is not installed";
  VethPair pair("qvgnt");
  if (!pair.ok()) GTEST_SKIP() << "cannot make namespaces and a veth pair (needs root)";

  Ptp4l client(
      pair.a(),
      {.interface = pair.dev_a(),
       .extra_lines = {"slaveOnly 1", "[unicast_master_table]", "table_id 1", "logQueryInterval 0",
                       std::string("UDPv4 ") + VethPair::kAddrB, "[" + pair.dev_a() + "]",
                       "unicast_master_table 1", "unicast_req_duration 60"}});

  test_support::PtpPeerController peer(
      [](ForeignClocksRegistry& registry, servo::offsets::TimerService&) {
        ServerPortOptions o;
        o.registry = &registry;
        o.make_unicast_manager = NewUnicastGrants;
        return ServerPortFactory(o, nullptr);
      });
  Controller& c = peer.controller();

  sources::TimeSourceConfiguration s;
  s.external_clock_config.protocol = "ptp";
  s.external_clock_config.domain = 0;
  s.external_clock_config.serve_multicast = true;
  s.external_clock_config.serve_unicast = true;
  s.external_clock_config.sync_interval = -3;
  s.external_clock_config.announce_interval = -1;
  s.external_clock_config.delayrequest_interval = -3;
  s.external_clock_config.priority1 = 100;
  s.external_clock_config.priority2 = 100;
  ASSERT_TRUE(peer.StartIn(pair.b(), s));
  auto port = std::dynamic_pointer_cast<ServerPort>(c.Ports().at(0));
  ASSERT_NE(port, nullptr);

  // Grants come at once; the streams start after the 15.6 s warm-up.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string log;
  while (std::chrono::steady_clock::now() < deadline) {
    log = client.Log();
    if (Offsets(log) >= 10) break;
    std::this_thread::sleep_for(200ms);
  }
  const logging::PTPSubscriptions subs = port->server().unicast_manager()->Subscriptions();
  EXPECT_EQ(subs.AnnounceSubscriptions, 1) << log;
  EXPECT_EQ(subs.SyncSubscriptions, 1) << log;
  EXPECT_EQ(subs.DelayRequestSubscriptions, 1) << log;
  EXPECT_GE(Offsets(log), 10u) << log;
  EXPECT_NE(log.find("path delay"), std::string::npos) << "Delay_Resp answered\n" << log;
  std::printf("ptp4l unicast client: %zu offsets\n", Offsets(log));

  peer.Stop();
}

// The worst offset of each of ptp4l's summaries ("rms 535 max 994 ..."), each over many Syncs.
std::vector<long> SummaryOffsets(const std::string& log) {
  std::vector<long> out;
  static const std::regex re(R"(rms\s+\d+\s+max\s+(\d+))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stol((*it)[1]));
  }
  return out;
}

// Sends CANCELs of every stream with `identity` from `from` (an address of `ns`, any port) to our
// server at 10.77.0.2:320: what a host that copied a client's identity could do.
bool SendForgedCancels(const test_support::NetNs& ns, const char* from,
                       const PortIDField& identity) {
  bool sent = false;
  test_support::RunInNetNs(ns, [&] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;  // ptp4l holds 320 on every address of its side
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(320);
    inet_pton(AF_INET, VethPair::kAddrB, &server.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
      SignallingMessage m{NewHeader(SIGNALING), BROADCAST_PORT_IDENTITY};
      m.Hdr.SourcePortIdentity = identity;
      std::array<uint8_t, 128> buf{};
      const size_t n =
          Encode(buf, m, CancelUnicastTransmissionTLV{.MessageType = UnicastTLVMessageType(SYNC)},
                 CancelUnicastTransmissionTLV{.MessageType = UnicastTLVMessageType(ANNOUNCE)},
                 CancelUnicastTransmissionTLV{.MessageType = UnicastTLVMessageType(DELAY_RESP)});
      sent = n > 0 && sendto(fd, buf.data(), n, 0, reinterpret_cast<sockaddr*>(&server),
                             sizeof server) == static_cast<ssize_t>(n);
    }
    close(fd);
  });
  return sent;
}

// ptp4l as a unicast client (software stamps, free-running) of the server at the pair's b side.
Ptp4l UnicastPtp4lClient(VethPair& pair) {
  return Ptp4l(pair.a(),
               {.interface = pair.dev_a(),
                .extra_lines = {"slaveOnly 1", "summary_interval 0", "logSyncInterval -3",
                                "logMinDelayReqInterval -3", "[unicast_master_table]", "table_id 1",
                                "logQueryInterval 0", std::string("UDPv4 ") + VethPair::kAddrB,
                                "[" + pair.dev_a() + "]", "unicast_master_table 1"}});
}

// Server ports with the unicast grant table, as the engine makes them.
PortFactory ServingPorts(ForeignClocksRegistry& registry, servo::offsets::TimerService&) {
  ServerPortOptions o;
  o.registry = &registry;
  o.make_unicast_manager = NewUnicastGrants;
  return ServerPortFactory(o, nullptr);
}

// A PTP source on domain 0; the test says how it serves.
sources::TimeSourceConfiguration ServedSource() {
  sources::TimeSourceConfiguration s;
  s.external_clock_config.protocol = "ptp";
  s.external_clock_config.domain = 0;
  return s;
}

// The offsets of ptp4l's summaries once there are `n` of them, or what came within 80 s.
std::vector<long> AwaitSummaries(const Ptp4l& client, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 80s;
  std::vector<long> offsets;
  while (std::chrono::steady_clock::now() < deadline) {
    offsets = SummaryOffsets(client.Log());
    if (offsets.size() >= n) break;
    std::this_thread::sleep_for(200ms);
  }
  return offsets;
}

// Without serve_multicast the port never hears its own Announce and so never becomes best
// master; it answers the Delay_Reqs it granted all the same, so ptp4l measures as it does from
// our multicast server: within 50 us (both sides read the one system clock, so the offset is
// pure measurement error), with a path delay and not one "delay timeout". CANCELs with ptp4l's
// identity from another address of its host end nothing.
TEST(ServerUnicastPeerTest, Ptp4lMeasuresAgainstAUnicastOnlyServer) {
  if (!Ptp4l::Available()) GTEST_SKIP() << "ptp4l is not installed";
  VethPair pair("qvuni");
  if (!pair.ok()) GTEST_SKIP() << "cannot make namespaces and a veth pair (needs root)";

  Ptp4l client = UnicastPtp4lClient(pair);
  test_support::PtpPeerController peer(ServingPorts);
  sources::TimeSourceConfiguration s = ServedSource();
  s.external_clock_config.serve_unicast = true;
  s.external_clock_config.sync_interval = -3;
  s.external_clock_config.announce_interval = -1;
  s.external_clock_config.delayrequest_interval = -3;
  ASSERT_TRUE(peer.StartIn(pair.b(), s));
  auto port = std::dynamic_pointer_cast<ServerPort>(peer.controller().Ports().at(0));
  ASSERT_NE(port, nullptr);

  std::vector<long> offsets = AwaitSummaries(client, 2);
  ASSERT_GE(offsets.size(), 2u) << client.Log();
  EXPECT_EQ(port->server().state(), NOT_BMC);

  // The forger: a second address on ptp4l's side, ptp4l's identity from our grant table.
  const auto* grants = dynamic_cast<const UnicastGrants*>(port->server().unicast_manager());
  ASSERT_NE(grants, nullptr);
  const std::vector<UnicastSubscriber> held = grants->table().Subscriptions();
  ASSERT_EQ(held.size(), 3u);
  ASSERT_EQ(test_support::Sh("ip -n " + pair.a().name() + " addr add 10.77.0.3/24 dev " +
                             pair.dev_a() + " >/dev/null 2>&1")
                .status,
            0);
  ASSERT_TRUE(SendForgedCancels(pair.a(), "10.77.0.3", held.front().PortID));
  // ptp4l goes on measuring through at least one more summary.
  const size_t before = offsets.size();
  const auto more = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < more && offsets.size() <= before) {
    std::this_thread::sleep_for(200ms);
    offsets = SummaryOffsets(client.Log());
  }
  const std::string log = client.Log();
  EXPECT_EQ(grants->signalling_counters().cancels, 3u) << "the forged CANCELs arrived";
  EXPECT_EQ(grants->signalling_counters().acks, 0u);
  const logging::PTPSubscriptions subs = grants->Subscriptions();
  EXPECT_EQ(subs.SyncSubscriptions, 1);
  EXPECT_EQ(subs.AnnounceSubscriptions, 1);
  EXPECT_EQ(subs.DelayRequestSubscriptions, 1);
  EXPECT_GT(offsets.size(), before) << log;
  const long worst = *std::max_element(offsets.begin(), offsets.end());
  std::printf("ptp4l unicast client of a unicast-only server: %zu summaries, worst %ld ns\n",
              offsets.size(), worst);
  EXPECT_LT(worst, 50'000) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(delay\s+[1-9]\d* \+/-)"))) << log;
  EXPECT_EQ(log.find("delay timeout"), std::string::npos) << log;
  peer.Stop();
}

// A server that serves multicast and unicast at the same rate: the ptp4l unicast client hears
// both streams from one port identity (it is in the multicast group too). Were the sequence ids
// of the two streams counted apart, they would interleave and ptp4l would pair a Sync with the
// other stream's Follow_Up, an error of up to a Sync interval; it measures within the bound of
// the unicast-only server instead.
TEST(ServerUnicastPeerTest, Ptp4lUnicastClientOfAServerThatServesBothWaysAtOneRate) {
  if (!Ptp4l::Available()) GTEST_SKIP() << "ptp4l is not installed";
  VethPair pair("qvboth");
  if (!pair.ok()) GTEST_SKIP() << "cannot make namespaces and a veth pair (needs root)";

  Ptp4l client = UnicastPtp4lClient(pair);
  test_support::PtpPeerController peer(ServingPorts);
  sources::TimeSourceConfiguration s = ServedSource();
  s.external_clock_config.serve_multicast = true;
  s.external_clock_config.serve_unicast = true;
  s.external_clock_config.sync_interval = -3;
  s.external_clock_config.announce_interval = -1;
  s.external_clock_config.delayrequest_interval = -3;
  s.external_clock_config.priority1 = 100;
  s.external_clock_config.priority2 = 100;
  ASSERT_TRUE(peer.StartIn(pair.b(), s));
  auto port = std::dynamic_pointer_cast<ServerPort>(peer.controller().Ports().at(0));
  ASSERT_NE(port, nullptr);

  std::vector<long> offsets = AwaitSummaries(client, 3);
  const std::string log = client.Log();
  ASSERT_GE(offsets.size(), 3u) << log;
  EXPECT_EQ(port->server().state(), BMC);
  EXPECT_EQ(port->server().unicast_manager()->Subscriptions().SyncSubscriptions, 1) << log;
  const long worst = *std::max_element(offsets.begin(), offsets.end());
  std::printf("ptp4l unicast client of a server serving both ways: %zu summaries, worst %ld ns\n",
              offsets.size(), worst);
  EXPECT_LT(worst, 50'000) << log;
  EXPECT_EQ(log.find("delay timeout"), std::string::npos) << log;
  peer.Stop();
}

}  // namespace
}  // namespace quorvane::ptp
