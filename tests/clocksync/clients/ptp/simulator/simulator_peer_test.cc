// Fifty simulated clients load our own unicast server port over a veth pair between namespaces
// made here (root; skipped otherwise). The client side is a controller with one unicast client
// port; the simulator is switched on and off through its commands. Every simulated client gets
// its Sync and Delay_Resp grants and its Delay_Resps; the stop cancels the streams at the server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "clocksync/clients/ptp/client/client_negotiation.h"
#include "clocksync/clients/ptp/client/client_port.h"
#include "clocksync/clients/ptp/server/server_port.h"
#include "clocksync/clients/ptp/server/unicast_grants.h"
#include "clocksync/clients/ptp/simulator/commands.h"
#include "clocksync/clients/ptp/simulator/simulator.h"
#include "support/netns.h"
#include "support/ptp_peers.h"
#include "test_helpers.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;
using test_support::VethPair;

void FailOnExit(int code) { ADD_FAILURE() << "socket set-up would end the process: " << code; }

bool WaitFor(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

TEST(SimulatorPeerTest, FiftySimulatedClientsLoadOurUnicastServer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and ports 319/320";
  VethPair net("qvsim");
  if (!net.ok()) GTEST_SKIP() << "could not make the veth pair";
  constexpr int kClients = 50;

  servo::offsets::ThreadTimerService timers;
  auto quiet = [](const logging::AnnotationLogEntry&) {};
  ForeignClocksRegistry server_registry(ForeignClocksHooks{
      &timers, quiet, [] { return false; }, [](std::vector<http_server::UnicastMaster>) {}});
  ForeignClocksRegistry client_registry(ForeignClocksHooks{
      &timers, quiet, [] { return false; }, [](std::vector<http_server::UnicastMaster>) {}});
  ForeignClocksSelection server_selection(server_registry);
  ForeignClocksSelection client_selection(client_registry);
  config::Config cfg;
  sources::TimeSourceStore server_store(cfg);
  sources::TimeSourceStore client_store(cfg);
  StopSignal done;

  // Our server: multicast and unicast service, Sync and Delay_Resp at 8 a second.
  ControllerOptions o;
  o.enable_global_sockets = true;
  ControllerDeps sdeps;
  sdeps.store = &server_store;
  sdeps.selection = &server_selection;
  sdeps.timers = &timers;
  sdeps.exit = FailOnExit;
  sdeps.publish_load = [](const logging::PTPLoadLogEntry&) {};
  ServerPortOptions server_options;
  server_options.registry = &server_registry;
  server_options.make_unicast_manager = NewUnicastGrants;
  sdeps.make_port = ServerPortFactory(server_options, nullptr);
  Controller server(done, o, std::move(sdeps),
                    ClockIDField{{0x02, 0x11, 0x22, 0xFF, 0xFE, 1, 2, 3}});
  sources::TimeSourceConfiguration ss;
  ss.external_clock_config.protocol = "ptp";
  ss.external_clock_config.serve_multicast = true;
  ss.external_clock_config.serve_unicast = true;
  ss.external_clock_config.sync_interval = -3;
  ss.external_clock_config.delayrequest_interval = -3;
  ss.external_clock_config.announce_interval = -1;
  ss.external_clock_config.priority1 = 100;
  // Every simulated client and the real client port ask from the one address of the client side.
  ss.external_clock_config.max_unicast_subscribers_per_address = kClients + 1;
  ASSERT_TRUE(test_support::RunInNetNs(net.a(), [&] {
    server.Start();
    ASSERT_TRUE(server.ConfigureTimeSource(ss));
  }));
  auto server_port = std::dynamic_pointer_cast<ServerPort>(server.Ports().at(0));
  ASSERT_NE(server_port, nullptr);

  // The client side: one unicast client port towards the server.
  testing::RecordingSink sink;
  ControllerDeps cdeps;
  cdeps.store = &client_store;
  cdeps.selection = &client_selection;
  cdeps.timers = &timers;
  cdeps.exit = FailOnExit;
  cdeps.publish_load = [](const logging::PTPLoadLogEntry&) {};
  ClientPortEnv env;
  env.sink = &sink;
  env.timers = &timers;
  env.registry = &client_registry;
  env.make_negotiation = [&](ClientPort& p) { return NewClientNegotiation(p, timers); };
  cdeps.make_port = MakeClientPortFactory(env);
  // The client side hears the server only through its unicast streams: without the multicast
  // group the server's multicast Announces never make the port follow it in multicast mode.
  ControllerOptions co = o;
  co.join_multicast = false;
  Controller client(done, co, std::move(cdeps),
                    ClockIDField{{0x02, 0x33, 0x44, 0xFF, 0xFE, 4, 5, 6}});
  ASSERT_TRUE(test_support::RunInNetNs(net.b(), [&] { client.Start(); }));
  sources::TimeSourceConfiguration cs;
  cs.external_clock_config.protocol = "ptp";
  cs.external_clock_config.sync_interval = -3;
  cs.external_clock_config.delayrequest_interval = -3;
  cs.external_clock_config.unicast_master_table = {VethPair::kAddrA};
  ASSERT_TRUE(client.ConfigureTimeSource(cs));
  auto port = client.PortFor(ContextKey{"", 0, IPAddress::Parse(VethPair::kAddrA)});
  ASSERT_TRUE(port);
  auto cp = ClientPortOf(*port);
  ASSERT_TRUE(cp);
  const std::string id = std::to_string(cp->local_port_id().PortNumber);

  // The server's warm-up (about 16 s), then its unicast Syncs teach the port the rate.
  ASSERT_TRUE(WaitFor(60s, [&] { return cp->path().actual_sync_interval == -3; }))
      << "the port never learnt the master's Sync rate";
  EXPECT_EQ(SetPTPClientSimulatorWrapper(&client, {id, "0", "50", "enable"}), "Simulator started");
  EXPECT_EQ(SetPTPClientSimulatorWrapper(&client, {id, "0", "50", "enable"}),
            std::string(kSimAlreadyRunning));
  auto sim = SimulatorOf(*cp);
  ASSERT_NE(sim, nullptr);

  const bool all = WaitFor(20s, [&] {
    const SimulatorStats s = sim->Stats();
    return s.clients_granted == kClients && s.clients_answered == kClients;
  });
  const SimulatorStats before = sim->Stats();
  EXPECT_TRUE(all) << "granted " << before.clients_granted << ", answered "
                   << before.clients_answered;
  const logging::PTPSubscriptions subs = server_port->server().unicast_manager()->Subscriptions();
  EXPECT_EQ(subs.SyncSubscriptions, kClients + 1);
  EXPECT_EQ(subs.DelayRequestSubscriptions, kClients + 1);

  // Over two seconds each simulated client gets its Syncs (8 a second; one per interval goes to
  // the port itself) and an answer to each request.
  std::this_thread::sleep_for(2s);
  const SimulatorStats after = sim->Stats();
  const int64_t syncs = after.packets.Sync.In - before.packets.Sync.In;
  const int64_t reqs = after.packets.DelayReq.Out - before.packets.DelayReq.Out;
  const int64_t resps = after.packets.DelayResp.In - before.packets.DelayResp.In;
  std::printf(
      "2 s: %lld Sync In, %lld DelayRequest Out, %lld DelayResponse In, turnaround p50 %lld us, "
      "p99 %lld us\n",
      static_cast<long long>(syncs), static_cast<long long>(reqs), static_cast<long long>(resps),
      static_cast<long long>(after.turnaround_p50.count()),
      static_cast<long long>(after.turnaround_p99.count()));
  EXPECT_GE(syncs, kClients * 8 * 2 * 9 / 10);
  EXPECT_GE(reqs, kClients * 8 * 2 * 9 / 10);
  EXPECT_GE(resps, reqs * 9 / 10);
  EXPECT_EQ(after.unsolicited, 0u);
  const std::string view = ShowPTPClientSimulatorWrapper(&client, {id, "0"});
  EXPECT_EQ(view.rfind("Simulated clients: 50\n\n", 0), 0u) << view;

  EXPECT_EQ(SetPTPClientSimulatorWrapper(&client, {id, "0", "50", "disable"}), "Simulator stopped");
  // The CANCELs end the simulated streams at the server; the port's own stay.
  EXPECT_TRUE(WaitFor(5s, [&] {
    const auto s = server_port->server().unicast_manager()->Subscriptions();
    return s.SyncSubscriptions == 1 && s.DelayRequestSubscriptions == 1;
  }));
  EXPECT_EQ(ShowPTPClientSimulatorWrapper(&client, {id, "0"}), "simulator not running");

  done.Stop();
  client.Stop();
  server.Stop();
  timers.Stop();
}

}  // namespace
}  // namespace quorvane::ptp
