// Best-master selection against real ptp4l masters: three namespaces on a bridge (two masters and
// us), Announce datagrams heard by our PTP sockets fed into a foreign-clock context. Needs root
// and ptp4l; skipped otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "announce_builder.h"
#include "clocksync/clients/ptp/foreignclocks/foreign_clocks.h"
#include "clocksync/clients/ptp/udp_socket/udp_socket.h"
#include "common/net/udp_socket.h"
#include "support/ptp_peers.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;
using test_support::NetNs;
using test_support::Ptp4l;
using test_support::Sh;

// A hub namespace holding a bridge without multicast snooping, and three spoke namespaces on it
// with 10.77.0.1 .. 10.77.0.3/24, each with the 224.0.0.0/4 route onto its veth end.
class Hub {
 public:
  // Process id 123456 gives the tag "qb23456" and device names such as "sqb234561", which stay
  // within Linux's 15-character limit for interface names. Any failed step leaves ok_ false, and
  // the tests then skip instead of failing.
  Hub()
      : tag_("qb" + std::to_string(getpid() % 100000)),
        hub_(tag_ + "h"),
        spokes_{NetNs(tag_ + "1"), NetNs(tag_ + "2"), NetNs(tag_ + "3")} {
    if (!hub_.ok()) return;
    const auto in = [](const NetNs& ns, const std::string& cmd) {
      return Sh("ip -n " + ns.name() + " " + cmd + " >/dev/null 2>&1").status == 0;
    };
    // With snooping off the bridge floods multicast to its ports, so Announces reach a spoke
    // without depending on learned group membership.
    ok_ = in(hub_, "link add br0 type bridge mcast_snooping 0") && in(hub_, "link set br0 up");
    // The first failed command ends the chain and the loop. The order matters: the veth pair must
    // exist before its ends are configured, and the multicast route is accepted only once its
    // device is up.
    for (int i = 0; i < 3 && ok_; ++i) {
      const NetNs& s = spokes_[i];
      const std::string h = "h" + tag_ + std::to_string(i + 1);
      devs_[i] = "s" + tag_ + std::to_string(i + 1);
      ok_ = s.ok() &&
            Sh("ip link add " + h + " netns " + hub_.name() + " type veth peer name " + devs_[i] +
               " netns " + s.name() + " >/dev/null 2>&1")
                    .status == 0 &&
            in(hub_, "link set " + h + " master br0") && in(hub_, "link set " + h + " up") &&
            in(s, "addr add 10.77.0." + std::to_string(i + 1) + "/24 dev " + devs_[i]) &&
            in(s, "link set " + devs_[i] + " up") && in(s, "route add 224.0.0.0/4 dev " + devs_[i]);
    }
  }
  bool ok() const { return ok_; }
  // Indexes start at 0 while addresses start at 1: spoke(2) is 10.77.0.3.
  const NetNs& spoke(int i) const { return spokes_[i]; }
  const std::string& dev(int i) const { return devs_[i]; }

 private:
  // Declared first because the initializers of hub_ and spokes_ build their names from it.
  std::string tag_;
  NetNs hub_;
  NetNs spokes_[3];
  std::string devs_[3];
  bool ok_ = false;
};

// Takes Announce datagrams off the receive threads and feeds them to the context on a thread of
// its own, as the controller's port threads do.
class AnnounceFeeder : public udp_socket::DatagramSink {
 public:
  explicit AnnounceFeeder(std::shared_ptr<ForeignClocks> ctx, std::string iface)
      : ctx_(std::move(ctx)),
        iface_(std::move(iface)),
        worker_([this](std::stop_token st) { Run(st); }) {}
  ~AnnounceFeeder() override {
    worker_.request_stop();
    cv_.notify_all();
  }

  // Runs on the receiving side and only filters and queues. Datagrams shorter than the 34-byte PTP
  // header, or of another message type (the low four bits of the first byte), are ignored yet
  // still reported as taken; false is returned only when the queue is full.
  bool Deliver(const MessageData& m) noexcept override {
    if (m.msg_queue != NORMAL_QUEUE || m.bytes_read < 34 || (m.data[0] & 0x0F) != ANNOUNCE) {
      return true;
    }
    std::lock_guard lk(mu_);
    // Bounds the backlog if the worker falls behind: at 100 Announces a second, 256 entries are
    // about 2.5 seconds of traffic.
    if (queue_.size() >= 256) return false;
    queue_.push_back(m);
    cv_.notify_all();
    return true;
  }

 private:
  // The lock covers just taking one datagram off the queue. Decoding and ParseAnnounceMessage run
  // without it, so Deliver never waits for a best-master selection.
  void Run(std::stop_token st) {
    for (;;) {
      MessageData d;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return st.stop_requested() || !queue_.empty(); });
        // Stop is checked before the queue, so datagrams still waiting at shutdown are discarded.
        if (st.stop_requested()) return;
        d = queue_.front();
        queue_.pop_front();
      }
      Message m;
      m.data = d;
      if (auto h = DecodeHeader(m.data.bytes())) m.header = *h;
      ctx_->ParseAnnounceMessage(iface_, m);
    }
  }

  std::shared_ptr<ForeignClocks> ctx_;
  std::string iface_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<MessageData> queue_;
  // Declared last so that the thread starts after the mutex, condition variable and queue exist,
  // and is joined before they are destroyed.
  std::jthread worker_;
};

// ptp4l writes a port identity as "001b21.fffe.010203-1".
std::string Ptp4lPortIdentity(const PortIDField& p) {
  // Compared as text with pmc output, so digit case, grouping and the decimal port number must
  // match exactly. Port(1) becomes "001b21.fffe.010201-1".
  const auto& id = p.ClockIdentity.Id;
  return fmt::format("{:02x}{:02x}{:02x}.{:02x}{:02x}.{:02x}{:02x}{:02x}-{}", id[0], id[1], id[2],
                     id[3], id[4], id[5], id[6], id[7], p.PortNumber);
}

// Polls on the calling thread every 50 ms. The condition is tested before the deadline, so one
// that already holds succeeds even with a zero limit; done runs many times and must tolerate that.
template <typename F>
bool WaitUntil(F done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(ForeignClocksPeer, TwoPtp4lMastersBetterPriorityTakesOverAndExpires) {
  if (!Ptp4l::Available()) GTEST_SKIP() << "ptp4l is not installed";
  Hub hub;
  if (!hub.ok()) GTEST_SKIP() << "cannot make namespaces and a bridge (needs root)";

  servo::offsets::ThreadTimerService timers;
  // Guards annotations, which the registry's callback appends to from other threads while the test
  // reads them.
  std::mutex mu;
  std::vector<std::string> annotations;
  ForeignClocksRegistry registry({&timers,
                                  [&](const logging::AnnotationLogEntry& e) {
                                    std::lock_guard lk(mu);
                                    annotations.push_back(e.Text);
                                  },
                                  [] { return true; }, [](auto) {}});
  auto ctx = registry.CreateForeignClocksContext({"", 0, std::nullopt});
  const auto annotation_count = [&] {
    std::lock_guard lk(mu);
    return annotations.size();
  };

  StopSignal done;
  AnnounceFeeder feeder(ctx, hub.dev(2));
  // Declared after done and feeder, which it is given at creation, so it is destroyed before
  // either of them.
  std::unique_ptr<udp_socket::PTPSocket> general;
  // A Linux socket stays in the network namespace where it was created. Only the creation has to
  // run inside the third spoke; RunSocket and the rest of the test can run outside it.
  ASSERT_TRUE(test_support::RunInNetNs(hub.spoke(2), [&] {
    general = udp_socket::NewGeneralSocket({.port = udp_socket::GENERAL_PORT}, done, feeder,
                                           [](int code) { ADD_FAILURE() << "exit " << code; });
  }));
  ASSERT_TRUE(general);
  general->RunSocket();

  // The first master alone: it is elected.
  Ptp4l m1(hub.spoke(0), {.interface = hub.dev(0), .priority1 = 128});
  ASSERT_TRUE(WaitUntil([&] { return ctx->BestMaster(0).has_value(); }, 30s)) << m1.Log();
  const PortIDField first = *ctx->BestMaster(0);
  {
    // Matching the whole list also proves that repeated Announces from an unchanged best master
    // add no further annotations up to this point.
    std::lock_guard lk(mu);
    ASSERT_THAT(annotations,
                ::testing::ElementsAre("First BMC for domain 0 now: " + first.String()));
  }
  auto rows = registry.UnicastMasterTable();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].SrcIP, "10.77.0.1");
  EXPECT_TRUE(rows[0].BestMaster);

  // A better priority1 takes over; the first master turns slave of it, so its parent is our
  // choice.
  Ptp4l m2(hub.spoke(1), {.interface = hub.dev(1), .priority1 = 127});
  ASSERT_TRUE(WaitUntil([&] { return ctx->BestMaster(0) != first; }, 30s)) << m2.Log();
  const PortIDField second = *ctx->BestMaster(0);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(annotations.size(), 2u);
    EXPECT_EQ(annotations[1], "BMC for domain 0 changed to: " + second.String());
  }
  // ptp4l's own choice: the parent of the first master, now its slave.
  const auto parent_of_m1 = [&] {
    // Cuts out the line holding the key and returns its last word. When pmc prints no such line
    // the result is empty, which matches no identity, so the caller keeps polling.
    const std::string out = m1.Pmc("GET PARENT_DATA_SET");
    const auto at = out.find("parentPortIdentity");
    if (at == std::string::npos) return std::string();
    const auto end = out.find('\n', at);
    std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return line.substr(line.find_last_of(' ') + 1);
  };
  std::string parent;
  // The result is not checked here because the comparison below fails with the last parent seen,
  // which tells more than a bare timeout.
  WaitUntil(
      [&] {
        parent = parent_of_m1();
        return parent == Ptp4lPortIdentity(second);
      },
      20s);
  EXPECT_EQ(parent, Ptp4lPortIdentity(second));

  // Silence the better master: it expires after 3 announce intervals (3 s) and the first one,
  // which takes the master role again, is elected anew.
  const size_t before = annotation_count();
  m2.Stop();
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return !ctx->Find(second).has_value(); }, 10s));
  // The lower bound is 2 s, not 3, because expiry counts from the last Announce, which may have
  // come almost one interval before the stop: 3 s - 1 s = 2 s.
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 2s);
  ASSERT_TRUE(WaitUntil([&] { return ctx->BestMaster(0) == first; }, 30s)) << m1.Log();
  EXPECT_GT(annotation_count(), before);
  rows = registry.UnicastMasterTable();
  // One row again, now for the first master's address, shows that the expired master left the
  // table as well as losing the election.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].SrcIP, "10.77.0.1");
  EXPECT_TRUE(rows[0].BestMaster);

  general->Stop();
  timers.Stop();
}

// One host of the segment forges 100 Announces a second, each from a new identity and worse
// than the ptp4l master; the master stays elected and in the table throughout.
TEST(ForeignClocksPeer, AnnounceFloodFromOneHostNeverUnseatsThePtp4lMaster) {
  if (!Ptp4l::Available()) GTEST_SKIP() << "ptp4l is not installed";
  Hub hub;
  if (!hub.ok()) GTEST_SKIP() << "cannot make namespaces and a bridge (needs root)";

  servo::offsets::ThreadTimerService timers;
  ForeignClocksRegistry registry(
      {&timers, [](const logging::AnnotationLogEntry&) {}, [] { return false; }, [](auto) {}});
  auto ctx = registry.CreateForeignClocksContext({"", 0, std::nullopt});
  StopSignal done;
  AnnounceFeeder feeder(ctx, hub.dev(2));
  std::unique_ptr<udp_socket::PTPSocket> general;
  ASSERT_TRUE(test_support::RunInNetNs(hub.spoke(2), [&] {
    general = udp_socket::NewGeneralSocket({.port = udp_socket::GENERAL_PORT}, done, feeder,
                                           [](int code) { ADD_FAILURE() << "exit " << code; });
  }));
  ASSERT_TRUE(general);
  general->RunSocket();

  Ptp4l master(hub.spoke(0), {.interface = hub.dev(0), .priority1 = 128});
  ASSERT_TRUE(WaitUntil([&] { return ctx->BestMaster(0).has_value(); }, 30s)) << master.Log();
  // Fixed before the flood starts; each later check compares against this identity.
  const PortIDField elected = *ctx->BestMaster(0);

  int sent = 0;
  int unseated = 0;
  int missing = 0;
  ASSERT_TRUE(test_support::RunInNetNs(hub.spoke(1), [&] {
    auto tx = net::UdpSocket::Open(net::Family::kIPv4);
    // A failed assertion here leaves only the lambda, not the test. sent then stays 0, so the
    // check on it below fails too.
    ASSERT_TRUE(tx.ok());
    const auto group = net::Resolve("224.0.1.129", udp_socket::GENERAL_PORT).value();
    std::vector<uint8_t> buf(kMaxDatagramSize);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
      test::AnnounceSpec spec;
      // Gives 1000 distinct port identities: i = 0 is last byte 0 with port 2, and i = 999 is last
      // byte 249 with port 5.
      spec.source = test::Port(static_cast<uint8_t>(i % 250), static_cast<uint16_t>(2 + i / 250));
      spec.source.ClockIdentity.Id[0] = 0x02;  // nobody's real identity
      spec.priority1 = 200;
      const size_t n = Encode(std::span<uint8_t>(buf), test::MakeAnnounce(spec));
      if (tx->SendTo(std::span<const uint8_t>(buf.data(), n), group).ok()) ++sent;
      // The datagram just sent may still be on its way, so these two checks sample the state
      // throughout the flood rather than test the effect of one particular Announce.
      if (ctx->BestMaster(0) != elected) ++unseated;
      if (!ctx->Find(elected)) ++missing;
      // Advancing a fixed schedule keeps the average rate when one pass is slow. The 1000 passes
      // take about 10 s, well beyond the 3 s timeout, so the master has to be refreshed during the
      // flood to stay in the table.
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }));
  // Leaves room for ten failed sends, so a brief socket error doesn't fail the test.
  EXPECT_GE(sent, 990);
  EXPECT_EQ(unseated, 0) << master.Log();
  EXPECT_EQ(missing, 0) << master.Log();
  EXPECT_LE(ctx->size(), ForeignClocks::kMaxForeignClocks);
  // Forged clocks last 3 s at log interval 0, so 100 new ones a second would mean about 300 alive
  // at once if none were refused. A nonzero drop count shows that the limit was really reached and
  // the checks above ran under that pressure.
  EXPECT_GT(ctx->dropped(), 0u) << "the flood filled the table";
  general->Stop();
  timers.Stop();
}

}  // namespace
}  // namespace quorvane::ptp
