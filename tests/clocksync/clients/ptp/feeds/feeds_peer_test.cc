// Two of our PTP engines in two namespaces joined by a veth pair (made here; root needed, skipped
// otherwise) stand in for two mesh agents: one serves a feed, the other measures it. The
// namespaces share this host's clock, so the truth is an offset of 0. Software timestamps,
// measure-only: nothing writes the clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "clocksync/clients/ptp/client/client_negotiation.h"
#include "clocksync/clients/ptp/client/client_port.h"
#include "clocksync/clients/ptp/server/server_port.h"
#include "clocksync/clients/ptp/server/unicast_grants.h"
#include "support/ptp_peers.h"
#include "test_helpers.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;
using test_support::VethPair;

void FailOnExit(int code) { ADD_FAILURE() << "socket set-up would end the process: " << code; }

// One agent's PTP engine with mesh domain 115.
struct Engine {
  Engine(const ClockIDField& id, servo::offsets::TimerService& timers)
      : registry(ForeignClocksHooks{&timers, [](const logging::AnnotationLogEntry&) {},
                                    [] { return false; },
                                    [](std::vector<http_server::UnicastMaster>) {}}) {
    ControllerOptions o;
    o.enable_global_sockets = true;
    o.mesh_enabled = true;
    o.join_multicast = false;
    ControllerDeps deps;
    deps.store = &store;
    deps.timers = &timers;
    deps.exit = FailOnExit;
    deps.publish_load = [](const logging::PTPLoadLogEntry&) {};
    ClientPortEnv env;
    env.sink = &sink;
    env.timers = &timers;
    env.registry = &registry;
    env.make_negotiation = [&timers](ClientPort& p) { return NewClientNegotiation(p, timers); };
    ServerPortOptions server;
    server.registry = &registry;
    server.make_unicast_manager = NewUnicastGrants;
    deps.make_port = ServerPortFactory(server, MakeClientPortFactory(env));
    controller = std::make_unique<Controller>(done, o, std::move(deps), id);
    const uint32_t domains[] = {115};
    controller->SetMeshDomains(domains);
  }
  ~Engine() {
    done.Stop();
    controller->Stop();
  }

  ForeignClocksRegistry registry;
  testing::RecordingSink sink;
  config::Config cfg;
  sources::TimeSourceStore store{cfg};
  StopSignal done;
  std::unique_ptr<Controller> controller;
};

PTPVelmeshConfig Feed(int type, const ClockIDField& remote_clock, const char* local,
                      const char* remote) {
  PTPVelmeshConfig r;
  r.PTPVelmeshType = type;
  r.Domain = 115;
  r.RemotePortID = PortIDField{remote_clock, 1001};
  r.LocalPortNumber = 1001;
  r.LocalAddr = *IPAddress::Parse(local);
  r.RemoteAddr = *IPAddress::Parse(remote);
  r.SyncInterval = -3;
  r.DelayReqInterval = -3;
  r.RemoteName = "peer";
  return r;
}

TEST(FeedsPeer, ClientFeedMeasuresServerFeedWithinFiftyMicroseconds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and ports 319/320";
  VethPair net("qvmf");
  if (!net.ok()) GTEST_SKIP() << "could not make the veth pair";

  const ClockIDField clock_a{0x02, 0xAA, 0, 0xFF, 0xFE, 0, 0, 0x01};
  const ClockIDField clock_b{0x02, 0xBB, 0, 0xFF, 0xFE, 0, 0, 0x02};
  servo::offsets::ThreadTimerService timers;
  {
    Engine a(clock_a, timers);
    Engine b(clock_b, timers);
    ASSERT_TRUE(test_support::RunInNetNs(net.a(), [&] { a.controller->Start(); }));
    ASSERT_TRUE(test_support::RunInNetNs(net.b(), [&] { b.controller->Start(); }));

    auto server = a.controller->StartPTPVelmeshTimeSource(
        nullptr, Feed(PTPVELMESH_SERVER, clock_b, VethPair::kAddrA, VethPair::kAddrB));
    auto client = b.controller->StartPTPVelmeshTimeSource(
        nullptr, Feed(PTPVELMESH_CLIENT, clock_a, VethPair::kAddrB, VethPair::kAddrA));
    ASSERT_TRUE(server && client);
    EXPECT_EQ(a.controller->MeshPortByRemote(PortIDField{clock_b, 1001}), server);
    EXPECT_EQ(b.controller->MeshPortByLocal(1001), client);

    // The server port stays silent for its warm-up (about 16 s), and the first exchanges report
    // 0: wait for measured ones.
    const auto measured = [&] {
      std::lock_guard lk(b.sink.mu);
      return std::count_if(b.sink.got.begin(), b.sink.got.end(),
                           [](const auto& o) { return o.Oneway != 0ns; });
    };
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && measured() < 40) {
      std::this_thread::sleep_for(100ms);
    }
    b.controller->StopPTPVelmeshTimeSource(
        Feed(PTPVELMESH_CLIENT, clock_a, VethPair::kAddrB, VethPair::kAddrA));
    a.controller->StopPTPVelmeshTimeSource(
        Feed(PTPVELMESH_SERVER, clock_b, VethPair::kAddrA, VethPair::kAddrB));
    EXPECT_FALSE(b.controller->MeshPortByLocal(1001));

    ASSERT_GE(measured(), 40);
    std::lock_guard lk(b.sink.mu);
    int64_t worst = 0;
    size_t count = 0;
    size_t over = 0;
    for (const auto& o : b.sink.got) {
      EXPECT_EQ(o.Protocol, 5);
      if (o.Oneway == 0ns) continue;
      ++count;
      worst = std::max<int64_t>(worst, std::abs(o.Offset.count()));
      if (std::abs(o.Offset.count()) >= 50'000) ++over;
    }
    // Software stamps on both ends can let a rare exchange through late (a delayed softirq on the
    // veth): at most one in twenty may reach 50 us, and the worst is printed so a miss stays seen.
    std::printf("%zu measured, largest |offset| %lld ns, %zu at or over 50 us\n", count,
                static_cast<long long>(worst), over);
    EXPECT_LE(over * 20, count) << "largest |offset| " << worst << " ns";
  }
  timers.Stop();
}

}  // namespace
}  // namespace quorvane::ptp
