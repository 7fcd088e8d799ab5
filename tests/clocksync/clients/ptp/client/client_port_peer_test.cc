// The PTP controller with client ports and real sockets against a live ptp4l master (software
// timestamps, measure-only) over a veth pair between namespaces made here (root and ptp4l;
// skipped otherwise). Selection elects ptp4l from its Announces, and the port's exchanges turn
// into observations. The namespaces share this host's clock, so the truth is an offset of 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "clocksync/clients/ptp/client/client_negotiation.h"
#include "clocksync/clients/ptp/client/client_port.h"
#include "clocksync/clients/ptp/client/serving_port.h"
#include "support/ptp_controller.h"
#include "support/ptp_peers.h"
#include "test_helpers.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;
using test_support::Ptp4l;
using test_support::VethPair;

struct Mode {
  const char* name;
  bool hybrid;
  bool unicast = false;  // negotiated from our unicast master table
  // The master serves multicast as well: its multicast Announces (four a second) come before
  // the unicast one that our request asks for, the first one decides, and the port follows
  // in multicast while its Announce grant runs.
  bool also_multicast = false;
  // The source also serves multicast (a worse clock than the master): its port carries a server.
  bool serving = false;
};

class ClientPortPeerTest : public ::testing::TestWithParam<Mode> {};

TEST_P(ClientPortPeerTest, FollowsPtp4lWithMicrosecondOffsets) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and ports 319/320";
  if (!Ptp4l::Available()) GTEST_SKIP() << "ptp4l missing";
  VethPair net("qvcp");
  if (!net.ok()) GTEST_SKIP() << "could not make the veth pair";
  std::vector<std::string> lines = {"logSyncInterval -2", "logMinDelayReqInterval -2"};
  if (GetParam().hybrid) lines.push_back("hybrid_e2e 1");
  if (GetParam().unicast) lines.push_back("unicast_listen 1");
  if (GetParam().unicast && !GetParam().also_multicast) {
    lines.push_back("inhibit_multicast_service 1");
  }
  if (GetParam().also_multicast) lines.push_back("logAnnounceInterval -2");
  Ptp4l master(
      net.a(),
      {.interface = net.dev_a(), .priority1 = 1, .master_only = true, .extra_lines = lines});
  ASSERT_TRUE(master.running());

  testing::RecordingSink sink;
  test_support::PtpPeerController peer(
      [&](ForeignClocksRegistry& registry, servo::offsets::TimerService& timers) {
        ClientPortEnv env;
        env.sink = &sink;
        env.timers = &timers;
        env.registry = &registry;
        env.make_negotiation = [&timers](ClientPort& p) { return NewClientNegotiation(p, timers); };
        if (!GetParam().serving) return MakeClientPortFactory(env);
        ServerPortOptions server;
        server.registry = &registry;
        return MakePTPPortFactory(env, server);
      });
  Controller* const controller = &peer.controller();
  sources::TimeSourceConfiguration s;
  s.external_clock_config.protocol = "ptp";
  s.external_clock_config.sync_interval = -2;
  s.external_clock_config.delayrequest_interval = -2;
  s.external_clock_config.hybrid_e2e = GetParam().hybrid;
  if (GetParam().unicast) s.external_clock_config.unicast_master_table = {VethPair::kAddrA};
  if (GetParam().serving) {
    s.external_clock_config.serve_multicast = true;
    s.external_clock_config.priority1 = 255;
  }
  ASSERT_TRUE(peer.StartIn(net.b(), s));
  // A source with one unicast master has the context of that master.
  const std::optional<IPAddress> master_ip =
      GetParam().unicast ? IPAddress::Parse(VethPair::kAddrA) : std::nullopt;
  auto port = controller->PortFor(ContextKey{"", 0, master_ip});
  ASSERT_TRUE(port);
  auto client = ClientPortOf(*port);
  ASSERT_TRUE(client);

  const auto measured = [&] {
    std::lock_guard lk(sink.mu);
    return std::count_if(sink.got.begin(), sink.got.end(),
                         [](const auto& o) { return o.Oneway != 0ns; });
  };
  const auto end = std::chrono::steady_clock::now() + 45s;
  while (std::chrono::steady_clock::now() < end && measured() < 40) {
    std::this_thread::sleep_for(100ms);
  }
  peer.Stop();

  EXPECT_EQ(client->ptp_mode(), GetParam().unicast && !GetParam().also_multicast ? MODE_UNICAST
                                : GetParam().hybrid                              ? MODE_HYBRID
                                                                                 : MODE_MULTICAST);
  const ClientPortCounters n = client->counters();
  std::printf("requests sent %llu, loop-backs %llu (%llu without a kernel time)\n",
              static_cast<unsigned long long>(n.delay_requests_sent),
              static_cast<unsigned long long>(n.loopbacks),
              static_cast<unsigned long long>(n.loopbacks_unstamped));
  ASSERT_GE(measured(), 20) << master.Log();
  std::lock_guard lk(sink.mu);
  int64_t worst = 0;
  size_t over = 0;
  size_t count = 0;
  bool warm = false;
  for (const auto& o : sink.got) {
    EXPECT_EQ(o.ExtTsSrc, SCM_SOFTWARE);
    if (o.Oneway == 0ns) {
      // Warm-up: offset 0, never a reading near -37 s.
      EXPECT_EQ(o.Offset, 0ns);
      EXPECT_FALSE(warm) << "a zero report after the warm-up";
      continue;
    }
    warm = true;
    ++count;
    worst = std::max<int64_t>(worst, std::abs(o.Offset.count()));
    if (std::abs(o.Offset.count()) >= 10'000) ++over;
    // ptp4l's own slave reads about 3 us on an idle veth pair.
    EXPECT_GT(o.Oneway, 0ns);
    EXPECT_LT(o.Oneway, 20us);
  }
  // Software stamps on both ends can let a rare exchange through late (a delayed softirq on the
  // veth): at most one in twenty may reach 10 us, and the worst is printed so a miss stays seen.
  std::printf("%s: %zu measured, largest |offset| %lld ns, %zu at or over 10 us\n", GetParam().name,
              count, static_cast<long long>(worst), over);
  EXPECT_LE(over * 20, count) << "largest |offset| " << worst << " ns";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ClientPortPeerTest,
    ::testing::Values(Mode{"multicast", false}, Mode{"hybrid", true}, Mode{"unicast", false, true},
                      Mode{"unicast_table_multicast_master", false, true, true},
                      Mode{"serving_multicast", false, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane::ptp
