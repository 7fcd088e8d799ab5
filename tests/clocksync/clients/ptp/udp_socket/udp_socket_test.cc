// The PTP UDP transport on loopback, on high ports: kernel receive and transmit times around the
// application's readings, what is dropped and counted, the stop, the opening failures and the
// destination table.
#include "clocksync/clients/ptp/udp_socket/udp_socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "clocksync/clients/ptp/udp_socket/recording_sink.h"
#include "clocksync/servo/adjusttime/clock_backend.h"
#include "support/alloc_count.h"
#include "support/log_events.h"
#include "support/netns.h"
#include "support/sim_clock.h"

namespace quorvane::ptp::udp_socket {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Time RealNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

std::vector<uint8_t> Payload(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i);
  return v;
}

bool IsQueue(const MessageData& m, MsgQueue q) { return m.msg_queue == q; }

// A port number free on IPv4 and IPv6 alike a moment ago (the kernel's pick for a wildcard bind).
uint16_t ProbePort() {
  auto s = net::UdpSocket::Open(net::Family::kIPv6).value();
  EXPECT_TRUE(s.Bind(*net::Resolve("", 0, net::Family::kIPv6)).ok());
  return s.LocalEndpoint()->port();
}

// A port's sockets on a high port, multicast off (joins would reach the host's own network).
class PtpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { socket_ = OpenOnFreePort(sink_); }
  void TearDown() override {
    if (socket_) socket_->Stop();
  }

  std::unique_ptr<PTPSocket> OpenOnFreePort(DatagramSink& sink) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      SocketOptions o;
      o.port = ProbePort();
      o.enable_multicast = false;
      if (auto s = PTPSocket::Open(o, done_, sink); s.ok()) return std::move(*s);
    }
    ADD_FAILURE() << "no free port";
    return nullptr;
  }

  net::Endpoint To(std::string_view host) const {
    return net::Resolve(host, socket_->port()).value();
  }

  StopSignal done_;
  RecordingSink sink_;
  std::unique_ptr<PTPSocket> socket_;
};

// A plain socket on the loopback address of the family of `host`.
net::UdpSocket Peer(std::string_view host) {
  auto e = net::Resolve(host, 0).value();
  auto s = net::UdpSocket::Open(e.family() == AF_INET6 ? net::Family::kIPv6 : net::Family::kIPv4)
               .value();
  EXPECT_TRUE(s.Bind(e).ok());
  return s;
}

class PtpSocketFamilyTest : public PtpSocketTest,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(PtpSocketFamilyTest, DatagramCarriesKernelReceiveTimeBeforeTheApplicationReading) {
  socket_->RunSocket();
  net::UdpSocket peer = Peer(GetParam());
  const auto data = Payload(44, 7);
  const Time before = RealNow();
  ASSERT_TRUE(peer.Transmit(data, To(GetParam())).ok());
  auto m = sink_.WaitFor([](const MessageData& m) { return IsQueue(m, NORMAL_QUEUE); });
  ASSERT_TRUE(m);
  EXPECT_EQ(m->bytes_read, 44u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), m->bytes().begin(), m->bytes().end()));
  EXPECT_EQ(m->port, socket_->port());
  EXPECT_EQ(m->source, *peer.LocalEndpoint()) << m->source.ToString();
  ASSERT_EQ(m->cmsg.ext_ts_source, SCM_SOFTWARE);
  EXPECT_LE(before, m->cmsg.ext_timestamp);
  EXPECT_LE(m->cmsg.ext_timestamp, m->cmsg.app_timestamp);
  EXPECT_EQ(m->ReceiveTime(), m->cmsg.ext_timestamp);
  EXPECT_EQ(socket_->counters().no_rx_timestamp, 0u);
}

TEST_P(PtpSocketFamilyTest, OwnTransmissionComesBackWithItsKernelTransmitTime) {
  socket_->RunSocket();
  net::UdpSocket peer = Peer(GetParam());
  const net::Endpoint to = *peer.LocalEndpoint();
  const auto data = Payload(44, 3);
  const Time before = RealNow();
  ASSERT_TRUE(socket_->Send(data, to).ok());
  const Time after = RealNow();
  auto m = sink_.WaitFor([](const MessageData& m) { return IsQueue(m, ERROR_QUEUE); });
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), m->bytes().begin(), m->bytes().end()));
  EXPECT_EQ(m->source, to) << m->source.ToString();  // where it went
  EXPECT_EQ(m->port, socket_->port());
  ASSERT_EQ(m->cmsg.ext_ts_source, SCM_SOFTWARE);
  EXPECT_LE(before, m->cmsg.ext_timestamp);
  EXPECT_LE(m->cmsg.ext_timestamp, after);
  // And the datagram itself arrived whole.
  std::array<uint8_t, 64> buf;
  auto d = peer.Receive(buf, nullptr, std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_EQ(d->payload.size(), 44u);
  EXPECT_EQ(d->from.port(), socket_->port()) << "sent from the port itself";
  const SocketCounters c = socket_->counters();
  EXPECT_EQ(c.sent, 1u);
  EXPECT_EQ(c.loopbacks, 1u);
  EXPECT_EQ(c.no_tx_timestamp, 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, PtpSocketFamilyTest, ::testing::Values("127.0.0.1", "::1"));

// Under a simulated system clock (far from the real one here) the kernel's stamps, which are on
// the real clock, enter as their distance from the simulated reading taken after the read.
TEST_F(PtpSocketTest, KernelStampsFollowASimulatedClock) {
  ManualClock truth(Clock::Wall(std::chrono::seconds(2'000'000'000)));
  test_support::SimulatedClock sim(truth);
  adjusttime::SetBackendForTest(&sim);
  socket_->RunSocket();
  net::UdpSocket peer = Peer("127.0.0.1");
  ASSERT_TRUE(peer.Transmit(Payload(44, 1), To("127.0.0.1")).ok());
  ASSERT_TRUE(socket_->Send(Payload(44, 2), *peer.LocalEndpoint()).ok());
  const auto in = sink_.WaitFor([](const MessageData& m) { return IsQueue(m, NORMAL_QUEUE); });
  const auto back = sink_.WaitFor([](const MessageData& m) { return IsQueue(m, ERROR_QUEUE); });
  socket_->Stop();
  adjusttime::SetBackendForTest(nullptr);
  for (const auto& m : {in, back}) {
    ASSERT_TRUE(m);
    ASSERT_EQ(m->cmsg.ext_ts_source, SCM_SOFTWARE);
    // The simulated clock stands still: every reading is its one time, 2033-05-18.
    EXPECT_EQ(m->cmsg.app_timestamp, Time(std::chrono::seconds(2'000'000'000)));
    EXPECT_LE(m->cmsg.ext_timestamp, m->cmsg.app_timestamp);
    EXPECT_LT(m->cmsg.app_timestamp - m->cmsg.ext_timestamp, 100ms);
  }
}

TEST_F(PtpSocketTest, EmptyAndOversizedDatagramsAreDroppedAndCounted) {
  socket_->RunSocket();
  net::UdpSocket peer = Peer("127.0.0.1");
  ASSERT_TRUE(peer.Transmit({}, To("127.0.0.1")).ok());
  ASSERT_TRUE(peer.Transmit(Payload(kMaxDatagramSize + 1), To("127.0.0.1")).ok());
  ASSERT_TRUE(peer.Transmit(Payload(kMaxDatagramSize), To("127.0.0.1")).ok());
  ASSERT_TRUE(peer.Transmit(Payload(44), To("127.0.0.1")).ok());
  ASSERT_TRUE(sink_.WaitForCount(2));
  std::this_thread::sleep_for(50ms);  // anything wrongly delivered after them would show
  std::vector<size_t> sizes;
  for (const auto& m : sink_.Records()) sizes.push_back(m.bytes_read);
  EXPECT_THAT(sizes, ElementsAre(kMaxDatagramSize, 44u));
  const SocketCounters c = socket_->counters();
  EXPECT_EQ(c.empty, 1u);
  EXPECT_EQ(c.oversized, 1u);
  EXPECT_EQ(c.received, 2u);
}

TEST_F(PtpSocketTest, RefusedDatagramsAreCountedAsDropsAndReadingGoesOn) {
  socket_->RunSocket();
  net::UdpSocket peer = Peer("127.0.0.1");
  sink_.Refuse(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.Transmit(Payload(44), To("127.0.0.1")).ok());
  for (int i = 0; i < 500 && socket_->counters().sink_refused < 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(socket_->counters().sink_refused, 3u);
  sink_.Refuse(false);
  ASSERT_TRUE(peer.Transmit(Payload(44), To("127.0.0.1")).ok());
  EXPECT_TRUE(sink_.WaitForCount(1));
}

TEST_F(PtpSocketTest, AgentStopEndsBlockedLoopsAtOnce) {
  test_support::ClearLogEvents();
  socket_->RunSocket();
  // No traffic: both loops sit in poll. The agent's stop alone must end them; Stop only joins.
  done_.Stop();
  socket_->Stop();
  const auto logs = test_support::TakeLogMessages();
  EXPECT_EQ(
      std::count(logs.begin(), logs.end(), "[PTP/UDPSocket/Unknown]: UDPSocket loop existing"),
      socket_->has_ipv6() ? 2 : 1);
}

TEST_F(PtpSocketTest, ConcurrentSendersEachGetTheirLoopbackAndNothingAllocates) {
  socket_->RunSocket();
  constexpr int kThreads = 4, kEach = 50;
  // Warm up both receive threads: a first datagram may set up per-thread state of the libraries.
  ASSERT_TRUE(socket_->Send(Payload(44, 200), To("127.0.0.1")).ok());
  ASSERT_TRUE(socket_->Send(Payload(44, 200), To("::1")).ok());
  ASSERT_TRUE(sink_.WaitForCount(4));
  std::vector<std::thread> senders;
  std::atomic<int> ready{0}, failures{0};
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      std::array<uint8_t, 44> msg{};
      const net::Endpoint to = To(t % 2 ? "::1" : "127.0.0.1");
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        msg[0] = static_cast<uint8_t>(t);
        msg[1] = static_cast<uint8_t>(i);
        if (!socket_->Send(msg, to).ok()) ++failures;
      }
    });
  }
  while (ready < kThreads) std::this_thread::yield();
  bool all = false;
  long allocations = 0;
  {
    test_support::AllocationCount count(test_support::AllocationCount::Scope::kProcess);
    go = true;
    for (auto& s : senders) s.join();
    all = sink_.WaitForCount(4 + 2 * kThreads * kEach);
    allocations = count.count();
  }
  ASSERT_TRUE(all);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(allocations, 0) << "allocations on the send or receive path";
  // Every datagram arrived once on the receive queue and came back once from the error queue.
  std::map<std::pair<int, int>, std::pair<int, int>> seen;
  for (const auto& m : sink_.Records()) {
    if (m.bytes()[0] >= kThreads) continue;  // the warm-up datagram
    auto& [normal, loop] = seen[{m.bytes()[0], m.bytes()[1]}];
    ++(m.msg_queue == NORMAL_QUEUE ? normal : loop);
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kEach});
  for (const auto& [key, counts] : seen) EXPECT_EQ(counts, std::make_pair(1, 1));
}

int64_t Median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The kernel takes the software transmit stamp and then, still inside the send, wakes whatever
// thread waits on the sending socket before it hands the datagram on. A transmit stamp is only as
// good as its distance to the peer's receive stamp: measured here against a plain socket that
// nobody waits on, sending to the same peer in turns, with a pause after each send so that the
// receive threads are asleep again, as they are between two Syncs.
TEST_F(PtpSocketTest, TransmitStampIsAsCloseToThePeerAsAnUnwatchedSocketsStamp) {
  socket_->RunSocket();
  net::UdpSocket peer = Peer("127.0.0.1");
  const net::Endpoint to = *peer.LocalEndpoint();
  auto plain = net::UdpSocket::Open(net::Family::kIPv4).value();
  ASSERT_TRUE(plain.EnableTimestamping().ok());
  std::array<uint8_t, 64> buf;
  const auto arrival = [&]() -> std::optional<Time> {
    auto d = peer.Receive(buf, nullptr, std::chrono::steady_clock::now() + 2s);
    if (!d.ok() || !d->kernel_time) return std::nullopt;
    return *d->kernel_time;
  };
  std::vector<int64_t> ours, unwatched;
  for (int i = 0; i < 40; ++i) {
    const auto data = Payload(44, static_cast<uint8_t>(i));
    ASSERT_TRUE(socket_->Send(data, to).ok());
    auto loop = sink_.WaitFor([i](const MessageData& m) {
      return IsQueue(m, ERROR_QUEUE) && m.bytes()[0] == static_cast<uint8_t>(i);
    });
    const auto ours_in = arrival();
    ASSERT_TRUE(loop && ours_in && loop->cmsg.ext_ts_source == SCM_SOFTWARE);
    ours.push_back((*ours_in - loop->cmsg.ext_timestamp).count());
    std::this_thread::sleep_for(1ms);

    auto id = plain.SendTo(data, to);
    ASSERT_TRUE(id.ok()) << id.message();
    auto tx = plain.ReadTxTimestamp(*id, nullptr, std::chrono::steady_clock::now() + 2s);
    const auto plain_in = arrival();
    ASSERT_TRUE(tx.ok() && plain_in) << tx.message();
    unwatched.push_back((*plain_in - tx->time).count());
    std::this_thread::sleep_for(1ms);
  }
  const int64_t base = Median(unwatched);
  EXPECT_LE(Median(ours), base + std::max<int64_t>(1000, base / 2))
      << "median ns from transmit stamp to the peer's receive stamp; unwatched socket: " << base;
}

TEST_F(PtpSocketTest, MappedIPv4DestinationGoesOutAsIPv4) {
  socket_->RunSocket();
  net::UdpSocket peer = Peer("127.0.0.1");
  const uint16_t port = peer.LocalEndpoint()->port();
  ASSERT_TRUE(socket_->Send(Payload(44), net::Resolve("::ffff:127.0.0.1", port).value()).ok());
  auto m = sink_.WaitFor([](const MessageData& m) { return IsQueue(m, ERROR_QUEUE); });
  ASSERT_TRUE(m);
  EXPECT_EQ(m->source.ToString(), "127.0.0.1:" + std::to_string(port));
}

TEST(PtpSocketOpen, LogsItsStepsUnderThePortsLoggerName) {
  EXPECT_EQ(LoggerName(319), "PTP/UDPSocket/Event");
  EXPECT_EQ(LoggerName(320), "PTP/UDPSocket/General");
  EXPECT_EQ(LoggerName(1319), "PTP/UDPSocket/Unknown");
  test_support::ClearLogEvents();
  StopSignal done;
  RecordingSink sink;
  SocketOptions o;
  o.port = ProbePort();
  o.enable_multicast = false;
  auto s = PTPSocket::Open(o, done, sink);
  ASSERT_TRUE(s.ok()) << s.message();
  const std::string p = std::to_string(o.port);
  EXPECT_THAT(test_support::TakeLogMessages(),
              ElementsAre("[PTP/UDPSocket/Unknown]: setting up...",
                          "[PTP/UDPSocket/Unknown]: Successfully bound UDP unicast udp_socket on "
                          "port " +
                              p));
}

// Either socket of the port held by someone else fails the whole port: each bind counts, and a
// holder that allows sharing the port (SO_REUSEPORT, as our own sending sockets do) is refused
// all the same.
TEST(PtpSocketOpen, PortHeldOnEitherFamilyFailsWithTheBindLine) {
  for (const bool shared : {false, true}) {
    for (const net::Family held : {net::Family::kIPv4, net::Family::kIPv6}) {
      SCOPED_TRACE(::testing::Message() << (held == net::Family::kIPv6 ? "IPv6" : "IPv4")
                                        << (shared ? ", SO_REUSEPORT" : ""));
      const uint16_t port = ProbePort();
      auto holder = net::UdpSocket::Open(held).value();
      if (held == net::Family::kIPv6) {
        ASSERT_TRUE(holder.SetV6Only(true).ok());
      }
      if (shared) {
        ASSERT_TRUE(holder.SetReusePort().ok());
      }
      ASSERT_TRUE(holder.Bind(*net::Resolve("", port, held)).ok());
      test_support::ClearLogEvents();
      StopSignal done;
      RecordingSink sink;
      SocketOptions o;
      o.port = port;
      o.enable_multicast = false;
      auto s = PTPSocket::Open(o, done, sink);
      // The line names the reason: the bind's own error, or the sharer found on the port.
      const std::string line =
          "Unable to create UDP unicast udp_socket on port " + std::to_string(port) + ": " +
          (shared ? "another program's socket shares the port (SO_REUSEPORT); stop it"
                  : "bind: address already in use (another program holds the port: stop the "
                    "other PTP daemon or serve PTP from one program)");
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.message(), line);
      EXPECT_THAT(test_support::TakeLogMessages(),
                  ElementsAre("[PTP/UDPSocket/Unknown]: setting up...",
                              "[PTP/UDPSocket/Unknown]: " + line));

      int code = -1;
      EXPECT_EQ(NewGeneralSocket(o, done, sink, [&](int c) { code = c; }), nullptr);
      EXPECT_EQ(code, 255);
    }
  }
}

TEST(PtpSocketOpenDeathTest, HeldPortEndsTheProcessWithStatus255) {
  // Forked where it stands (not re-run from the top), so the child holds the same port number.
  GTEST_FLAG_SET(death_test_style, "fast");
  const uint16_t port = ProbePort();
  auto holder = net::UdpSocket::Open(net::Family::kIPv4).value();
  ASSERT_TRUE(holder.Bind(*net::Resolve("", port, net::Family::kIPv4)).ok());
  StopSignal done;
  RecordingSink sink;
  SocketOptions o;
  o.port = port;
  o.enable_multicast = false;
  EXPECT_EXIT(NewGeneralSocket(o, done, sink), ::testing::ExitedWithCode(255),
              "Unable to create UDP unicast udp_socket on port " + std::to_string(port));
}

// Joining needs a route for the group: without one the kernel says "No such device" and the
// port is not opened. In a namespace of the test's own, so no join reaches a real network.
TEST(PtpSocketOpen, JoinWithoutAMulticastRouteFailsWithTheSystemsText) {
  const std::string skip = test_support::RunInFreshNetNs("ip link set lo up", [] {
    for (const bool peer_delay_only : {false, true}) {
      StopSignal done;
      RecordingSink sink;
      SocketOptions o;
      o.port = 1319;
      o.enable_multicast = !peer_delay_only;
      o.enable_peer_delay_multicast = peer_delay_only;
      auto s = PTPSocket::Open(o, done, sink);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.message(), peer_delay_only ? "Unable to join peer delay multicast group "
                                               "224.0.0.107. Error: No such device"
                                             : "Unable to join multicast group 224.0.1.129. "
                                               "Error: No such device");
    }
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// Runs `body` on a thread of its own on which socket(AF_INET6, ...) fails with EAFNOSUPPORT, as
// on a kernel built without IPv6 (a seccomp filter on that thread alone). Returns false when the
// filter could not be installed.
bool RunWithoutIPv6(const std::function<void()>& body) {
  bool installed = false;
  std::thread t([&] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    installed = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
    if (installed) body();
  });
  t.join();
  return installed;
}

TEST(PtpSocketOpen, KernelWithoutIPv6LeavesThePortOnIPv4) {
  test_support::ClearLogEvents();
  StopSignal done;
  RecordingSink sink;
  std::unique_ptr<PTPSocket> s;
  SocketOptions o;
  o.port = ProbePort();
  o.enable_multicast = false;
  ASSERT_TRUE(RunWithoutIPv6([&] {
    auto opened = PTPSocket::Open(o, done, sink);
    ASSERT_TRUE(opened.ok()) << opened.message();
    s = std::move(*opened);
  }));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->has_ipv6());
  const std::string p = std::to_string(o.port);
  EXPECT_THAT(test_support::TakeLogMessages(),
              ElementsAre("[PTP/UDPSocket/Unknown]: setting up...",
                          "[PTP/UDPSocket/Unknown]: IPv6 is not available, receiving on IPv4 only "
                          "on port " +
                              p,
                          "[PTP/UDPSocket/Unknown]: Successfully bound UDP unicast udp_socket on "
                          "port " +
                              p));
  // IPv4 works as before; an IPv6 destination is refused and counted, not sent elsewhere.
  s->RunSocket();
  ASSERT_TRUE(s->Send(Payload(44), net::Resolve("127.0.0.1", o.port).value()).ok());
  EXPECT_TRUE(sink.WaitForCount(2));
  EXPECT_FALSE(s->Send(Payload(44), net::Resolve("::1", o.port).value()).ok());
  EXPECT_EQ(s->counters().send_errors, 1u);
}

struct DestCase {
  int mode;
  const char* ip;
  const char* iface;
  const char* event;    // expected text, or the error
  const char* general;  // expected text; null when an error is expected
  bool unicast;
};

TEST(Destinations, SetForEachMode) {
  const DestCase cases[] = {
      {MODE_MULTICAST, "10.1.1.1", "", "224.0.1.129:319", "224.0.1.129:320", false},
      {MODE_UNICAST, "10.1.1.1", "", "10.1.1.1:319", "10.1.1.1:320", true},
      {MODE_HYBRID, "192.0.2.7", "", "192.0.2.7:319", "192.0.2.7:320", true},
      {MODE_PEER_DELAY_MULTICAST, "10.1.1.1", "", "224.0.0.107:319", "224.0.0.107:320", false},
      {MODE_UNICAST, "2001:db8::5", "", "[2001:db8::5]:319", "[2001:db8::5]:320", true},
      {MODE_UNICAST, "[2001:db8::5]", "", "[2001:db8::5]:319", "[2001:db8::5]:320", true},
      {MODE_UNICAST, "fe80::1", "eth0", "[fe80::1%eth0]:319", "[fe80::1%eth0]:320", true},
      {MODE_UNICAST, "fe80::1%lo", "", "[fe80::1%lo]:319", "[fe80::1%lo]:320", true},
      {MODE_UNICAST, "::ffff:10.1.1.1", "", "10.1.1.1:319", "10.1.1.1:320", true},
      {7, "10.1.1.1", "", "Mode is unknown: invalid", nullptr, false},
      {0, "10.1.1.1", "", "Mode is unknown: invalid", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.ip + " " + c.iface);
    Destinations d;
    auto r = d.Set(c.mode, c.ip, c.iface);
    if (c.general == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), c.event);
      EXPECT_EQ(d.Event.size, 0u) << "an error leaves the record as it was";
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(*r, c.unicast);
    EXPECT_EQ(d.EventString(), c.event);
    EXPECT_EQ(d.GeneralString(), c.general);
  }
}

TEST(Destinations, ZoneNamesTheInterfaceTheKernelSendsOn) {
  Destinations d;
  ASSERT_TRUE(d.Set(MODE_UNICAST, "fe80::1", "lo").ok());
  for (const net::Endpoint* e : {&d.Event, &d.General}) {
    ASSERT_EQ(e->family(), AF_INET6);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&e->storage)->sin6_scope_id,
              if_nametoindex("lo"));
  }
  // A later mode without a zone drops the old one.
  ASSERT_TRUE(d.Set(MODE_MULTICAST, "", "").ok());
  EXPECT_EQ(d.EventString(), "224.0.1.129:319");
}

TEST(Destinations, UnresolvableNameIsReportedAndChangesNothing) {
  const std::string skip = test_support::RunInFreshNetNs("", [] {
    Destinations d;
    ASSERT_TRUE(d.Set(MODE_UNICAST, "10.1.1.1", "").ok());
    auto r = d.Set(MODE_UNICAST, "no-such-host.invalid", "");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.message(),
                StartsWith("Could not set destination address: lookup no-such-host.invalid: "));
    EXPECT_EQ(d.EventString(), "10.1.1.1:319");
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace quorvane::ptp::udp_socket
