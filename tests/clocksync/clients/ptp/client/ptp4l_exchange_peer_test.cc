// The client exchange against a live ptp4l multicast master (software timestamps, measure-only)
// over a veth pair between namespaces made here. Our delay requests go out as BuildDelayRequest
// writes them and ptp4l must answer them; T2, T3 come from the kernel like a ptp4l slave's. The
// namespaces share this host's clock, so the truth is an offset of 0, and ptp4l's default master
// (arbitrary timescale, UTC offset 37 announced) must not read as -37 s.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "clocksync/clients/ptp/client/announce.h"
#include "clocksync/clients/ptp/client/exchange.h"
#include "clocksync/clients/ptp/udp_socket/udp_socket.h"
#include "support/ptp_peers.h"
#include "test_helpers.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;

// Copies each datagram into a queue the test thread drains.
struct QueueSink : udp_socket::DatagramSink {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<MessageData> q;
  bool Deliver(const MessageData& m) noexcept override {
    {
      std::lock_guard lk(mu);
      if (q.size() > 1000) return false;
      q.push_back(m);
    }
    cv.notify_one();
    return true;
  }
  std::optional<MessageData> Next(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu);
    if (!cv.wait_until(lk, deadline, [&] { return !q.empty(); })) return std::nullopt;
    MessageData m = q.front();
    q.pop_front();
    return m;
  }
};

TEST(Ptp4lExchange, MulticastMasterGivesNearZeroOffsetFromKernelStamps) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and ports 319/320";
  if (!test_support::Ptp4l::Available()) GTEST_SKIP() << "ptp4l missing";
  test_support::VethPair net("qvpcx");
  if (!net.ok()) GTEST_SKIP() << "could not make the veth pair";
  test_support::Ptp4l master(net.a(),
                             {.interface = net.dev_a(),
                              .priority1 = 1,
                              .master_only = true,
                              .extra_lines = {"logSyncInterval -2", "logMinDelayReqInterval -2"}});
  ASSERT_TRUE(master.running());

  testing::RecordingSink sink;
  ASSERT_TRUE(test_support::RunInNetNs(net.b(), [&] {
    StopSignal done;
    QueueSink queue;
    auto event = udp_socket::PTPSocket::Open({.port = udp_socket::EVENT_PORT}, done, queue);
    auto general = udp_socket::PTPSocket::Open({.port = udp_socket::GENERAL_PORT}, done, queue);
    ASSERT_TRUE(event.ok() && general.ok());
    (*event)->RunSocket();
    (*general)->RunSocket();

    ExchangeConfig cfg;
    cfg.local_port_id.ClockIdentity.Id = {0x02, 0x00, 0x5E, 0xFF, 0xFE, 0x10, 0x20, 0x30};
    cfg.local_port_id.PortNumber = 1;
    cfg.desired_sync_interval = -2;
    cfg.desired_delay_interval = -2;
    logging::Logger logger("PTP/Client/0");
    AnnounceTracker announce(logger);
    // The origin of our requests is the wall clock; the rest is kernel time.
    RealClock wall;
    Exchange ex(cfg, sink, wall, nullptr);
    const net::Endpoint group = net::Resolve("224.0.1.129", 319).value();
    bool following = false;
    const auto end = std::chrono::steady_clock::now() + 25s;
    while (std::chrono::steady_clock::now() < end && sink.got.size() < 60) {
      auto d = queue.Next(std::chrono::steady_clock::now() + 1s);
      if (!d) continue;
      auto h = DecodeHeader(d->bytes());
      if (!h || !h->VersionValid()) continue;
      Message m{*d, *h};
      switch (h->GetType()) {
        case ANNOUNCE:
          if (auto a = Decode<AnnounceMessage>(m.data.bytes())) {
            if (!following) {
              ex.ResetToMaster(h->SourcePortIdentity, MODE_MULTICAST);
              following = true;
            }
            announce.Update(*a, "ptp4l");
            ex.SetUtcOffset(announce.utc_offset(), 0ns);
          }
          break;
        case SYNC: {
          DelayRequestToSend dr;
          if (ex.OnSync(m, "", dr) == SyncOutcome::kAccepted && dr.size > 0) {
            EXPECT_FALSE(dr.t3_from_application);
            (*event)->WriteMessage({dr.bytes.data(), dr.size}, group);
          }
          break;
        }
        case FOLLOW_UP:
          ex.OnFollowUp(m);
          break;
        case DELAY_REQ:
          ex.OnDelayRequestLoopback(m);
          break;
        case DELAY_RESP:
          ex.OnDelayResp(m);
          break;
        default:
          break;
      }
    }
    done.Stop();
  }));

  ASSERT_GE(sink.got.size(), 20u) << master.Log();
  // Warm-up: the first five full transactions (and the partial Syncs between them) report 0.
  int64_t worst = 0;
  size_t measured = 0;
  size_t over = 0;
  for (size_t i = 0; i < sink.got.size(); ++i) {
    const auto& o = sink.got[i];
    std::printf("observation %zu: partial %d offset %lld ns path delay %lld ns\n", i, o.Partial,
                static_cast<long long>(o.Offset.count()), static_cast<long long>(o.Oneway.count()));
    EXPECT_EQ(o.ExtTsSrc, SCM_SOFTWARE);
    if (o.Oneway == 0ns) {
      EXPECT_EQ(o.Offset, 0ns);
      EXPECT_EQ(measured, 0u) << "a zero report after the warm-up";
      continue;
    }
    ++measured;
    worst = std::max<int64_t>(worst, std::abs(o.Offset.count()));
    if (std::abs(o.Offset.count()) >= 10'000) ++over;
    EXPECT_LT(o.Oneway, 20us);
  }
  EXPECT_GE(measured, 10u);
  // Every observation should sit under 10 us. Software stamps on both ends still let a rare one
  // through late (a delayed receive softirq on the veth): at most one in twenty may miss, and the
  // worst is printed so the miss stays visible.
  std::printf("largest |offset| %lld ns; %zu of %zu at or over 10 us\n",
              static_cast<long long>(worst), over, measured);
  EXPECT_LE(over * 20, measured) << "largest |offset| " << worst << " ns";
}

}  // namespace
}  // namespace quorvane::ptp
