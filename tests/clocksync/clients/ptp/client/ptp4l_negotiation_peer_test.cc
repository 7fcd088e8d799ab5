// Unicast negotiation against a live ptp4l master with `unicast_listen 1` (software timestamps,
// measure-only) over a veth pair between namespaces made here. Our REQUESTs go out on the real
// general socket; ptp4l must grant Announce, Sync and Delay_Resp, grant again when we renew, and
// stop sending Sync once we cancel. The subscriptions' timers run on a manual clock, so the renewal
// 597 s after a 600 s grant is reached without waiting for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "clocksync/clients/ptp/client/negotiation.h"
#include "clocksync/clients/ptp/udp_socket/udp_socket.h"
#include "support/ptp_peers.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Both sockets deliver into one queue, so event and general messages are handled by a single loop
// on the test thread. At most 1001 datagrams wait; further ones are refused, not blocked on.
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
    // Notifying after the lock is released lets the woken reader take the mutex at once.
    cv.notify_one();
    return true;
  }
  std::optional<MessageData> Next(Steady::time_point deadline) {
    std::unique_lock lk(mu);
    // The predicate covers spurious wake-ups and a datagram queued before the wait began.
    if (!cv.wait_until(lk, deadline, [&] { return !q.empty(); })) return std::nullopt;
    MessageData m = q.front();
    q.pop_front();
    return m;
  }
};

// Borrows the socket: the pointer must be set before the subscriptions send, and `general` keeps
// ownership.
struct SocketSender : SignallingSender {
  const udp_socket::PTPSocket* socket = nullptr;
  void SendGeneral(std::span<const uint8_t> bytes, const net::Endpoint& to) noexcept override {
    socket->WriteMessage(bytes, to);
  }
};

TEST(Ptp4lNegotiation, GrantsRenewalsAndCancel) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and ports 319/320";
  if (!test_support::Ptp4l::Available()) GTEST_SKIP() << "ptp4l missing";
  test_support::VethPair net("qvneg");
  if (!net.ok()) GTEST_SKIP() << "could not make the veth pair";
  test_support::Ptp4l master(net.a(),
                             {.interface = net.dev_a(),
                              .priority1 = 1,
                              .master_only = true,
                              .extra_lines = {"unicast_listen 1", "inhibit_multicast_service 1"}});
  ASSERT_TRUE(master.running());
  // Waiting for the master role first keeps ptp4l's start-up time out of the 10 s allowed for the
  // first grant.
  ASSERT_TRUE(master.WaitForLog("assuming the grand master role", 20s)) << master.Log();

  ASSERT_TRUE(test_support::RunInNetNs(net.b(), [&] {
    StopSignal done;
    QueueSink queue;
    auto event = udp_socket::PTPSocket::Open({.port = udp_socket::EVENT_PORT}, done, queue);
    auto general = udp_socket::PTPSocket::Open({.port = udp_socket::GENERAL_PORT}, done, queue);
    ASSERT_TRUE(event.ok() && general.ok());
    (*event)->RunSocket();
    (*general)->RunSocket();
    SocketSender sender;
    sender.socket = general->get();

    // The subscription timers follow this clock, while `pump` and the queue wait in real time.
    ManualClock clock;
    servo::offsets::ThreadTimerService timers(clock);
    NegotiationConfig cfg;
    cfg.local_port_id.ClockIdentity.Id = {0x02, 0x00, 0x5E, 0xFF, 0xFE, 0x10, 0x20, 0x31};
    cfg.local_port_id.PortNumber = 1;
    cfg.desired_sync_interval = -2;
    cfg.desired_delay_interval = -2;
    cfg.desired_announce_interval = 0;
    UnicastSubscriptions subs(cfg, sender, timers, logging::Logger("PTP/Client/peer"));
    std::mutex gmu;
    // Holds one (message type, log interval) pair per listener call, repeats included, so
    // `grants_of` counts calls and not distinct types.
    std::vector<std::pair<uint8_t, int8_t>> granted;
    subs.SetGrantListener([&](uint8_t t, int8_t i) {
      std::lock_guard lk(gmu);
      granted.emplace_back(t, i);
    });
    auto grants_of = [&](uint8_t type) {
      std::lock_guard lk(gmu);
      return std::count_if(granted.begin(), granted.end(),
                           [&](const auto& g) { return g.first == type; });
    };

    std::optional<PortIDField> master_id;
    int syncs = 0;
    int unicast_syncs = 0;
    // Handles what arrives until `until` holds or `limit` passes.
    auto pump = [&](Steady::duration limit, const std::function<bool()>& until) {
      const auto end = Steady::now() + limit;
      while (Steady::now() < end) {
        // An empty `until` is tested before the call, since calling an empty std::function throws;
        // such a pump simply drains for the whole limit.
        if (until && until()) return true;
        // Waking at least every 200 ms rechecks the condition even when nothing arrives.
        auto d = queue.Next(std::min(end, Steady::now() + 200ms));
        if (!d || d->msg_queue != NORMAL_QUEUE) continue;
        auto h = DecodeHeader(d->bytes());
        if (!h) continue;
        switch (h->GetType()) {
          case SIGNALING:
            subs.ReceiveSignallingMessage(*d);
            break;
          case ANNOUNCE:
            master_id = h->SourcePortIdentity;
            break;
          case SYNC:
            ++syncs;
            if (h->FlagField[0] & UNICAST) ++unicast_syncs;
            break;
          default:
            break;
        }
      }
      // One last check catches a condition met by the final datagram; with no condition the result
      // is false.
      return until && until();
    };

    const net::Endpoint addr = net::Resolve(test_support::VethPair::kAddrA, 320).value();
    ASSERT_TRUE(subs.AddUnicastSource(test_support::VethPair::kAddrA).ok());
    subs.RequestAnnounceSubscriptions();
    // The Announce has to arrive as well as its grant, because `master_id` is dereferenced for the
    // next two requests.
    ASSERT_TRUE(pump(10s, [&] { return grants_of(ANNOUNCE) >= 1 && master_id.has_value(); }))
        << master.Log();

    subs.RenewOrCreate(addr, SYNC, 0s, *master_id);
    subs.RenewOrCreate(addr, DELAY_RESP, 0s, *master_id);
    ASSERT_TRUE(pump(10s, [&] {
      return grants_of(SYNC) >= 1 && grants_of(DELAY_RESP) >= 1 && unicast_syncs >= 4;
    })) << master.Log();
    {
      std::lock_guard lk(gmu);
      // Intervals are base-2 logarithms of seconds: 0 is one message a second, -2 is one every 250
      // ms.
      for (const auto& [type, interval] : granted) {
        EXPECT_EQ(interval, type == ANNOUNCE ? 0 : -2) << int(type);
      }
    }
    for (const auto& v : subs.Subscriptions()) {
      EXPECT_EQ(v.grant_time, 597s) << int(v.message_type);
      EXPECT_EQ(v.backoff_iteration, 0);
    }
    // Taken before the clock moves, so that three further grants can only be counted after this
    // point.
    const auto before = subs.counters();
    EXPECT_EQ(before.unsolicited + before.wrong_target + before.malformed, 0u);

    // 597 s later by the subscriptions' clock, all three renew and ptp4l grants them again.
    clock.Advance(597s);
    // Lets the timers made due by the jump finish before the wait for ptp4l's answers starts.
    timers.AwaitIdle();
    ASSERT_TRUE(pump(10s, [&] { return subs.counters().grants >= before.grants + 3; }))
        << master.Log();
    // Restarting the count leaves out Syncs that arrived under the first grant.
    syncs = 0;
    ASSERT_TRUE(pump(10s, [&] { return syncs >= 4; })) << "Sync stopped after the renewal";

    // CANCEL ends the Sync stream (ptp4l does not acknowledge it).
    subs.CancelForType({SYNC});
    pump(1500ms, nullptr);  // what was on its way
    // Zeroed only after the drain, so Syncs already in flight do not count. At four a second, a
    // stream still running would add about twelve in the next 3 s.
    syncs = 0;
    pump(3s, nullptr);
    EXPECT_EQ(syncs, 0) << master.Log();
    // Announce and Delay_Resp remain; cancelling Sync removes just its own subscription.
    EXPECT_EQ(subs.size(), 2u);
    // Timers stop ahead of the sockets, so no renewal comes due during the teardown.
    timers.Stop();
    done.Stop();
  }));
}

}  // namespace
}  // namespace quorvane::ptp
