// A client port with unicast masters negotiates through its own transport: Announce from the
// table's hosts, Sync and Delay_Resp once it follows a unicast master, CANCELs when it lets go.
#include "clocksync/clients/ptp/client/client_negotiation.h"

#include <gtest/gtest.h>

#include <mutex>

#include "port_fixtures.h"
#include "test_helpers.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;
using testing::MasterRecord;
using testing::PortId;

struct Sent {
  bool event = false;
  std::string to;
  SignallingMessage msg;
  uint16_t tlv_type = 0;
  uint8_t type = 0;
  int8_t interval = 0;
};

class FakeTransport final : public PortTransport {
 public:
  void Send(bool event, std::span<const uint8_t> bytes, const net::Endpoint& to) override {
    Sent s;
    s.event = event;
    s.to = to.ToString();
    if (auto m = Decode<SignallingMessage>(bytes); m && bytes.size() >= 50) {
      s.msg = *m;
      s.tlv_type = static_cast<uint16_t>((bytes[44] << 8) | bytes[45]);
      s.type = bytes[48] >> 4;
      s.interval = static_cast<int8_t>(bytes[49]);
    }
    std::lock_guard lk(mu_);
    sent_.push_back(s);
  }
  std::vector<Sent> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(sent_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
};

TEST(ClientNegotiation, PortNegotiatesWithItsUnicastMaster) {
  const PortIDField me = PortId(0x03, 1);
  const PortIDField master = PortId(0xA1, 1);
  ManualClock clock;
  servo::offsets::ManualTimerService timers;
  testing::RecordingSink sink;
  config::ClockConfig c;
  c.protocol = "ptp";
  c.domain = 0;
  c.sync_interval = -3;
  c.delayrequest_interval = -2;
  c.unicast_master_table = {"10.77.0.1"};
  PortSetup s;
  s.key = ContextKey{"", c.domain, std::nullopt};
  s.source.external_clock_config = c;
  s.source.clock_type = 1;
  s.local_identity = me;
  ClientPortEnv env;
  env.sink = &sink;
  env.timers = &timers;
  env.clock = &clock;
  env.seed = 1;
  env.make_negotiation = [&](ClientPort& p) { return NewClientNegotiation(p, timers); };
  auto t = std::make_unique<FakeTransport>();
  FakeTransport* transport = t.get();
  ClientPort port(s, std::move(env), std::move(t));

  // The context hands the port its unicast masters: Announce is asked for at once.
  port.SetUnicastMasterTable({"10.77.0.1"});
  timers.AdvanceAndRun(0s);
  auto sent = transport->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].event);
  EXPECT_EQ(sent[0].to, "10.77.0.1:320");
  EXPECT_EQ(sent[0].type, ANNOUNCE);
  EXPECT_EQ(sent[0].msg.TargetPortIdentity, BROADCAST_PORT_IDENTITY);
  EXPECT_EQ(sent[0].msg.Hdr.SourcePortIdentity, me);

  // Following the unicast master: Sync and Delay_Resp requested 1 s later, at the configured
  // intervals, towards the master's identity.
  port.DoBMCReset(MasterRecord(master, 0, true, "10.77.0.1"));
  ASSERT_EQ(port.ptp_mode(), MODE_UNICAST);
  timers.AdvanceAndRun(1s);
  sent = transport->Take();
  std::vector<Sent> requests;
  for (const Sent& x : sent) {
    if (x.type != ANNOUNCE) requests.push_back(x);
  }
  ASSERT_EQ(requests.size(), 2u);
  for (const Sent& r : requests) {
    EXPECT_EQ(r.tlv_type, TLV_REQUEST_UNICAST_TRANSMISSION);
    EXPECT_EQ(r.msg.TargetPortIdentity, master);
    EXPECT_EQ(r.interval, r.type == SYNC ? -3 : -2);
  }

  // The master's grant reaches the port through its Signalling handling.
  SignallingMessage g;
  g.Hdr = NewHeader(SIGNALING);
  g.Hdr.SourcePortIdentity = master;
  g.TargetPortIdentity = me;
  PortDelivery d;
  d.message.data.bytes_read =
      Encode(d.message.data.data, g, NewGrantUnicastTransmissionTLV(SYNC, -3, 300),
             NewGrantUnicastTransmissionTLV(DELAY_RESP, -2, 300));
  d.message.data.source = testing::Ep("10.77.0.1", 320);
  d.message.data.port = 320;
  d.message.header = DecodeHeader(d.message.data.bytes()).value();
  port.Handle(d);
  // Granted for 300 s: the Announce subscription keeps backing off, Sync and Delay_Resp stay
  // quiet until their renewal.
  timers.AdvanceAndRun(296s);
  for (const Sent& x : transport->Take()) EXPECT_EQ(x.type, ANNOUNCE);
  timers.AdvanceAndRun(1s);
  int renewals = 0;
  for (const Sent& x : transport->Take()) renewals += x.type != ANNOUNCE;
  EXPECT_EQ(renewals, 2);

  // Another master, multicast this time: the unicast streams are cancelled.
  port.DoBMCReset(MasterRecord(PortId(0xB2, 1), 0, false, "10.77.0.2"));
  sent = transport->Take();
  ASSERT_EQ(sent.size(), 2u);
  for (const Sent& x : sent) {
    EXPECT_EQ(x.tlv_type, TLV_CANCEL_UNICAST_TRANSMISSION);
    EXPECT_EQ(x.to, "10.77.0.1:320");
  }
  // Stopping the port cancels the rest, and nothing is sent after.
  port.Stop();
  sent = transport->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, ANNOUNCE);
  EXPECT_EQ(sent[0].tlv_type, TLV_CANCEL_UNICAST_TRANSMISSION);
  timers.AdvanceAndRun(600s);
  EXPECT_TRUE(transport->Take().empty());
}

}  // namespace
}  // namespace quorvane::ptp
