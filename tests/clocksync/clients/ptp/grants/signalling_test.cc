// The server's Signalling path: answers to REQUEST and CANCEL TLVs on the wire, and what it does
// with malformed messages.
#include "clocksync/clients/ptp/server/signalling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/log_events.h"

namespace quorvane::ptp {
namespace {

// A fixed start time. Grants and the warning rate see time move only when a test changes now_, so
// no result depends on how fast the test runs.
const Time kT0 = Time(std::chrono::seconds(1'800'000'000));
constexpr PortIDField kServer{{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, 0x03}}, 1};
constexpr PortIDField kClient{{{0xA6, 0x5C, 0x3B, 0xFF, 0xFE, 0x46, 0xDC, 0xCD}}, 2};

net::Endpoint ClientAddr() {
  net::Endpoint e;
  auto* in = reinterpret_cast<sockaddr_in*>(&e.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(320);
  in->sin_addr.s_addr = htonl(0x0A4D0002);
  e.size = sizeof(sockaddr_in);
  return e;
}

struct Sent {
  std::vector<uint8_t> bytes;
  net::Endpoint to;
};

// Drives a ServerSignalling over a real grant table. Receive and ReceiveRaw hand it a datagram,
// the send callback stores each answer in sent_, and the tests then check the answers, the
// counters and the table's counts. The clock callback returns now_, so a test moves time by
// changing that field.
class ServerSignallingTest : public ::testing::Test {
 protected:
  // The limits are log2 seconds, the shortest interval granted: -4 is 16 messages a second, 1 is
  // one message every 2 s. The 0 given to the table is not a cap of no ports, as the tests do get
  // grants from it.
  ServerSignallingTest()
      : manager_(0),
        sig_(
            manager_,
            ServerSignallingConfig{.port_identity = kServer,
                                   .domain = 24,
                                   .limits = {.sync = -4, .delay_req = -4, .announce = 1}},
            [this](std::span<const uint8_t> b, const net::Endpoint& to) {
              // The bytes are copied because the span does not own them, and the tests look at
              // them after Receive has returned.
              sent_.push_back({{b.begin(), b.end()}, to});
            },
            [this] { return now_; }) {}

  template <typename... T>
  void Receive(const T&... tlvs) {
    ReceiveFrom(ClientAddr(), tlvs...);
  }
  // The same identity from any address: a port identity is only a claim.
  template <typename... T>
  void ReceiveFrom(const net::Endpoint& from, const T&... tlvs) {
    SignallingMessage m{NewHeader(SIGNALING), BROADCAST_PORT_IDENTITY};
    m.Hdr.SourcePortIdentity = kClient;
    MessageData md;
    md.bytes_read = Encode(md.data, m, tlvs...);
    md.source = from;
    sig_.Receive(md);
  }
  // Takes bytes as they stand, so a test can send lengths that Encode would not produce.
  // bytes_read is the size of the vector, whatever messageLength inside it says.
  void ReceiveRaw(std::vector<uint8_t> bytes, MsgQueue queue = NORMAL_QUEUE) {
    MessageData md;
    std::copy(bytes.begin(), bytes.end(), md.data.begin());
    md.bytes_read = bytes.size();
    md.source = ClientAddr();
    md.msg_queue = queue;
    sig_.Receive(md);
  }

  // The GRANT in a sent message, checking the Signalling header on the way.
  GrantUnicastTransmissionTLV GrantIn(const Sent& s, uint16_t seq) {
    // 44 bytes of Signalling (34 of header, 10 of target port identity) and 12 of GRANT TLV. The
    // checks in this helper are EXPECTs because ASSERT needs a function that returns void.
    EXPECT_EQ(s.bytes.size(), 56u);
    EXPECT_EQ(s.to, ClientAddr());
    const auto m = Decode<SignallingMessage>(s.bytes);
    EXPECT_TRUE(m.has_value());
    if (m) {
      EXPECT_EQ(m->Hdr.GetType(), SIGNALING);
      EXPECT_EQ(m->Hdr.MessageLength, s.bytes.size());
      EXPECT_EQ(m->Hdr.DomainNumber, 24);
      EXPECT_EQ(m->Hdr.FlagField, (std::array<uint8_t, 2>{0x04, 0x3C}));
      EXPECT_EQ(m->Hdr.Control, 5);
      EXPECT_EQ(m->Hdr.LogMessageInterval, 0x7F);
      EXPECT_EQ(m->Hdr.SequenceId, seq);
      EXPECT_EQ(m->Hdr.SourcePortIdentity, kServer);
      EXPECT_EQ(m->TargetPortIdentity, kClient);
    }
    auto g = Decode<GrantUnicastTransmissionTLV>(std::span(s.bytes).subspan(44));
    EXPECT_TRUE(g.has_value());
    return g.value_or(GrantUnicastTransmissionTLV{});
  }

  Time now_ = kT0;
  // The order of these fields matters: sig_ is built with manager_, so the table must be declared
  // before it. sent_ is built after sig_, so the send callback may run only once the fixture is
  // complete.
  UnicastGrantTable manager_;
  ServerSignalling sig_;
  std::vector<Sent> sent_;
};

RequestUnicastTransmissionTLV Req(uint8_t type, int8_t interval, uint32_t duration) {
  return {.MessageType = UnicastTLVMessageType(type),
          .LogMessageInterval = interval,
          .Duration = duration};
}

// Four REQUESTs in one datagram give four messages of one GRANT each, numbered from 0. A refusal
// is also a GRANT, with the asked interval echoed and a duration of 0.
TEST_F(ServerSignallingTest, EveryRequestAnsweredInOrder) {
  Receive(Req(ANNOUNCE, 1, 300), Req(SYNC, -5, 300), Req(DELAY_RESP, -4, 300),
          Req(FOLLOW_UP, 127, 300));
  ASSERT_EQ(sent_.size(), 4u);
  // Sync at -5 would be 32 a second, over the limit of 16, so it is refused. Delay_Resp at -4 is
  // exactly at its limit and passes. FOLLOW_UP is refused too, being no stream that can be granted
  // here.
  struct Want {
    uint8_t type;
    int8_t interval;
    uint32_t duration;
  } want[] = {{ANNOUNCE, 1, 300}, {SYNC, -5, 0}, {DELAY_RESP, -4, 300}, {FOLLOW_UP, 127, 0}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto g = GrantIn(sent_[i], static_cast<uint16_t>(i));
    EXPECT_EQ(TypeOfUnicastTLV(g.MessageType), want[i].type);
    EXPECT_EQ(g.LogMessageInterval, want[i].interval);
    EXPECT_EQ(g.Duration, want[i].duration);
    EXPECT_EQ(g.RenewalInvited(), want[i].duration != 0);
  }
  const auto c = sig_.counters();
  EXPECT_EQ(c.grants, 2u);
  EXPECT_EQ(c.denials, 2u);
  // The table counts port identities, not streams: both grants belong to the one client.
  EXPECT_EQ(manager_.Counts().ports, 1u);
}

// GrantIn reads answers with the project's own Decode, so an error shared by Encode and Decode
// would pass there. Literal bytes pin the wire format itself: 0x0038 is 56, 0x18 is domain 24,
// 0xFC is -4 and 0x012C is 300.
TEST_F(ServerSignallingTest, GrantGoldenBytes) {
  Receive(Req(SYNC, -4, 300));
  ASSERT_EQ(sent_.size(), 1u);
  const std::vector<uint8_t> want = {
      0x0C, 0x02, 0x00, 0x38, 0x18, 0x00, 0x04, 0x3C,                    // type, version, length 56
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0, 0,  // correction, reserved
      0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, 0x03, 0x00, 0x01,        // our port identity
      0x00, 0x00, 0x05, 0x7F,                                      // sequence 0, control, interval
      0xA6, 0x5C, 0x3B, 0xFF, 0xFE, 0x46, 0xDC, 0xCD, 0x00, 0x02,  // target: the requester
      0x00, 0x05, 0x00, 0x08, 0x00, 0xFC,                          // GRANT, Sync, -4
      0x00, 0x00, 0x01, 0x2C, 0x00, 0x01};                         // 300 s, renewal invited
  EXPECT_EQ(sent_[0].bytes, want);
}

TEST_F(ServerSignallingTest, CancelOfHeldStreamAcknowledged) {
  Receive(Req(SYNC, -4, 300));
  Receive(CancelUnicastTransmissionTLV{.MessageType = UnicastTLVMessageType(ANNOUNCE)});
  ASSERT_EQ(sent_.size(), 1u) << "a CANCEL of a stream not held gets no answer";
  Receive(CancelUnicastTransmissionTLV{.MessageType = UnicastTLVMessageType(SYNC)});
  ASSERT_EQ(sent_.size(), 2u);
  const Sent& ack = sent_[1];
  // 44 bytes of Signalling and 6 of TLV: type, length, message type and a reserved byte.
  ASSERT_EQ(ack.bytes.size(), 50u);
  const auto m = Decode<SignallingMessage>(ack.bytes);
  ASSERT_TRUE(m);
  // The GRANT took 0. The unanswered CANCEL used up no number.
  EXPECT_EQ(m->Hdr.SequenceId, 1);
  EXPECT_EQ(m->TargetPortIdentity, kClient);
  const auto tlv =
      Decode<AcknowledgeCancelUnicastTransmissionTLV>(std::span(ack.bytes).subspan(44));
  ASSERT_TRUE(tlv);
  EXPECT_EQ(tlv->TlvType, TLV_ACKNOWLEDGE_CANCEL_UNICAST_TRANSMISSION);
  EXPECT_EQ(TypeOfUnicastTLV(tlv->MessageType), SYNC);
  // Sync was the port's last stream, so the port leaves the table with it.
  EXPECT_EQ(manager_.Counts().ports, 0u);
}

// Another host that sends CANCELs with the client's port identity ends none of its streams and
// is told nothing; the client's own CANCEL still works.
TEST_F(ServerSignallingTest, CancelActsOnlyOnGrantsOfItsAddress) {
  net::Endpoint elsewhere = ClientAddr();
  // Only the IP changes, to 10.77.0.66. Port and port identity stay the client's, so the address
  // alone must make the difference.
  reinterpret_cast<sockaddr_in*>(&elsewhere.storage)->sin_addr.s_addr = htonl(0x0A4D0042);
  Receive(Req(SYNC, -4, 300), Req(ANNOUNCE, 1, 300), Req(DELAY_RESP, -4, 300));
  ASSERT_EQ(sent_.size(), 3u);
  for (uint8_t type : {SYNC, ANNOUNCE, DELAY_RESP}) {
    ReceiveFrom(elsewhere,
                CancelUnicastTransmissionTLV{.MessageType = UnicastTLVMessageType(type)});
  }
  EXPECT_EQ(sent_.size(), 3u) << "no ACKNOWLEDGE_CANCEL to the other host";
  EXPECT_EQ(manager_.Counts().sync, 1u);
  EXPECT_EQ(manager_.Counts().announce, 1u);
  EXPECT_EQ(manager_.Counts().delay_resp, 1u);
  Receive(CancelUnicastTransmissionTLV{.MessageType = UnicastTLVMessageType(SYNC)});
  ASSERT_EQ(sent_.size(), 4u);
  EXPECT_EQ(sent_[3].to, ClientAddr());
  EXPECT_EQ(manager_.Counts().sync, 0u);
}

TEST_F(ServerSignallingTest, FullTableLeavesNewPortUnanswered) {
  // Room for one port. The other port takes it directly through the table, before the client's
  // message arrives.
  UnicastGrantTable full(1);
  std::vector<Sent> sent;
  ServerSignalling sig(
      full, ServerSignallingConfig{.port_identity = kServer},
      [&](std::span<const uint8_t> b, const net::Endpoint& to) {
        sent.push_back({{b.begin(), b.end()}, to});
      },
      [] { return kT0; });
  PortIDField other = kClient;
  // The same clock identity with another port number is another port to the table.
  other.PortNumber = 9;
  ASSERT_EQ(full.HandleRequest(other, ClientAddr(), Req(SYNC, 0, 60), {}, kT0).kind,
            GrantDecision::kGrant);
  SignallingMessage m{NewHeader(SIGNALING), BROADCAST_PORT_IDENTITY};
  m.Hdr.SourcePortIdentity = kClient;
  MessageData md;
  md.bytes_read = Encode(md.data, m, Req(SYNC, 0, 60), Req(FOLLOW_UP, 0, 60));
  sig.Receive(md);
  EXPECT_TRUE(sent.empty());
  // Both TLVs count as ignored, even the FOLLOW_UP that a port with room in the table would see
  // refused with a zero duration.
  EXPECT_EQ(sig.counters().ignored, 2u);
}

// Bytes of a Signalling message carrying one REQUEST for Sync at 0 for 60 s.
std::vector<uint8_t> OneRequest() {
  SignallingMessage m{NewHeader(SIGNALING), BROADCAST_PORT_IDENTITY};
  m.Hdr.SourcePortIdentity = kClient;
  // 44 bytes of Signalling and a 10-byte REQUEST TLV. The TLV's type is at 44, its length at 46,
  // message type at 48, interval at 49 and duration at 50; the malformed cases edit these offsets.
  std::vector<uint8_t> b(54);
  Encode(b, m, Req(SYNC, 0, 60));
  return b;
}

TEST_F(ServerSignallingTest, MalformedInputIsCountedAndDropped) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t malformed;
  };
  auto short_header = OneRequest();
  // One byte less than the fixed 44-byte part, so there is no TLV to walk.
  short_header.resize(43);
  auto cut_tlv = OneRequest();
  cut_tlv.resize(52);  // the REQUEST's last two bytes never came
  auto length_cuts = OneRequest();
  length_cuts[3] = 52;  // messageLength ends the walk inside the TLV
  auto short_length_field = OneRequest();
  // The claimed TLV ends at 44 + 4 + 2 = 50, so the walk goes on in the duration, 00 00 00 3C.
  // That reads as type 0 with length 60, far past byte 54, and counts as the second error.
  short_length_field[47] = 2;  // a REQUEST claiming 2 bytes: too short to decode
  auto huge_length_field = OneRequest();
  // A length of 65535 leaves no place to look for a next TLV, so the walk ends after one error.
  huge_length_field[46] = 0xFF;
  huge_length_field[47] = 0xFF;
  Case cases[] = {{"header cut", short_header, 1},
                  {"tlv cut by datagram", cut_tlv, 1},
                  {"tlv cut by messageLength", length_cuts, 1},
                  // The bytes after the short TLV then read as a TLV that runs past the end.
                  {"short length field", short_length_field, 2},
                  {"length field past the end", huge_length_field, 1}};
  // The counter is never reset between cases, so the expected value is a running total: 1, 2, 3,
  // 5, 6.
  uint64_t malformed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveRaw(c.bytes);
    malformed += c.malformed;
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(sig_.counters().malformed, malformed);
    EXPECT_EQ(manager_.Counts().ports, 0u);
  }
  // A whole message from the error queue is our own: ignored.
  ReceiveRaw(OneRequest(), ERROR_QUEUE);
  EXPECT_TRUE(sent_.empty());
  // The same bytes from the normal queue are answered, so it was the queue that had them ignored,
  // and the malformed messages before did no lasting harm.
  ReceiveRaw(OneRequest());
  EXPECT_EQ(sent_.size(), 1u);
}

// A flood of malformed Signalling from one sender writes a few warnings a second, then one line
// with how many went unreported.
TEST_F(ServerSignallingTest, MalformedFloodWarnsAtARatePerSender) {
  // Two kinds of error take turns, to show that they share one allowance per sender.
  auto cut = OneRequest();
  cut.resize(43);
  auto tlv_cut = OneRequest();
  tlv_cut.resize(52);
  const auto warnings = [] {
    std::vector<std::string> out;
    // Taking the messages empties the log, so each call returns only what was written since the
    // last. The summary line does not contain "signalling", hence the second search text.
    for (std::string& l : test_support::TakeLogMessages()) {
      if (l.find("signalling") != l.npos || l.find("not logged") != l.npos) {
        out.push_back(std::move(l));
      }
    }
    return out;
  };
  test_support::ClearLogEvents();
  for (int i = 0; i < 300; ++i) ReceiveRaw(i % 2 == 0 ? cut : tlv_cut);
  EXPECT_EQ(sig_.counters().malformed, 300u);
  EXPECT_EQ(warnings().size(), static_cast<size_t>(MalformedLog::kPerSender));
  EXPECT_EQ(sig_.unlogged_malformed(), 300u - MalformedLog::kPerSender);
  // The clock stood still through the flood, so all 300 fell into one period. The next malformed
  // message after it is logged itself and brings out the summary: 300 - 5 = 295.
  now_ += std::chrono::seconds(1);
  ReceiveRaw(cut);
  EXPECT_THAT(warnings(),
              ::testing::ElementsAre(
                  "[PTP/Server/24]: Unable to decode incoming signalling message: message too "
                  "short (43 bytes)",
                  "[PTP/Server/24]: 295 more malformed PTP messages from 10.77.0.2 were not "
                  "logged"));
}

TEST_F(ServerSignallingTest, UnknownTlvsSkipped) {
  // An ACK and a GRANT are for clients: skipped, the REQUEST after them still answered.
  Receive(AcknowledgeCancelUnicastTransmissionTLV{}, NewGrantUnicastTransmissionTLV(SYNC, 0, 5),
          Req(ANNOUNCE, 2, 60));
  ASSERT_EQ(sent_.size(), 1u);
  // Sequence 0 shows that the skipped TLVs used up no number. Announce at 2 is every 4 s, slower
  // than the limit, so it is granted in full.
  EXPECT_EQ(GrantIn(sent_[0], 0).Duration, 60u);
}

}  // namespace
}  // namespace quorvane::ptp
