// The network layer on loopback (and, where a test needs routes of its own, in a network
// namespace that only the test's thread lives in): kernel receive and transmit times, the stop
// that wakes a blocked wait, resolution errors, the owning descriptor and the TCP sockets an
// event loop adopts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>

#include "common/net/address.h"
#include "common/net/fd.h"
#include "common/net/tcp.h"
#include "common/net/udp_socket.h"
#include "common/net/wait.h"
#include "support/alloc_count.h"

namespace quorvane::net {
namespace {

// What a configuration may name as a host, decided without a lookup.
TEST(HostSyntax, AddressesAndNames) {
  struct Case {
    const char* host;
    const char* error;  // empty: accepted
  } cases[] = {
      {"127.0.0.1", ""},
      {"2001:db8::1", ""},
      {"pool.ntp.org", ""},
      {"pool.ntp.org.", ""},
      {"ntp-1.example", ""},
      {"my_host", ""},
      {"10.77.0.999", "not a valid IP address"},
      {"127.0.0.300", "not a valid IP address"},
      {"1.2.3", "not a valid IP address"},
      {"foo bar", "not a valid host name"},
      {"-lead.example", "not a valid host name"},
      {"a..b", "not a valid host name"},
      {"2001:db8::zz", "not a valid IPv6 address"},
      {"", "empty host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Status st = CheckHostSyntax(c.host);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.message(), c.error);
    }
  }
  EXPECT_FALSE(CheckHostSyntax(std::string(64, 'a') + ".example").ok());
  EXPECT_TRUE(IsIPLiteral("::1"));
  EXPECT_FALSE(IsIPLiteral("localhost"));
}

using namespace std::chrono_literals;
using ::testing::HasSubstr;

KernelTime RealNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return KernelTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string_view Text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A socket bound to the loopback address of `family` on a port the kernel picks.
UdpSocket BoundLoopback(Family family) {
  auto s = UdpSocket::Open(family);
  EXPECT_TRUE(s.ok()) << s.message();
  auto local = Resolve(family == Family::kIPv6 ? "::1" : "127.0.0.1", 0, family);
  EXPECT_TRUE(local.ok()) << local.message();
  EXPECT_TRUE(s->Bind(*local).ok());
  return std::move(*s);
}

Endpoint LocalOf(const UdpSocket& s) {
  auto e = s.LocalEndpoint();
  EXPECT_TRUE(e.ok()) << e.message();
  return *e;
}

// Runs `body` on a thread of its own in a new, empty network namespace that goes away with the
// thread. `setup` (shell commands) runs inside it first; commands started from the thread
// inherit its namespace.
void InFreshNetNs(const std::string& setup, const std::function<void()>& body) {
  std::string skip;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skip = "cannot make a network namespace (needs CAP_SYS_ADMIN)";
      return;
    }
    if (!setup.empty() && std::system(setup.c_str()) != 0) {
      skip = "namespace set-up failed: " + setup;
      return;
    }
    body();
  });
  t.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(NetFd, MovesAndClosesExactlyOnce) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  {
    Fd a(p[0]);
    Fd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), p[0]);
    Fd c(p[1]);
    c = std::move(b);  // closes p[1], takes p[0]
    EXPECT_EQ(c.get(), p[0]);
    EXPECT_EQ(fcntl(p[1], F_GETFD), -1);
    Fd& alias = c;         // through a reference: the compiler would flag a plain self-move
    c = std::move(alias);  // self-move keeps the descriptor
    EXPECT_EQ(fcntl(p[0], F_GETFD), FD_CLOEXEC);
  }
  EXPECT_EQ(fcntl(p[0], F_GETFD), -1);

  // After Close the number may be handed out again; the Fd must not close the new owner's file.
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  Fd w(p[1]);
  {
    Fd r(p[0]);
    EXPECT_EQ(r.Close(), 0);
    EXPECT_EQ(r.Close(), EBADF);
    const int reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(reused, p[0]);
    Fd keeper(reused);
    { Fd released(keeper.Release()); }  // closes `reused` once, through the new owner
    EXPECT_FALSE(keeper.valid());
    EXPECT_EQ(fcntl(reused, F_GETFD), -1);
  }
  EXPECT_EQ(fcntl(p[1], F_GETFD), FD_CLOEXEC);
}

TEST(NetResolve, AddressesAndErrors) {
  struct Case {
    const char* host;
    int port;
    Family family;
    const char* want;  // the endpoint's text, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1", 123, Family::kAny, "127.0.0.1:123", true},
      {"::1", 319, Family::kAny, "[::1]:319", true},
      {"2001:db8::1", 123, Family::kIPv6, "[2001:db8::1]:123", true},
      {"localhost", 123, Family::kIPv4, "127.0.0.1:123", true},  // from the hosts file
      {"", 320, Family::kAny, "0.0.0.0:320", true},
      {"", 0, Family::kIPv6, "[::]:0", true},
      {"127.0.0.1", 65536, Family::kAny, "lookup 127.0.0.1: invalid port 65536", false},
      {"127.0.0.1", -1, Family::kAny, "lookup 127.0.0.1: invalid port -1", false},
      {"127.0.0.1", 123, Family::kIPv6, "lookup 127.0.0.1: no IPv6 address", false},
      {"::1", 123, Family::kIPv4, "lookup ::1: no IPv4 address", false},
  };
  for (const auto& c : cases) {
    auto r = Resolve(c.host, c.port, c.family);
    ASSERT_EQ(r.ok(), c.ok) << c.host << " " << (r.ok() ? r->ToString() : r.message());
    EXPECT_EQ(r.ok() ? r->ToString() : r.message(), c.want) << c.host;
  }
  EXPECT_EQ(Resolve(std::string_view("a\0b", 3), 1).message(), "lookup a: invalid host name");
}

TEST(NetResolve, UnknownNameSaysSo) {
  // No route to any name server inside the namespace: the lookup fails without traffic leaving.
  InFreshNetNs("", [] {
    auto r = Resolve("no-such-host.invalid", 123);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.message(), HasSubstr("lookup no-such-host.invalid: "));
    EXPECT_THAT(r.message(), ::testing::Not(HasSubstr("Success")));
  });
}

TEST(NetUdp, KernelReceiveTimeLiesBetweenSendAndRead) {
  for (Family family : {Family::kIPv4, Family::kIPv6}) {
    for (bool timestamping : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "v6=" << (family == Family::kIPv6) << " timestamping=" << timestamping);
      UdpSocket rx = BoundLoopback(family);
      UdpSocket tx = BoundLoopback(family);
      if (timestamping) {
        ASSERT_TRUE(rx.EnableTimestamping().ok());
      }
      // The kernel switches receive stamping on for the first timestamping socket from a work
      // item; until then a datagram is stamped when it is read. Give it that moment.
      std::this_thread::sleep_for(20ms);
      const KernelTime before = RealNow();
      ASSERT_TRUE(tx.SendTo(Bytes("hello"), LocalOf(rx)).ok());
      std::this_thread::sleep_for(2ms);  // the datagram waits in the queue; the stamp must not
      std::array<uint8_t, 64> buf;
      auto d = rx.Receive(buf, nullptr, In(2000ms));
      const KernelTime after = RealNow();
      ASSERT_TRUE(d.ok()) << d.message();
      EXPECT_EQ(Text(d->payload), "hello");
      EXPECT_FALSE(d->truncated);
      EXPECT_EQ(d->from, LocalOf(tx));
      ASSERT_TRUE(d->kernel_time.has_value());
      // With timestamping on, the stamp is the one SO_TIMESTAMPING attached.
      EXPECT_EQ(d->control.Find(SOL_SOCKET, SO_TIMESTAMPING).empty(), !timestamping);
      EXPECT_LE(before, *d->kernel_time);
      EXPECT_LE(*d->kernel_time, after - 2ms);
      EXPECT_EQ(rx.received_without_timestamp(), 0u);
    }
  }
}

TEST(NetUdp, ReceiveReportsTruncationControlMessagesAndErrors) {
  UdpSocket rx = BoundLoopback(Family::kIPv4);
  const int on = 1;
  ASSERT_EQ(setsockopt(rx.fd(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
  UdpSocket tx = BoundLoopback(Family::kIPv4);
  ASSERT_TRUE(tx.SetTTL(7).ok());
  ASSERT_TRUE(tx.SendTo(Bytes("0123456789"), LocalOf(rx)).ok());
  std::array<uint8_t, 4> small;
  auto d = rx.Receive(small, nullptr, In(2000ms));
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_TRUE(d->truncated);
  EXPECT_EQ(Text(d->payload), "0123");
  auto ttl = d->control.Find(IPPROTO_IP, IP_TTL);
  ASSERT_EQ(ttl.size(), sizeof(int));
  int got = 0;
  std::memcpy(&got, ttl.data(), sizeof got);
  EXPECT_EQ(got, 7);
  EXPECT_TRUE(d->control.Find(IPPROTO_IP, IP_PKTINFO).empty());

  // Nothing arrives: the deadline ends the wait, not sooner.
  const auto start = std::chrono::steady_clock::now();
  auto none = rx.Receive(small, nullptr, In(100ms));
  EXPECT_EQ(none.message(), "i/o timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // A connected socket whose peer has gone: the kernel's ICMP report ends the wait at once.
  UdpSocket gone = BoundLoopback(Family::kIPv4);
  const Endpoint gone_at = LocalOf(gone);
  gone = BoundLoopback(Family::kIPv4);  // releases the old port
  ASSERT_TRUE(tx.Connect(gone_at).ok());
  ASSERT_TRUE(tx.Send(Bytes("x")).ok());
  auto refused = tx.Receive(small, nullptr, In(10'000ms));
  EXPECT_EQ(refused.message(), "read: connection refused");
}

TEST(NetUdp, StopWakesABlockedWaitAtOnce) {
  UdpSocket rx = BoundLoopback(Family::kIPv4);
  StopSignal stop;
  std::atomic<bool> returned{false};
  std::chrono::steady_clock::time_point woke;
  std::thread t([&] {
    std::array<uint8_t, 16> buf;
    auto d = rx.Receive(buf, &stop, Deadline::max());
    woke = std::chrono::steady_clock::now();
    EXPECT_EQ(d.message(), "stopped");
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  const auto stopped_at = std::chrono::steady_clock::now();
  stop.Stop();
  t.join();
  // Without the wake-up the wait would last for ever; with slices it would still take their
  // length. The bound leaves room for a busy machine's scheduling.
  EXPECT_LT(woke - stopped_at, 50ms);

  // Once stopped, every wait ends at once, also one that starts later on a readable socket, and
  // a descriptor made after the stop is readable already.
  UdpSocket tx = BoundLoopback(Family::kIPv4);
  ASSERT_TRUE(tx.SendTo(Bytes("late"), LocalOf(rx)).ok());
  auto w = WaitReadable(rx.fd(), &stop, Deadline::max());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, WaitResult::kStopped);
  StopSignal early;
  early.Stop();
  pollfd p{early.WakeFd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);

  // Without a stop signal a past deadline is a non-blocking look.
  auto ready = WaitReadable(rx.fd(), nullptr, Deadline::min());
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(*ready, WaitResult::kReady);
}

TEST(NetUdp, TransmitTimestampComesBackWithItsKernelTime) {
  for (Family family : {Family::kIPv4, Family::kIPv6}) {
    SCOPED_TRACE(family == Family::kIPv6 ? "IPv6" : "IPv4");
    UdpSocket rx = BoundLoopback(family);
    UdpSocket tx = BoundLoopback(family);
    EXPECT_FALSE(tx.ReadTxTimestamp(0, nullptr, In(10ms)).ok());  // not enabled yet
    ASSERT_TRUE(tx.EnableTimestamping().ok());

    const KernelTime before = RealNow();
    auto id = tx.SendTo(Bytes("sync"), LocalOf(rx));
    const KernelTime after = RealNow();
    ASSERT_TRUE(id.ok()) << id.message();
    EXPECT_EQ(*id, 0u);
    auto ts = tx.ReadTxTimestamp(*id, nullptr, In(1000ms));
    ASSERT_TRUE(ts.ok()) << ts.message();
    EXPECT_EQ(ts->id, 0u);
    EXPECT_LE(before, ts->time);
    EXPECT_LE(ts->time, after);

    // Records of transmissions nobody waited for are passed over for the one asked for.
    ASSERT_TRUE(tx.SendTo(Bytes("a"), LocalOf(rx)).ok());
    const KernelTime before_last = RealNow();
    auto last = tx.SendTo(Bytes("b"), LocalOf(rx));
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(*last, 2u);
    ts = tx.ReadTxTimestamp(*last, nullptr, In(1000ms));
    ASSERT_TRUE(ts.ok()) << ts.message();
    EXPECT_LE(before_last, ts->time);

    // No transmission: the time-out shows as an error and is counted.
    EXPECT_EQ(tx.ReadTxTimestamp(3, nullptr, In(30ms)).message(), "i/o timeout");
    EXPECT_EQ(tx.tx_timestamp_timeouts(), 1u);
  }
}

TEST(NetUdp, ReceiveAndTransmitTimesAllocateNothing) {
  UdpSocket rx = BoundLoopback(Family::kIPv4);
  UdpSocket tx = BoundLoopback(Family::kIPv4);
  ASSERT_TRUE(rx.EnableTimestamping().ok());
  ASSERT_TRUE(tx.EnableTimestamping().ok());
  const Endpoint to = LocalOf(rx);
  StopSignal stop;
  (void)stop.WakeFd();  // made once, outside the measured path
  std::array<uint8_t, 64> buf;
  bool all_ok = true;
  long allocations = 0;
  {
    test_support::AllocationCount count;
    for (int i = 0; i < 10; ++i) {
      auto id = tx.SendTo(Bytes("payload"), to);
      auto ts =
          id.ok() ? tx.ReadTxTimestamp(*id, &stop, In(1000ms)) : Result<TxTimestamp>(id.error());
      auto d = rx.Receive(buf, &stop, In(1000ms));
      all_ok = all_ok && ts.ok() && d.ok() && d->kernel_time.has_value();
    }
    allocations = count.count();
  }
  EXPECT_TRUE(all_ok);
  EXPECT_EQ(allocations, 0);
}

TEST(NetUdp, MulticastGroupOnTheDefaultInterface) {
  EXPECT_EQ(UdpSocket::Open(Family::kIPv4)->JoinMulticastV4("192.0.2.1").message(),
            "join multicast group 192.0.2.1: not an IPv4 multicast address");
  EXPECT_EQ(UdpSocket::Open(Family::kIPv6)->JoinMulticastV4("224.0.1.129").message(),
            "join multicast group 224.0.1.129: not an IPv4 socket");
  // The namespace's own loopback carries the group, so nothing leaves the test.
  InFreshNetNs("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo", [] {
    UdpSocket rx = UdpSocket::Open(Family::kIPv4).value();
    auto any = Resolve("", 0, Family::kIPv4);
    ASSERT_TRUE(rx.Bind(*any).ok());
    const Status joined = rx.JoinMulticastV4("224.0.1.129");
    ASSERT_TRUE(joined.ok()) << joined.message();
    UdpSocket tx = UdpSocket::Open(Family::kIPv4).value();
    ASSERT_TRUE(tx.SetTTL(1).ok());
    auto group = Resolve("224.0.1.129", LocalOf(rx).port(), Family::kIPv4);
    ASSERT_TRUE(tx.SendTo(Bytes("announce"), *group).ok());
    std::array<uint8_t, 64> buf;
    auto d = rx.Receive(buf, nullptr, In(2000ms));
    ASSERT_TRUE(d.ok()) << d.message();
    EXPECT_EQ(Text(d->payload), "announce");
  });
}

// Every TCP descriptor is close-on-exec and non-blocking from its first moment: a child process
// started meanwhile inherits none, and the adopting loop never blocks on one.
TEST(NetTcp, ListenAcceptAndDialDescriptorsAndErrors) {
  auto is_cloexec_nonblocking = [](int fd) {
    return fcntl(fd, F_GETFD) == FD_CLOEXEC && (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
  };
  auto at = Resolve("127.0.0.1", 0);
  ASSERT_TRUE(at.ok());
  auto listener = ListenTcp(*at);
  ASSERT_TRUE(listener.ok()) << listener.message();
  EXPECT_TRUE(is_cloexec_nonblocking(listener->get()));
  auto bound = LocalEndpoint(listener->get());
  ASSERT_TRUE(bound.ok());
  ASSERT_NE(bound->port(), 0);

  // Nothing waiting: an empty descriptor, not an error.
  auto none = AcceptTcp(listener->get());
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_FALSE(none->valid());

  auto dialer = TcpSocket(AF_INET);
  ASSERT_TRUE(dialer.ok());
  EXPECT_TRUE(is_cloexec_nonblocking(dialer->get()));
  const int rc = connect(dialer->get(), bound->addr(), bound->size);
  ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
  Endpoint peer;
  Result<Fd> accepted = Fd();
  for (int i = 0; i < 200; ++i) {  // the handshake completes in the kernel, shortly
    accepted = AcceptTcp(listener->get(), &peer);
    if (!accepted.ok() || accepted->valid()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(accepted.ok() && accepted->valid());
  EXPECT_TRUE(is_cloexec_nonblocking(accepted->get()));
  EXPECT_EQ(peer.Host(), "127.0.0.1");
  EXPECT_EQ(peer.port(), LocalEndpoint(dialer->get())->port());

  // The port is taken: the error names it.
  auto taken = ListenTcp(*bound);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.message(), "listen tcp " + bound->ToString() + ": address already in use");

  auto local = InterfaceIPv4Addresses(7);
  EXPECT_THAT(local, testing::Contains(*Resolve("127.0.0.1", 7)));
}

}  // namespace
}  // namespace quorvane::net
