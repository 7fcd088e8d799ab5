// The codec against a live ptp4l (measure-only: free_running 1, software timestamps) in a pair of
// network namespaces made here. We decode its multicast Sync, Follow_Up and Announce, and it
// must accept what our encoders write: a REQUEST it grants, and a Delay_Req it answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <tuple>

#include "clocksync/clients/ptp/common/message.h"
#include "common/net/udp_socket.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;
using test_support::NetNs;
using test_support::NsProcess;
using test_support::Sh;

constexpr ClockIDField kOurClock{{0x02, 0x00, 0x5E, 0xFF, 0xFE, 0x10, 0x20, 0x30}};
// Goes into each message sent below. Grants and delay responses are recognized by this identity
// coming back, so it must be the same in all of them.
constexpr PortIDField kOurPort{kOurClock, 1};

// Sets up two network namespaces joined by a veth pair, with ptp4l in one and the test's sockets
// in the other. Where root, ptp4l or namespaces are not available the test is skipped, and the
// pointers not yet set stay null, which TearDown accepts.
class Ptp4lPeer : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and ports 319/320";
    if (!test_support::Have("ptp4l")) GTEST_SKIP() << "ptp4l missing";
    // The pid in the names keeps runs at the same time from colliding.
    const std::string tag = std::to_string(getpid());
    master_ns_ = std::make_unique<NetNs>("qv-ptpm-" + tag);
    our_ns_ = std::make_unique<NetNs>("qv-ptpc-" + tag);
    if (!master_ns_->ok() || !our_ns_->ok()) GTEST_SKIP() << "ip netns add failed";
    const std::string m = master_ns_->name(), c = our_ns_->name();
    // Linux allows 15 characters in an interface name, so only the last six digits of the pid are
    // used: pid 1234567 gives qvpm234567, ten characters.
    const std::string veth_m = "qvpm" + tag.substr(tag.size() > 6 ? tag.size() - 6 : 0);
    const std::string veth_c = "qvpc" + tag.substr(tag.size() > 6 ? tag.size() - 6 : 0);
    ASSERT_EQ(Sh("ip link add " + veth_m + " netns " + m + " type veth peer name " + veth_c +
                 " netns " + c)
                  .status,
              0);
    for (const auto& [ns, dev, addr] :
         {std::tuple{m, veth_m, "10.77.0.1/24"}, std::tuple{c, veth_c, "10.77.0.2/24"}}) {
      ASSERT_EQ(Sh("ip -n " + ns + " addr add " + addr + " dev " + dev).status, 0);
      ASSERT_EQ(Sh("ip -n " + ns + " link set " + dev + " up").status, 0);
      // The namespaces have no default route, so multicast needs a route of its own to leave
      // through the veth.
      ASSERT_EQ(Sh("ip -n " + ns + " route add 224.0.0.0/4 dev " + dev).status, 0);
    }
    // The stream is a temporary that is closed at the end of this statement, so the configuration
    // is on disk before ptp4l starts. The listen option makes ptp4l answer unicast negotiation,
    // and priority 127 is what the test expects in the Announce.
    std::ofstream(dir_ / "m.cfg") << "[global]\n"
                                     "time_stamping software\n"
                                     "tx_timestamp_timeout 10\n"
                                     "free_running 1\n"
                                     "logAnnounceInterval 0\n"
                                     "logSyncInterval 0\n"
                                     "priority1 127\n"
                                     "unicast_listen 1\n"
                                     "uds_address "
                                  << (dir_ / "m.sock").string() << "\n[" << veth_m << "]\n";
    ptp4l_ = std::make_unique<NsProcess>(
        *master_ns_,
        std::vector<std::string>{"/usr/sbin/ptp4l", "-4", "-m", "-f", (dir_ / "m.cfg").string()},
        dir_ / "ptp4l.log");
  }
  void TearDown() override {
    ptp4l_.reset();  // stopped by pid before its namespace goes
    our_ns_.reset();
    master_ns_.reset();
  }

  // Runs `fn` on a thread inside our namespace (sockets opened there live there).
  void InOurNs(const std::function<void()>& fn) {
    // Entering a namespace affects the calling thread, so a thread of its own keeps the test
    // runner where it was. The get() waits for it to finish, which keeps the captured references
    // valid. If entering fails, the assertion leaves the lambda and fn does not run.
    std::async(std::launch::async, [&] {
      ASSERT_TRUE(our_ns_->EnterThisThread());
      fn();
    }).get();
  }

  // Declared first and so destroyed last: the directory holds ptp4l's configuration, socket and
  // log and has to outlive the process.
  test_support::TempDir dir_{"qv-ptp4l-peer"};
  std::unique_ptr<NetNs> master_ns_, our_ns_;
  std::unique_ptr<NsProcess> ptp4l_;
};

net::Endpoint Ep(const char* host, int port) {
  auto e = net::Resolve(host, port, net::Family::kIPv4);
  // Not a fatal assertion, because those can be used only in functions that return void.
  EXPECT_TRUE(e.ok());
  return e.ok() ? *e : net::Endpoint{};
}

net::UdpSocket Bound(int port) {
  auto s = net::UdpSocket::Open(net::Family::kIPv4);
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(s->Bind(Ep("0.0.0.0", port)).ok());
  return std::move(*s);
}

// Datagrams from `s` until `done` says the last one was what we waited for, or the deadline.
void ReceiveUntil(net::UdpSocket& s, std::chrono::seconds limit,
                  const std::function<bool(std::span<const uint8_t>)>& done) {
  std::array<uint8_t, kMaxDatagramSize> buf{};
  // One deadline for the whole wait, so a stream of unrelated datagrams cannot prolong it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto d = s.Receive(buf, nullptr, deadline);
    // A timeout fails the test but returns only from this function, so callers check afterwards
    // whether they got their message.
    ASSERT_TRUE(d.ok()) << d.message();
    // Datagrams without a readable header or with a wrong version are passed over here. The
    // callbacks rely on this when they dereference DecodeHeader without a check.
    auto h = DecodeHeader(d->payload);
    if (h && h->VersionValid() && done(d->payload)) return;
  }
}

TEST_F(Ptp4lPeer, WeDecodeItsMessagesAndItAcceptsOurs) {
  InOurNs([&] {
    // Sync and Delay_Req use port 319, the other messages in this test port 320. Both sockets are
    // opened before any waiting, so a message for one can queue while the other is being read.
    net::UdpSocket event = Bound(319);
    net::UdpSocket general = Bound(320);
    ASSERT_TRUE(general.JoinMulticastV4("224.0.1.129").ok());
    ASSERT_TRUE(event.JoinMulticastV4("224.0.1.129").ok());

    // Its Announce once it is master (about 4 s after start), then a two-step Sync and the
    // Follow_Up with the same sequence number.
    std::optional<AnnounceMessage> an;
    ReceiveUntil(general, 20s, [&](std::span<const uint8_t> b) {
      if (DecodeHeader(b)->GetType() == ANNOUNCE) an = Decode<AnnounceMessage>(b);
      return an.has_value();
    });
    ASSERT_TRUE(an.has_value());
    EXPECT_EQ(an->GrandmasterPriority1, 127);
    EXPECT_EQ(an->GrandmasterClockQuality.ClockClass, 248);
    EXPECT_EQ(an->StepsRemoved, 0);
    // With no steps removed, ptp4l is its own grandmaster, so both identities must be the same
    // clock.
    EXPECT_EQ(an->GrandmasterIdentity, an->Hdr.SourcePortIdentity.ClockIdentity);
    const PortIDField master = an->Hdr.SourcePortIdentity;

    std::optional<SyncMessage> sync;
    ReceiveUntil(event, 10s, [&](std::span<const uint8_t> b) {
      if (DecodeHeader(b)->GetType() == SYNC) sync = Decode<SyncMessage>(b);
      return sync.has_value();
    });
    ASSERT_TRUE(sync.has_value());
    EXPECT_EQ(sync->Hdr.FlagField[0] & TWO_STEP, TWO_STEP);
    std::optional<FollowUpMessage> fu;
    ReceiveUntil(general, 10s, [&](std::span<const uint8_t> b) {
      auto h = DecodeHeader(b);
      // Follow_Ups belonging to other Syncs are passed over, since only the matching one carries
      // this Sync's send time.
      if (h->GetType() == FOLLOW_UP && h->SequenceId == sync->Hdr.SequenceId) {
        fu = Decode<FollowUpMessage>(b);
      }
      return fu.has_value();
    });
    ASSERT_TRUE(fu.has_value());
    // ptp4l's free-running clock is this host's: its origin time is near ours.
    const auto now = std::chrono::system_clock::now();
    EXPECT_LT(std::chrono::abs(fu->Timestamp.Time() - now), 120s);

    // Our REQUEST for Announce and Delay_Resp: one GRANT each, renewal invited.
    std::array<uint8_t, 128> out{};
    SignallingMessage req{NewHeader(SIGNALING), master};
    req.Hdr.FlagField = {UNICAST, 0x3C};
    req.Hdr.SourcePortIdentity = kOurPort;
    // One Signalling record and two request TLVs: 44 + 10 + 10 = 64 bytes, well within the buffer.
    const size_t n =
        Encode(out, req,
               RequestUnicastTransmissionTLV{.MessageType = UnicastTLVMessageType(ANNOUNCE),
                                             .LogMessageInterval = 0,
                                             .Duration = 60},
               RequestUnicastTransmissionTLV{.MessageType = UnicastTLVMessageType(DELAY_RESP),
                                             .LogMessageInterval = 0,
                                             .Duration = 60});
    ASSERT_GT(n, 0u);
    ASSERT_TRUE(general.SendTo(std::span(out).first(n), Ep("10.77.0.1", 320)).ok());
    // A set, so the two grants may arrive in one message or in two, and a repeated grant is not
    // counted twice.
    std::set<uint8_t> granted;
    ReceiveUntil(general, 10s, [&](std::span<const uint8_t> b) {
      if (DecodeHeader(b)->GetType() != SIGNALING) return false;
      auto sig = Decode<SignallingMessage>(b);
      EXPECT_TRUE(sig.has_value());
      // Signalling meant for another port is ignored and the wait goes on.
      if (!sig || sig->TargetPortIdentity != kOurPort) return false;
      TLVReader walk(b, SignallingMessage::kEncodedSize);
      TLV t;
      while (walk.Next(t)) {
        if (t.TlvType != TLV_GRANT_UNICAST_TRANSMISSION) continue;
        auto g = Decode<GrantUnicastTransmissionTLV>(t.Bytes);
        EXPECT_TRUE(g.has_value());
        if (!g) continue;
        EXPECT_EQ(g->Duration, 60u);
        EXPECT_TRUE(g->RenewalInvited());
        granted.insert(TypeOfUnicastTLV(g->MessageType));
      }
      EXPECT_FALSE(walk.Malformed());
      return granted.size() == 2;
    });
    EXPECT_EQ(granted, (std::set<uint8_t>{ANNOUNCE, DELAY_RESP}));

    // Our Delay_Req, answered with a Delay_Resp naming our port and sequence number.
    DelayRequestMessage dreq{NewHeader(DELAY_REQ), {}};
    dreq.Hdr.FlagField = {UNICAST, 0x3C};
    dreq.Hdr.SourcePortIdentity = kOurPort;
    // A recognizable number, so that the answer can be tied to this request.
    dreq.Hdr.SequenceId = 0x1234;
    dreq.Timestamp = TimestampField::FromTime(std::chrono::system_clock::now());
    const size_t dn = Encode(out, dreq);
    ASSERT_EQ(dn, DelayRequestMessage::kEncodedSize);
    ASSERT_TRUE(event.SendTo(std::span(out).first(dn), Ep("10.77.0.1", 319)).ok());
    std::optional<DelayResponseMessage> resp;
    ReceiveUntil(general, 10s, [&](std::span<const uint8_t> b) {
      if (DecodeHeader(b)->GetType() == DELAY_RESP) resp = Decode<DelayResponseMessage>(b);
      // A response to some other port is decoded but does not end the wait, and a later one
      // overwrites it.
      return resp.has_value() && resp->RequestingPortIdentity == kOurPort;
    });
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->Hdr.SequenceId, 0x1234);
    EXPECT_EQ(resp->Hdr.SourcePortIdentity, master);
    EXPECT_LT(std::chrono::abs(resp->Timestamp.Time() - std::chrono::system_clock::now()), 120s);

    // The Announce grant is in force: Announce messages come to us unicast. After our CANCEL
    // they stop (ptp4l sends no acknowledgement).
    auto unicast_announce = [](std::span<const uint8_t> b) {
      auto h = DecodeHeader(b);
      return h->GetType() == ANNOUNCE && (h->FlagField[0] & UNICAST) != 0;
    };
    // One unicast Announce has to be seen before the cancel. Without it, the count of zero at the
    // end would also hold if the grant had never worked.
    ReceiveUntil(general, 10s, unicast_announce);
    SignallingMessage cancel{NewHeader(SIGNALING), master};
    cancel.Hdr.FlagField = {UNICAST, 0x3C};
    cancel.Hdr.SourcePortIdentity = kOurPort;
    cancel.Hdr.SequenceId = 2;
    const size_t cn = Encode(
        out, cancel, CancelUnicastTransmissionTLV{.MessageType = UnicastTLVMessageType(ANNOUNCE)});
    ASSERT_GT(cn, 0u);
    ASSERT_TRUE(general.SendTo(std::span(out).first(cn), Ep("10.77.0.1", 320)).ok());
    std::array<uint8_t, kMaxDatagramSize> buf{};
    int after_cancel = 0;
    // Announces already queued or under way may still arrive after the cancel, so the first 1.5 s
    // are not counted. The 3.5 s after that would hold about three at one per second. The 60 s
    // grant cannot run out by itself in this time, as the waits since the request add up to at
    // most about 35 s.
    const auto settle = std::chrono::steady_clock::now() + 1500ms;
    const auto end = settle + 3500ms;
    while (true) {
      auto d = general.Receive(buf, nullptr, end);
      if (!d.ok()) break;  // the window is over
      // This loop reads the socket directly and not through ReceiveUntil, so the header has to be
      // checked before unicast_announce dereferences it.
      if (std::chrono::steady_clock::now() > settle && DecodeHeader(d->payload) &&
          unicast_announce(d->payload)) {
        ++after_cancel;
      }
    }
    EXPECT_EQ(after_cancel, 0);
  });
}

}  // namespace
}  // namespace quorvane::ptp
