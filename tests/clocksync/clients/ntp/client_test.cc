// Reply checks and the derived response, then real queries over loopback against an in-process
// UDP server that answers as each case tells it.
#include "clocksync/clients/ntp/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

namespace quorvane::ntp {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using ::testing::HasSubstr;

const Time kT1 = adjusttime::FromUnixNanos(1'700'000'000'000'000'000);
constexpr uint64_t kRequestTx = 0x0123456789ABCDEFull;

// A valid stratum-8 reply to kRequestTx with T2/T3 at the given offsets from kT1.
NTPMessage GoodReply(nanoseconds t2, nanoseconds t3) {
  NTPMessage m;
  m.LeapVersionMode = 0x24;
  m.Stratum = 8;
  m.ReferenceID = 0x7F7F0101;
  m.OriginTime = kRequestTx;
  m.ReceiveTime = TimeToNtpTime(kT1 + t2);
  m.TransmitTime = TimeToNtpTime(kT1 + t3);
  return m;
}

Result<Response> Parse(const NTPMessage& m, nanoseconds t4) {
  auto b = EncodeMessage(m);
  return ParseResponse(b, kRequestTx, kT1, kT1 + t4);
}

TEST(NtpResponse, FourTimestampExample) {
  // T1 0, T2 1.000 s, T3 1.002 s, T4 0.004 s.
  auto r = Parse(GoodReply(1000ms, 1002ms), 4ms);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->ClockOffset, 999ms);
  EXPECT_EQ(r->RTT, 2ms);
  EXPECT_EQ(r->Stratum, 8);
  EXPECT_EQ(r->ReferenceID, 0x7F7F0101u);
  EXPECT_EQ(r->ServerTime, kT1 + 1002ms);
  EXPECT_EQ(r->MinError, 998ms);  // T3 - T4
}

TEST(NtpResponse, OffsetTruncatesTowardZeroAndNegativeRttIsZero) {
  // (1 + 0) / 2 ns -> 0; (-1 + 0) / 2 -> 0; (-3 + 0)/2 -> -1.
  EXPECT_EQ(Parse(GoodReply(1ns, 1ns), 1ns)->ClockOffset, 0ns);
  EXPECT_EQ(Parse(GoodReply(-1ns, 0ns), 0ns)->ClockOffset.count(), 0);
  EXPECT_EQ(Parse(GoodReply(-3ns, 0ns), 0ns)->ClockOffset.count(), -1);
  // The server held the request longer than the client waited: RTT would be negative.
  auto r = Parse(GoodReply(0ms, 10ms), 5ms);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->RTT, 0ns);
}

TEST(NtpResponse, EveryRejectedReplyNamesItsReason) {
  struct Case {
    const char* name;
    std::function<void(NTPMessage&)> edit;
    nanoseconds t4;
    const char* text;
  };
  const Case cases[] = {
      {"t4 before t1", [](NTPMessage&) {}, -1ns, "client clock ticked backwards"},
      {"mode 5 broadcast", [](NTPMessage& m) { m.LeapVersionMode = 0x25; }, 4ms,
       "invalid mode in response"},
      {"mode 3 client", [](NTPMessage& m) { m.LeapVersionMode = 0x23; }, 4ms,
       "invalid mode in response"},
      {"transmit 0", [](NTPMessage& m) { m.TransmitTime = 0; }, 4ms,
       "invalid transmit time in response"},
      {"origin mismatch", [](NTPMessage& m) { m.OriginTime ^= 1; }, 4ms,
       "server response mismatch"},
      {"server backwards", [](NTPMessage& m) { m.TransmitTime = m.ReceiveTime - 1; }, 4ms,
       "server clock ticked backwards"},
      {"leap 3", [](NTPMessage& m) { m.LeapVersionMode = 0xE4; }, 4ms,
       "server not synchronised (leap indicator 3)"},
      {"kiss RATE",
       [](NTPMessage& m) {
         m.Stratum = 0;
         m.ReferenceID = 0x52415445;
       },
       4ms, "kiss of death from server: RATE"},
      {"stratum 16", [](NTPMessage& m) { m.Stratum = 16; }, 4ms,
       "server not synchronised (stratum 16)"},
  };
  for (const auto& c : cases) {
    NTPMessage m = GoodReply(1ms, 2ms);
    c.edit(m);
    auto r = Parse(m, c.t4);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.message(), c.text) << c.name;
  }
  // The first failing check wins: mode 5 with LI 3 is a mode error.
  NTPMessage m = GoodReply(1ms, 2ms);
  m.LeapVersionMode = 0xE5;
  EXPECT_EQ(Parse(m, 4ms).message(), "invalid mode in response");
}

TEST(NtpResponse, TruncatedReplyIsAnErrorAndExtensionsAreAccepted) {
  auto b = EncodeMessage(GoodReply(1ms, 2ms));
  EXPECT_FALSE(ParseResponse(std::span<const uint8_t>(b.data(), 40), kRequestTx, kT1, kT1).ok());
  std::vector<uint8_t> longer(b.begin(), b.end());
  longer.resize(48 + 20, 0);
  EXPECT_TRUE(ParseResponse(longer, kRequestTx, kT1, kT1 + 4ms).ok());
}

TEST(NtpResponse, KissCodeOnlyWhenPrintable) {
  EXPECT_EQ(KissCode(0x52415445), "RATE");
  EXPECT_EQ(KissCode(0x44454E59), "DENY");
  EXPECT_EQ(KissCode(0x7F7F0101), "");
  EXPECT_EQ(KissCode(0), "");
}

TEST(NtpRequest, FirstByteAndHostPort) {
  auto r = BuildRequest(4, 0x1122334455667788);
  EXPECT_EQ(r[0], 0xE3);
  EXPECT_EQ(BuildRequest(3, 0)[0], 0xDB);
  EXPECT_EQ(r[40], 0x11);
  EXPECT_EQ(r[47], 0x88);
  for (int i = 1; i < 40; ++i) EXPECT_EQ(r[i], 0) << i;
  EXPECT_EQ(JoinHostPort("2001:db8::1", 123), "[2001:db8::1]:123");
  EXPECT_EQ(JoinHostPort("192.0.2.1", 123), "192.0.2.1:123");
  EXPECT_EQ(JoinHostPort("ntp.example", 1123), "ntp.example:1123");
}

// A UDP server on a loopback port that answers each request as `respond` says (nullopt: silence).
// Replies may be sent from a second socket (another port) to test the connected socket's filter.
class FakeServer {
 public:
  using Respond = std::function<std::optional<std::vector<uint8_t>>(const NTPMessage&)>;
  FakeServer(int family, Respond respond, bool reply_from_other_port = false)
      : respond_(std::move(respond)) {
    fd_ = Bind(family);
    other_fd_ = reply_from_other_port ? Bind(family) : -1;
    thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  ~FakeServer() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
    if (other_fd_ >= 0) close(other_fd_);
  }
  int port() const { return port_; }
  int requests() const { return requests_.load(); }
  // Every reply is sent this many times (a duplicating path), the copies `gap` apart.
  void set_copies(int n, std::chrono::milliseconds gap = {}) {
    copies_ = n;
    gap_ms_ = static_cast<int>(gap.count());
  }

 private:
  int Bind(int family) {
    int fd = socket(family, SOCK_DGRAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (port_ == 0) {
      port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                      : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    timeval tv{0, 20'000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  void Loop(std::stop_token st) {
    while (!st.stop_requested()) {
      uint8_t buf[512];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      ++requests_;
      auto req = DecodeMessage(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      if (!req.ok()) continue;
      auto reply = respond_(*req);
      if (!reply) continue;
      for (int i = 0; i < copies_.load(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms_.load()));
        sendto(other_fd_ >= 0 ? other_fd_ : fd_, reply->data(), reply->size(), 0,
               reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Respond respond_;
  int fd_ = -1;
  int other_fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<int> copies_{1};
  std::atomic<int> gap_ms_{0};
  std::jthread thread_;
};

std::vector<uint8_t> Answer(const NTPMessage& req) {
  NTPMessage m;
  m.LeapVersionMode = 0x24;
  m.Stratum = 2;
  m.OriginTime = req.TransmitTime;
  m.ReceiveTime = TimeToNtpTime(adjusttime::GetPreciseTime());
  m.TransmitTime = TimeToNtpTime(adjusttime::GetPreciseTime());
  auto b = EncodeMessage(m);
  return {b.begin(), b.end()};
}

QueryOptions Opts(int port, nanoseconds timeout = 2s) {
  QueryOptions o;
  o.port = port;
  o.timeout = timeout;
  o.ttl = 64;
  return o;
}

TEST(NtpQuery, LoopbackServerOverIPv4AndIPv6) {
  std::optional<NTPMessage> seen;
  std::mutex mu;
  FakeServer v4(AF_INET, [&](const NTPMessage& req) -> std::optional<std::vector<uint8_t>> {
    std::lock_guard lk(mu);
    seen = req;
    return Answer(req);
  });
  auto r = QueryWithOptions("127.0.0.1", Opts(v4.port()));
  ASSERT_TRUE(r.ok()) << r.message();
  // Same clock on both ends: the offset is pure measurement error, here mostly the fake's own
  // wake-up latency on a busy machine (the chronyd peer test holds the tight bound).
  EXPECT_LT(std::abs(r->ClockOffset.count()), 20'000'000);
  EXPECT_GT(r->RTT.count(), 0);
  {
    std::lock_guard lk(mu);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->LeapVersionMode, 0xE3);
    EXPECT_NE(seen->TransmitTime, 0u);  // random, not a clock reading we could predict
  }

  FakeServer v6(AF_INET6, [](const NTPMessage& req) { return std::optional(Answer(req)); });
  auto r6 = QueryWithOptions("::1", Opts(v6.port()));
  EXPECT_TRUE(r6.ok()) << r6.message();

  EXPECT_EQ(QueryWithOptions("127.0.0.1",
                             [&] {
                               auto o = Opts(v4.port());
                               o.version = 5;
                               return o;
                             }())
                .message(),
            "invalid protocol version requested");
}

TEST(NtpQuery, FailuresEndTheQueryWithoutWaitingOutTheTimeout) {
  // A reply from the right host but another port never reaches the connected socket.
  FakeServer wrong_port(
      AF_INET, [](const NTPMessage& req) { return std::optional(Answer(req)); },
      /*reply_from_other_port=*/true);
  auto start = std::chrono::steady_clock::now();
  auto r = QueryWithOptions("127.0.0.1", Opts(wrong_port.port(), 300ms));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "i/o timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // Nobody listening: ICMP port unreachable arrives at once on a connected socket.
  const int closed_port = wrong_port.port();
  start = std::chrono::steady_clock::now();
  // The wrong_port server still owns its port; use a port we bind and release.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  r = QueryWithOptions("127.0.0.1", Opts(ntohs(a.sin_port), 10s));
  EXPECT_FALSE(r.ok());
  EXPECT_THAT(r.message(), HasSubstr("refused"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  (void)closed_port;

  // A silent server and a stop request: the wait ends at once.
  FakeServer silent(AF_INET,
                    [](const NTPMessage&) { return std::optional<std::vector<uint8_t>>(); });
  StopSignal stop;
  auto o = Opts(silent.port(), 30s);
  o.stop = &stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(100ms);
    stop.Stop();
  });
  start = std::chrono::steady_clock::now();
  r = QueryWithOptions("127.0.0.1", o);
  EXPECT_EQ(r.message(), "query stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  stopper.join();

  // A truncated reply is dropped as malformed.
  FakeServer truncated(AF_INET, [](const NTPMessage& req) {
    auto b = Answer(req);
    b.resize(40);
    return std::optional(b);
  });
  r = QueryWithOptions("127.0.0.1", Opts(truncated.port()));
  EXPECT_THAT(r.message(), HasSubstr("short ntp packet"));

  // The local address is looked up in the server's family (no name server is asked).
  o = Opts(123, 1s);
  o.local_address = "::1";
  EXPECT_EQ(QueryWithOptions("127.0.0.1", o).message(), "lookup ::1: no IPv4 address");
}

TEST(NtpQuery, ReplyWaitingInTheQueueDoesNotCountAndAnyClockWorks) {
  // The client's clock runs 1000 s ahead of the real one (as a simulated clock may), and it reads
  // T4 only 60 ms after the reply arrived. T4 is that reading less the time the reply waited
  // since the kernel stamped it, so the wait adds nothing to the round trip, and the kernel's
  // real-clock stamp never stands in for the client's clock.
  // Second case: the thread stalls 60 ms right after it read T4, before it reads the real clock,
  // so the wait looks 60 ms longer than it was; T4 still never goes before T1.
  for (const bool stall_after_reading : {false, true}) {
    SCOPED_TRACE(stall_after_reading ? "stall after the reading" : "reply waits in the queue");
    FakeServer v4(AF_INET, [](const NTPMessage& req) { return std::optional(Answer(req)); });
    std::atomic<int> readings{0};
    auto o = Opts(v4.port());
    o.now = [&] {
      const bool t4 = readings++ == 1;
      if (t4 && !stall_after_reading) std::this_thread::sleep_for(60ms);
      const Time reading = adjusttime::GetPreciseTime() + 1000s;
      if (t4 && stall_after_reading) std::this_thread::sleep_for(60ms);
      return reading;
    };
    auto r = QueryWithOptions("127.0.0.1", o);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(readings.load(), 2);
    EXPECT_LT(r->RTT, 40ms);
    EXPECT_LT(std::abs((r->ClockOffset + 1000s).count()), nanoseconds(30ms).count());
  }
}

TEST(NtpSession, OneSocketAcrossPollsAndAFreshOneAfterAFailure) {
  // Every reply comes twice: the copy left in the queue must not answer the next request.
  std::atomic<int> late{0};
  FakeServer server(AF_INET, [&](const NTPMessage& req) {
    if (late.exchange(0) != 0) std::this_thread::sleep_for(300ms);
    return std::optional(Answer(req));
  });
  server.set_copies(2);
  Session session("127.0.0.1");
  for (int i = 0; i < 3; ++i) {
    auto r = session.Query(Opts(server.port()));
    ASSERT_TRUE(r.ok()) << i << ": " << r.message();
    EXPECT_TRUE(session.connected());
  }
  EXPECT_EQ(session.opens(), 1u);

  // The copy comes only after the next request went out, past the drain: it answers an earlier
  // request, so the query waits on for its own reply.
  server.set_copies(2, 40ms);
  for (int i = 0; i < 3; ++i) {
    auto r = session.Query(Opts(server.port()));
    ASSERT_TRUE(r.ok()) << i << ": " << r.message();
  }
  EXPECT_EQ(session.opens(), 1u);
  server.set_copies(1);

  // A reply later than the query's time-out: the query fails and its socket goes with it, so the
  // late reply cannot be taken for the next one's.
  late = 1;
  auto r = session.Query(Opts(server.port(), 100ms));
  EXPECT_EQ(r.message(), "i/o timeout");
  EXPECT_FALSE(session.connected());
  r = session.Query(Opts(server.port()));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(session.opens(), 2u);
  EXPECT_LT(r->RTT, 250ms);  // not the late reply's round trip
}

}  // namespace
}  // namespace quorvane::ntp
