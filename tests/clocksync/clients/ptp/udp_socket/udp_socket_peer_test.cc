// The PTP transport against ptp4l on a veth pair between two namespaces the test makes: our
// sockets on 319 and 320 hear a ptp4l master's multicast with kernel stamps, our own multicast
// comes back with its kernel transmit time, and the process ends with status 255 when ptp4l
// holds the port or no route carries the group.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include "clocksync/clients/ptp/udp_socket/recording_sink.h"
#include "clocksync/clients/ptp/udp_socket/udp_socket.h"
#include "support/ptp_peers.h"

namespace quorvane::ptp::udp_socket {
namespace {

using namespace std::chrono_literals;
using test_support::NetNs;
using test_support::Ptp4l;
using test_support::VethPair;

Time RealNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

void FailOnExit(int code) { ADD_FAILURE() << "socket set-up would end the process: " << code; }

class PtpPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Ptp4l::Available()) GTEST_SKIP() << "ptp4l is not installed";
    pair_ = std::make_unique<VethPair>();
    if (!pair_->ok()) GTEST_SKIP() << "cannot make namespaces and a veth pair (needs root)";
  }

  std::unique_ptr<VethPair> pair_;
};

// The low four bits of byte 0 are the message type.
bool Is(const MessageData& m, int type, uint16_t port, const char* from) {
  return m.msg_queue == NORMAL_QUEUE && m.bytes_read >= 34 && (m.data[0] & 0x0F) == type &&
         m.port == port && m.source.Host() == from;
}

TEST_F(PtpPeerTest, HearsAPtp4lMasterAndItsOwnMulticastWithKernelStamps) {
  Ptp4l master(pair_->a(), {.interface = pair_->dev_a()});
  StopSignal done;
  RecordingSink sink;
  PTPSockets sockets;
  ASSERT_TRUE(test_support::RunInNetNs(pair_->b(), [&] {
    sockets.Event = NewGeneralSocket({.port = EVENT_PORT}, done, sink, FailOnExit);
    sockets.General = NewGeneralSocket({.port = GENERAL_PORT}, done, sink, FailOnExit);
  }));
  ASSERT_TRUE(sockets.Event && sockets.General);
  sockets.Event->RunSocket();
  sockets.General->RunSocket();

  // ptp4l takes the master role a few seconds after start (its announce receipt time-out).
  struct Want {
    const char* what;
    int type;
    uint16_t port;
  };
  for (const Want& w : {Want{"Announce", 0xB, GENERAL_PORT}, Want{"Sync", 0x0, EVENT_PORT},
                        Want{"Follow_Up", 0x8, GENERAL_PORT}}) {
    SCOPED_TRACE(w.what);
    auto m =
        sink.WaitFor([&](const MessageData& m) { return Is(m, w.type, w.port, "10.77.0.1"); }, 20s);
    ASSERT_TRUE(m) << "ptp4l log:\n" << master.Log();
    ASSERT_EQ(m->cmsg.ext_ts_source, SCM_SOFTWARE);
    EXPECT_LE(m->cmsg.ext_timestamp, m->cmsg.app_timestamp);
    EXPECT_LT(m->cmsg.app_timestamp - m->cmsg.ext_timestamp, 1s);
  }

  // The master we heard is the one the fixture runs, and its management port answers.
  EXPECT_THAT(master.Pmc("GET PARENT_DATA_SET"), ::testing::HasSubstr("grandmasterIdentity"));

  // Our own multicast: the kernel loops it back to us as the interface's datagram, and the error
  // queue returns it with the time it left for the veth.
  std::array<uint8_t, 44> sync{};
  sync[0] = 0x00;
  sync[1] = 0x02;
  sync[30] = 0xAB;  // sequence id, to tell it from ptp4l's
  sync[31] = 0xCD;
  auto group = net::Resolve(MULTICAST_ADDRESS, EVENT_PORT).value();
  const Time before = RealNow();
  ASSERT_TRUE(sockets.Event->Send(sync, group).ok());
  const Time after = RealNow();
  const auto ours = [](const MessageData& m) { return m.data[30] == 0xAB && m.data[31] == 0xCD; };
  auto back =
      sink.WaitFor([&](const MessageData& m) { return ours(m) && Is(m, 0, 319, "10.77.0.2"); });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cmsg.ext_ts_source, SCM_SOFTWARE);
  auto sent = sink.WaitFor([&](const MessageData& m) {
    return ours(m) && m.msg_queue == ERROR_QUEUE && m.port == EVENT_PORT;
  });
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->source.ToString(), "224.0.1.129:319");
  ASSERT_EQ(sent->cmsg.ext_ts_source, SCM_SOFTWARE);
  EXPECT_LE(before, sent->cmsg.ext_timestamp);
  EXPECT_LE(sent->cmsg.ext_timestamp, after);

  // IPv6 over the link reaches the IPv6 socket of the same port, sender as sent.
  ASSERT_TRUE(test_support::RunInNetNs(pair_->a(), [&] {
    auto peer = net::UdpSocket::Open(net::Family::kIPv6).value();
    ASSERT_TRUE(peer.Bind(net::Resolve(VethPair::kAddr6A, 0).value()).ok());
    ASSERT_TRUE(peer.Transmit(sync, net::Resolve(VethPair::kAddr6B, EVENT_PORT).value()).ok());
  }));
  auto v6 = sink.WaitFor([&](const MessageData& m) { return ours(m) && Is(m, 0, 319, "fd77::1"); });
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->cmsg.ext_ts_source, SCM_SOFTWARE);

  sockets.Event->Stop();
  sockets.General->Stop();
  for (const auto* s : {sockets.Event.get(), sockets.General.get()}) {
    const SocketCounters c = s->counters();
    EXPECT_EQ(c.no_rx_timestamp, 0u);
    EXPECT_EQ(c.sink_refused, 0u);
    EXPECT_EQ(c.read_errors, 0u);
  }
  EXPECT_EQ(test_support::NetnsCounter(pair_->b(), "UdpRcvbufErrors"), 0);
}

// ptp4l binds 0.0.0.0:319 on its interface, so our IPv4 bind in its namespace fails even though
// the IPv6 one would not.
TEST_F(PtpPeerTest, PortHeldByPtp4lEndsTheProcessWithTheBindLine) {
  GTEST_FLAG_SET(death_test_style, "fast");
  Ptp4l master(pair_->a(), {.interface = pair_->dev_a()});
  ASSERT_TRUE(master.WaitForLog("port 1: INITIALIZING to LISTENING", 10s)) << master.Log();
  StopSignal done;
  RecordingSink sink;
  EXPECT_EXIT(
      {
        if (!pair_->a().EnterThisThread()) _exit(3);
        NewGeneralSocket({.port = EVENT_PORT}, done, sink);
        _exit(0);
      },
      ::testing::ExitedWithCode(255), "Unable to create UDP unicast udp_socket on port 319");
}

TEST(PtpPeerNoRoute, JoinWithoutARouteEndsTheProcessWithTheSystemsText) {
  GTEST_FLAG_SET(death_test_style, "fast");
  NetNs ns("qvptpnr" + std::to_string(getpid() % 100000));
  if (!ns.ok()) GTEST_SKIP() << "cannot make a namespace (needs root)";
  StopSignal done;
  RecordingSink sink;
  EXPECT_EXIT(
      {
        if (!ns.EnterThisThread()) _exit(3);
        NewGeneralSocket({.port = EVENT_PORT}, done, sink);
        _exit(0);
      },
      ::testing::ExitedWithCode(255),
      "Unable to join multicast group 224\\.0\\.1\\.129\\. Error: No such device");
}

}  // namespace
}  // namespace quorvane::ptp::udp_socket
