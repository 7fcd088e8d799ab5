// Our multicast server followed by ptp4l as a slave (slaveOnly, measure-only, software
// timestamps) on a veth pair between namespaces the test makes (root and ptp4l; skipped
// otherwise). Our server elects itself from its own looped-back Announce, sends Sync (one-step,
// then two-step once its own transmissions come back) and answers ptp4l's Delay_Req; ptp4l must
// report offsets within 50 us. Both sides read the one system clock, so the offset is pure
// measurement error.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "clocksync/clients/ptp/controller/controller.h"
#include "clocksync/clients/ptp/server/server_port.h"
#include "support/ptp_controller.h"
#include "support/ptp_peers.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;
using test_support::Ptp4l;
using test_support::VethPair;

// The worst offset of each of ptp4l's summaries ("rms 535 max 994 ..."), each over many Syncs.
std::vector<long> Offsets(const std::string& log) {
  std::vector<long> out;
  static const std::regex re(R"(rms\s+\d+\s+max\s+(\d+))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stol((*it)[1]));
  }
  return out;
}

TEST(ServerPeerTest, Ptp4lSlaveFollowsOurMulticastServer) {
  if (!Ptp4l::Available()) GTEST_SKIP() << "ptp4l is not installed";
  VethPair pair("qvsrv");
  if (!pair.ok()) GTEST_SKIP() << "cannot make namespaces and a veth pair (needs root)";

  Ptp4l slave(pair.a(),
              {.interface = pair.dev_a(), .extra_lines = {"slaveOnly 1", "summary_interval 0"}});

  test_support::PtpPeerController peer(
      [](ForeignClocksRegistry& registry, servo::offsets::TimerService&) {
        ServerPortOptions o;
        o.registry = &registry;
        return ServerPortFactory(o, nullptr);
      });
  Controller& c = peer.controller();

  sources::TimeSourceConfiguration s;
  s.external_clock_config.protocol = "ptp";
  s.external_clock_config.domain = 0;
  s.external_clock_config.serve_multicast = true;
  s.external_clock_config.sync_interval = -3;
  s.external_clock_config.announce_interval = -1;
  s.external_clock_config.delayrequest_interval = -3;
  s.external_clock_config.priority1 = 100;
  s.external_clock_config.priority2 = 100;
  ASSERT_TRUE(peer.StartIn(pair.b(), s));
  auto port = std::dynamic_pointer_cast<ServerPort>(c.Ports().at(0));
  ASSERT_NE(port, nullptr);

  // 15.6 s of warm-up, then ptp4l hears Announces, picks us and measures.
  const auto deadline = std::chrono::steady_clock::now() + 80s;
  std::vector<long> offsets;
  while (std::chrono::steady_clock::now() < deadline) {
    offsets = Offsets(slave.Log());
    if (offsets.size() >= 2) break;
    std::this_thread::sleep_for(200ms);
  }
  const std::string log = slave.Log();
  EXPECT_EQ(port->server().state(), BMC);
  EXPECT_FALSE(port->server().onestep()) << "own Syncs come back: the port turns two-step";
  ASSERT_GE(offsets.size(), 2u) << log;
  EXPECT_NE(log.find("new foreign master 021122.fffe.010203"), std::string::npos) << log;
  long worst = 0;
  for (const long o : offsets) worst = std::max(worst, o);
  std::printf("ptp4l: %zu summaries, worst offset %ld ns\n", offsets.size(), worst);
  EXPECT_LT(worst, 50'000) << log;
  // A path delay in the summaries means our Delay_Resp came back to ptp4l.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(delay\s+\d+ \+/-)"))) << log;

  // ptp4l's parent data set shows our announced quality, and an operator's class 6 on a clock
  // without the PTP timescale reaches it as 13.
  const auto gm_class = [](const std::string& pmc, int cls) {
    return std::regex_search(pmc, std::regex(R"(gm\.ClockClass\s+)" + std::to_string(cls) + "\n"));
  };
  EXPECT_TRUE(gm_class(slave.Pmc("GET PARENT_DATA_SET"), 248));
  AnnounceMesageUpdate update;
  update.ChangeMask = ANNOUNCE_CHANGE_CLOCK_CLASS;
  update.ClockQuality.ClockClass = 6;
  update.CLIOverride = true;
  ASSERT_TRUE(port->server().UpdateAnnounceMessage(update).ok());
  std::string parent;
  for (int i = 0; i < 50; ++i) {
    parent = slave.Pmc("GET PARENT_DATA_SET");
    if (gm_class(parent, 13)) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gm_class(parent, 13)) << parent;

  peer.Stop();
}

}  // namespace
}  // namespace quorvane::ptp
