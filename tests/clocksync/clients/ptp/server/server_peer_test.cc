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
#include "support/ptp_peers.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;
using test_support::Ptp4l;
using test_support::VethPair;

void FailOnExit(int code) { ADD_FAILURE() << "socket set-up would end the process: " << code; }

std::vector<long> Offsets(const std::string& log) {
  std::vector<long> out;
  static const std::regex re(R"(master offset\s+(-?\d+))");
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

  Ptp4l slave(pair.a(), {.interface = pair.dev_a(),
                         .extra_lines = {"slaveOnly 1", "logMinDelayReqInterval -3"}});

  config::Config cfg;
  sources::TimeSourceStore store(cfg);
  servo::offsets::ThreadTimerService timers;
  ForeignClocksHooks hooks;
  hooks.timers = &timers;
  hooks.annotate = [](const logging::AnnotationLogEntry&) {};
  hooks.umt_enabled = [] { return false; };
  ForeignClocksRegistry registry(std::move(hooks));
  ForeignClocksSelection selection(registry);
  StopSignal done;

  ControllerOptions o;
  o.enable_global_sockets = true;
  ControllerDeps deps;
  deps.store = &store;
  deps.selection = &selection;
  deps.timers = &timers;
  deps.exit = FailOnExit;
  deps.publish_load = [](const logging::PTPLoadLogEntry&) {};
  ServerPortOptions server_options;
  server_options.registry = &registry;
  deps.make_port = ServerPortFactory(server_options, nullptr);
  Controller c(done, o, std::move(deps), ClockIDField{{0x02, 0x11, 0x22, 0xFF, 0xFE, 1, 2, 3}});

  sources::TimeSourceConfiguration s;
  s.external_clock_config.protocol = "ptp";
  s.external_clock_config.domain = 0;
  s.external_clock_config.serve_multicast = true;
  s.external_clock_config.sync_interval = -3;
  s.external_clock_config.announce_interval = -1;
  s.external_clock_config.delayrequest_interval = -3;
  s.external_clock_config.priority1 = 100;
  s.external_clock_config.priority2 = 100;
  ASSERT_TRUE(test_support::RunInNetNs(pair.b(), [&] {
    c.Start();
    ASSERT_TRUE(c.ConfigureTimeSource(s));
  }));
  auto port = std::dynamic_pointer_cast<ServerPort>(c.Ports().at(0));
  ASSERT_NE(port, nullptr);

  // 15.6 s of warm-up, then ptp4l hears Announces, picks us and measures.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<long> offsets;
  while (std::chrono::steady_clock::now() < deadline) {
    offsets = Offsets(slave.Log());
    if (offsets.size() >= 20) break;
    std::this_thread::sleep_for(200ms);
  }
  const std::string log = slave.Log();
  EXPECT_EQ(port->server().state(), BMC);
  EXPECT_FALSE(port->server().onestep()) << "own Syncs come back: the port turns two-step";
  ASSERT_GE(offsets.size(), 20u) << log;
  EXPECT_NE(log.find("new foreign master 021122.fffe.010203"), std::string::npos) << log;
  // The first few samples straddle the one-step -> two-step switch; judge the settled ones.
  long worst = 0;
  for (size_t i = 5; i < offsets.size(); ++i) worst = std::max(worst, std::labs(offsets[i]));
  std::printf("ptp4l offsets: %zu samples, worst %ld ns after the first five\n", offsets.size(),
              worst);
  EXPECT_LT(worst, 50'000) << log;
  EXPECT_NE(log.find("path delay"), std::string::npos) << "Delay_Resp answered";

  done.Stop();
  c.Stop();
}

}  // namespace
}  // namespace quorvane::ptp
