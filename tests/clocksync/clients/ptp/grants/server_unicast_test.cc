// The grant table wired into the server port: Signalling in, GRANTs out, unicast streams served
// by the port's tick, Delay_Req admitted by grant, SPTP and the power-profile Announce.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "clocksync/clients/ptp/server/server.h"
#include "clocksync/clients/ptp/server/unicast_grants.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;

const Time kNow = Time(std::chrono::seconds(1767225600) + 123456789ns);
constexpr PortIDField kOwn{{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, 0xAA}}, 3};
constexpr PortIDField kClient{{{0xA6, 0x5C, 0x3B, 0xFF, 0xFE, 0x46, 0xDC, 0xCD}}, 1};

net::Endpoint Ep(const char* ip, int port) { return net::Resolve(ip, port).value(); }

struct Sent {
  bool event;
  std::vector<uint8_t> bytes;
  net::Endpoint to;
  uint8_t type() const { return bytes.at(0) & 0x0F; }
};

class Recorder final : public ServerTransport {
 public:
  void SendEvent(std::span<const uint8_t> b, const net::Endpoint& to) noexcept override {
    Add(true, b, to);
  }
  void SendGeneral(std::span<const uint8_t> b, const net::Endpoint& to) noexcept override {
    Add(false, b, to);
  }
  std::vector<Sent> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(sent_, {});
  }

 private:
  void Add(bool event, std::span<const uint8_t> b, const net::Endpoint& to) {
    std::lock_guard lk(mu_);
    sent_.push_back({event, {b.begin(), b.end()}, to});
  }
  std::mutex mu_;
  std::vector<Sent> sent_;
};

template <typename M, typename... T>
Message Datagram(const M& rec, const char* from_ip, int from_port, const T&... tlvs) {
  Message m;
  m.data.bytes_read = Encode(m.data.data, rec, tlvs...);
  m.data.source = Ep(from_ip, from_port);
  m.data.cmsg.app_timestamp = kNow + 50us;
  m.data.cmsg.ext_timestamp = kNow + 20us;
  m.data.cmsg.ext_ts_source = SCM_SOFTWARE;
  m.header = DecodeHeader(m.data.bytes()).value();
  return m;
}

RequestUnicastTransmissionTLV Req(uint8_t type, int8_t interval, uint32_t duration) {
  return {.MessageType = UnicastTLVMessageType(type),
          .LogMessageInterval = interval,
          .Duration = duration};
}

class ServerUnicastTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> Make(bool multicast) {
    config::ClockConfig c;
    c.protocol = "ptp";
    c.domain = 0;
    c.serve_unicast = true;
    c.serve_multicast = multicast;
    c.sync_interval = -4;
    c.delayrequest_interval = -4;
    c.announce_interval = 1;
    c.serve_sptp = true;
    ServerDeps d;
    d.transport = &transport_;
    d.now = [this] { return now_; };
    d.make_unicast_manager = NewUnicastGrants;
    auto s = std::make_unique<Server>(c, kOwn, std::move(d));
    s->SetTickCounter(kServerWarmupTicks);
    return s;
  }
  void Negotiate(Server& s) {
    SignallingMessage sig{NewHeader(SIGNALING), BROADCAST_PORT_IDENTITY};
    sig.Hdr.SourcePortIdentity = kClient;
    s.HandleMessage(Datagram(sig, "10.77.0.2", 320, Req(ANNOUNCE, 1, 60), Req(SYNC, -4, 60),
                             Req(DELAY_RESP, -4, 60)));
  }
  Message DelayReq(uint16_t seq, uint8_t flags0 = UNICAST, const char* from = "10.77.0.2") {
    DelayRequestMessage r{NewHeader(DELAY_REQ)};
    r.Hdr.SourcePortIdentity = kClient;
    r.Hdr.SequenceId = seq;
    r.Hdr.FlagField[0] = flags0;
    return Datagram(r, from, 319);
  }

  Recorder transport_;
  Time now_ = kNow;
};

TEST_F(ServerUnicastTest, NegotiatedStreamsServedByTheTick) {
  auto s = Make(true);
  Negotiate(*s);
  auto grants = transport_.Take();
  ASSERT_EQ(grants.size(), 3u);
  for (const Sent& g : grants) {
    EXPECT_FALSE(g.event);
    EXPECT_EQ(g.type(), SIGNALING);
    EXPECT_EQ(g.to, Ep("10.77.0.2", 320));
    EXPECT_EQ(Decode<GrantUnicastTransmissionTLV>(std::span(g.bytes).subspan(44))->Duration, 60u);
  }
  // One second of ticks from the start of a seconds slot: 16 Syncs to :319, one Announce to the
  // address the REQUEST came from.
  for (int i = 0; i < 128; ++i) s->Tick();
  int syncs = 0, announces = 0;
  for (const Sent& m : transport_.Take()) {
    const HeaderField h = DecodeHeader(m.bytes).value();
    if ((h.FlagField[0] & UNICAST) == 0) continue;  // the multicast ones
    if (m.type() == SYNC) {
      EXPECT_EQ(m.to, Ep("10.77.0.2", 319));
      EXPECT_EQ(h.SequenceId, syncs);
      ++syncs;
    } else if (m.type() == ANNOUNCE) {
      EXPECT_EQ(m.to, Ep("10.77.0.2", 320));
      ++announces;
    }
  }
  EXPECT_EQ(syncs, 16);
  EXPECT_EQ(announces, 1);
  const auto subs = s->unicast_manager()->Subscriptions();
  EXPECT_EQ(subs.SyncSubscriptions, 1);
  EXPECT_EQ(subs.AnnounceSubscriptions, 1);
  EXPECT_EQ(subs.DelayRequestSubscriptions, 1);
  const std::string minor = s->GetTimeslotInformation(false);
  EXPECT_EQ(minor.rfind("-- Minor Timeslots --\n[Timeslot ] Subscriptions  | ", 0), 0u) << minor;
  EXPECT_NE(minor.find("[0        ] 1              | [32       ] 1"), std::string::npos);
}

// A grant is a promise: a unicast Delay_Req is answered exactly when its sender holds a live
// Delay_Resp grant, whatever the best-master state. A unicast-only port never hears its own
// Announce and so is never best master; its clients must measure all the same.
TEST_F(ServerUnicastTest, UnicastDelayRequestAnsweredExactlyUnderAGrant) {
  struct Case {
    const char* name;
    bool multicast;
    bool best_master;
  };
  for (const Case& c : {Case{"best master", true, true}, Case{"not best master", true, false},
                        Case{"unicast only", false, false}}) {
    SCOPED_TRACE(c.name);
    now_ = kNow;
    auto s = Make(c.multicast);
    if (c.best_master) s->DoBMCReset(kOwn);
    s->HandleMessage(DelayReq(1));
    EXPECT_TRUE(transport_.Take().empty()) << "no grant, no answer";
    Negotiate(*s);
    transport_.Take();
    s->HandleMessage(DelayReq(2));
    auto out = transport_.Take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type(), DELAY_RESP);
    EXPECT_EQ(out[0].to, Ep("10.77.0.2", 320));
    EXPECT_EQ(DecodeHeader(out[0].bytes)->SequenceId, 2);
    // The client's identity from another host holds no grant there.
    s->HandleMessage(DelayReq(5, UNICAST, "10.77.0.66"));
    EXPECT_TRUE(transport_.Take().empty());
    // A multicast Delay_Req is the best master's to answer, grant or not.
    s->HandleMessage(DelayReq(3, 0));
    EXPECT_EQ(transport_.Take().size(), c.best_master ? 1u : 0u);
    // Past the grant's end the request is dropped and the grant removed at once.
    now_ = kNow + 61s;
    s->HandleMessage(DelayReq(4));
    EXPECT_TRUE(transport_.Take().empty());
    EXPECT_EQ(s->unicast_manager()->Subscriptions().DelayRequestSubscriptions, 0);
  }
}

TEST_F(ServerUnicastTest, SptpRequestAnsweredInAnyState) {
  auto s = Make(false);
  s->HandleMessage(DelayReq(0x4242, PTP_PROFILE_SPECIFIC_1));
  auto out = transport_.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].event);
  EXPECT_EQ(out[0].to, Ep("10.77.0.2", 319));
  const auto sync = Decode<SyncMessage>(out[0].bytes).value();
  EXPECT_EQ(sync.Hdr.FlagField[0] & 0x26, 0x26);
  EXPECT_EQ(sync.Hdr.SequenceId, 0x4242);
  EXPECT_EQ(sync.Timestamp, TimestampField::FromTime(kNow + 20us));

  // The Sync back from the transport with its transmit time: the client gets that time in an
  // Announce at its general port, as the two-step SPTP Sync promised.
  Message back;
  std::copy(out[0].bytes.begin(), out[0].bytes.end(), back.data.data.begin());
  back.data.bytes_read = out[0].bytes.size();
  back.data.source = out[0].to;
  back.data.msg_queue = ERROR_QUEUE;
  back.data.cmsg.app_timestamp = kNow + 90us;
  back.data.cmsg.ext_timestamp = kNow + 70us;
  back.data.cmsg.ext_ts_source = SCM_SOFTWARE;
  back.header = DecodeHeader(back.data.bytes()).value();
  s->HandleMessage(back);
  out = transport_.Take();
  ASSERT_EQ(out.size(), 1u) << "an SPTP Sync back is not a Sync to follow up";
  EXPECT_FALSE(out[0].event);
  EXPECT_EQ(out[0].to, Ep("10.77.0.2", 320));
  ASSERT_EQ(out[0].bytes.size(), AnnounceMessage::kEncodedSize);
  const auto a = Decode<AnnounceMessage>(out[0].bytes).value();
  EXPECT_EQ(a.Hdr.GetType(), ANNOUNCE);
  EXPECT_EQ(a.Hdr.FlagField[0], UNICAST | PTP_PROFILE_SPECIFIC_1);
  EXPECT_EQ(a.Hdr.SequenceId, 0x4242);
  EXPECT_EQ(a.OriginTimestamp, TimestampField::FromTime(kNow + 70us));
  EXPECT_EQ(a.GrandmasterClockQuality.ClockClass, 58);
  EXPECT_EQ(a.Hdr.SourcePortIdentity, kOwn);
  EXPECT_TRUE(s->onestep()) << "not the two-step switch of ordinary Syncs";
}

TEST(ServerPowerProfileTest, MulticastAnnounceCarriesTlvs) {
  Recorder transport;
  config::ClockConfig c;
  c.protocol = "ptp";
  c.serve_multicast = true;
  c.profile = "IEEE-C37.238-2017";
  c.c37238.timezone_offset_seconds = 3600;
  ServerDeps d;
  d.transport = &transport;
  d.now = [] { return kNow; };
  Server s(c, kOwn, std::move(d));
  // The leap second the host clocks announced: inserted in an hour.
  s.UpdateLeapSecond(1, 3600, true);
  s.SetTickCounter(kServerWarmupTicks + 128 - kServerWarmupTicks % 128);
  s.Tick();
  std::vector<Sent> announces;
  for (auto& m : transport.Take()) {
    if (m.type() == ANNOUNCE) announces.push_back(m);
  }
  ASSERT_EQ(announces.size(), 1u);
  // 64 + 22 + ATOI with "UTC"
  ASSERT_EQ(announces[0].bytes.size(), 64u + 22u + 24u);
  EXPECT_EQ(announces[0].bytes[64 + 1], ORGANIZATION_EXTENSION);
  EXPECT_EQ(announces[0].bytes[64 + 22 + 1], TLV_ALTERNATE_TIME_OFFSET_INDICATOR);
  const auto atoi =
      DecodeAlternateTimeOffsetIndicatorTLV(std::span(announces[0].bytes).subspan(64 + 22));
  ASSERT_TRUE(atoi);
  EXPECT_EQ(atoi->JumpSeconds, 1);
  EXPECT_EQ(atoi->TimeOfNextJump, 1767225600u + 3600u) << "now + currentUtcOffset 0 + an hour";
}

}  // namespace
}  // namespace quorvane::ptp
