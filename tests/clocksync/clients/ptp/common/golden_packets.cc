// Prints every kind of PTP message this system sends, as its encoders produce it, with the
// values a dissector must read back: one line per packet,
//   <name> TAB <UDP port> TAB <hex> TAB <field>=<value> TAB ...
// golden_tshark_test.sh wraps each in UDP/IPv4 with text2pcap and checks tshark's reading.
#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "clocksync/clients/ptp/common/message.h"

namespace quorvane::ptp {
namespace {

// One output line. The field values are text, because they are compared with what tshark prints,
// including its choice of hex or decimal.
struct Golden {
  std::string name;
  int port;
  std::vector<uint8_t> bytes;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Common() repeats this identity and port number 1 as literal text, so a change here has to be
// made there as well.
constexpr ClockIDField kClock{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, 0x03}};
constexpr PortIDField kPort{kClock, 1};
// Differs from kPort in both clock and port number, so an encoder that mixed up the sender with
// the requesting or target port would be noticed.
constexpr PortIDField kPeer{{{0xA6, 0x5C, 0x3B, 0xFF, 0xFE, 0x46, 0xDC, 0xCD}}, 2};
constexpr TimestampField kStamp{0, 1'797'502'109, 615'807'034};

// Encodes a message and its TLVs, in the order given, and keeps only the bytes written. A length
// of zero means that encoding failed; the program then ends with status 1, and the message goes to
// stderr so that it cannot be taken for a packet line.
template <typename M, typename... T>
std::vector<uint8_t> Bytes(const M& m, const T&... tlvs) {
  std::array<uint8_t, kMaxDatagramSize> buf{};
  const size_t n = Encode(buf, m, tlvs...);
  if (n == 0) {
    fmt::print(stderr, "encoding failed\n");
    std::exit(1);
  }
  return {buf.begin(), buf.begin() + static_cast<long>(n)};
}

// Sets only what all packets share. Flags, interval and correction stay as NewHeader() leaves them
// until a caller changes them.
HeaderField Header(uint8_t type, uint16_t seq) {
  HeaderField h = NewHeader(type);
  h.DomainNumber = 0;
  h.SourcePortIdentity = kPort;
  h.SequenceId = seq;
  return h;
}

// The header fields every packet is checked for.
std::vector<std::pair<std::string, std::string>> Common(const std::vector<uint8_t>& b,
                                                        const HeaderField& h) {
  // The length is taken from the encoded bytes, TLVs included, so it checks the length field that
  // the encoder wrote. The minor version is the upper four bits of Ver, which lets the same code
  // serve packets of both editions. Sequence, control and interval come from the header struct.
  return {{"ptp.v2.messagetype", fmt::format("0x{:02x}", h.GetType())},
          {"ptp.v2.versionptp", "2"},
          {"ptp.v2.minorversionptp", fmt::format("{}", h.Ver >> 4)},
          {"ptp.v2.messagelength", fmt::format("{}", b.size())},
          {"ptp.v2.clockidentity", "0x001b21fffe010203"},
          {"ptp.v2.sourceportid", "1"},
          {"ptp.v2.sequenceid", fmt::format("{}", h.SequenceId)},
          {"ptp.v2.controlfield", fmt::format("{}", h.Control)},
          {"ptp.v2.logmessageperiod", fmt::format("{}", h.LogMessageInterval)}};
}

// Encoding comes first because the common fields need the finished length. The packet's own
// expectations follow the common ones.
template <typename M, typename... T>
Golden Make(std::string name, int port, const M& m,
            std::vector<std::pair<std::string, std::string>> extra, const T&... tlvs) {
  Golden g{std::move(name), port, Bytes(m, tlvs...), {}};
  g.fields = Common(g.bytes, m.Hdr);
  g.fields.insert(g.fields.end(), extra.begin(), extra.end());
  return g;
}

// Each caller passes its own sequence number and target port; the TLVs are not part of this struct
// but go to Make() separately.
SignallingMessage Signalling(uint16_t seq, const PortIDField& target) {
  SignallingMessage s{Header(SIGNALING, seq), target};
  s.Hdr.FlagField = {UNICAST, 0x3C};
  return s;
}

// Make() encodes at once, so a message or TLV can be changed and used again for a later row
// without affecting the rows before it.
std::vector<Golden> Table() {
  std::vector<Golden> out;

  // One-step Sync of a server announcing 1588-2019.
  SetPtpStandard("1588-2019");
  SyncMessage one_step{Header(SYNC, 100), kStamp};
  one_step.Hdr.FlagField = {0, PTP_TIMESCALE | UTC_OFF_VALID};
  // The interval is a power of two in seconds: -4 means 1/16 s, or 16 messages a second.
  one_step.Hdr.LogMessageInterval = -4;
  // Corrections are nanoseconds times 2^16: 1500 ns is stored as 98,304,000 and must read back as
  // 1500.
  one_step.Hdr.Correction = int64_t{1500} << 16;
  out.push_back(Make("sync-one-step-2019", 319, one_step,
                     {{"ptp.v2.flags.twostep", "0"},
                      {"ptp.v2.flags.timescale", "1"},
                      {"ptp.v2.flags.utcreasonable", "1"},
                      {"ptp.v2.correction.ns", "1500"},
                      {"ptp.v2.sdr.origintimestamp.seconds", "1797502109"},
                      {"ptp.v2.sdr.origintimestamp.nanoseconds", "615807034"}}));
  // Set back only after the packet has been encoded, and before the next header is made, so that
  // the 2019 edition applies to that single row.
  SetPtpStandard("1588-2008");

  // Carries no time of its own; the Follow_Up below has the same sequence number, 101, and
  // delivers it. Sync goes to the event port 319, Follow_Up to the general port 320.
  SyncMessage two_step{Header(SYNC, 101), {}};
  two_step.Hdr.FlagField = {TWO_STEP, 0x04};
  two_step.Hdr.LogMessageInterval = 0;
  out.push_back(Make("sync-two-step", 319, two_step, {{"ptp.v2.flags.twostep", "1"}}));

  FollowUpMessage fu{Header(FOLLOW_UP, 101), kStamp};
  fu.Hdr.FlagField = {0, 0x04};
  fu.Hdr.LogMessageInterval = 0;
  out.push_back(Make("follow-up", 320, fu,
                     {{"ptp.v2.fu.preciseorigintimestamp.seconds", "1797502109"},
                      {"ptp.v2.fu.preciseorigintimestamp.nanoseconds", "615807034"}}));

  // Sent with an empty timestamp. The response below answers it with the same sequence number, 7.
  DelayRequestMessage dreq{Header(DELAY_REQ, 7), {}};
  dreq.Hdr.FlagField = {UNICAST, 0x3C};
  out.push_back(Make("delay-req", 319, dreq, {{"ptp.v2.flags.unicast", "1"}}));

  // Names the requester, kPeer, in its body, while the header still carries the sender, kPort.
  // Both identities are checked.
  DelayResponseMessage dresp{Header(DELAY_RESP, 7), kStamp, kPeer};
  dresp.Hdr.FlagField = {UNICAST, 0x04};
  dresp.Hdr.LogMessageInterval = -4;
  dresp.Hdr.Correction = -(int64_t{3} << 16);
  // tshark prints the nanoseconds of the correction as an unsigned 64-bit number: -3 reads
  // 2^64 - 3.
  out.push_back(Make("delay-resp", 320, dresp,
                     {{"ptp.v2.correction.ns", "18446744073709551613"},
                      {"ptp.v2.dr.receivetimestamp.seconds", "1797502109"},
                      {"ptp.v2.dr.requestingsourceportidentity", "0xa65c3bfffe46dccd"},
                      {"ptp.v2.dr.requestingsourceportid", "2"}}));

  // The three peer-delay messages share sequence number 9. The request has no expectations of its
  // own, so only its header fields are compared.
  PDelayRequestMessage pdreq{Header(PDELAY_REQ, 9), {}, {}};
  out.push_back(Make("pdelay-req", 319, pdreq, {}));
  // The two-step flag announces the follow-up: this response brings the time the request was
  // received, and the follow-up brings the time the response was sent.
  PDelayResponseMessage pdresp{Header(PDELAY_RESP, 9), kStamp, kPeer};
  pdresp.Hdr.FlagField = {TWO_STEP, 0};
  out.push_back(Make("pdelay-resp", 319, pdresp,
                     {{"ptp.v2.pdrs.requestreceipttimestamp.seconds", "1797502109"}}));
  PDelayResponseFollowUpMessage pdfu{Header(PDELAY_RESP_FOLLOW_UP, 9), kStamp, kPeer};
  out.push_back(Make("pdelay-resp-follow-up", 320, pdfu,
                     {{"ptp.v2.pdfu.responseorigintimestamp.nanoseconds", "615807034"}}));

  AnnounceMessage an;
  an.Hdr = Header(ANNOUNCE, 55);
  an.Hdr.FlagField = {0, PTP_TIMESCALE | UTC_OFF_VALID | TIME_TRACEABLE | FREQ_TRACEABLE};
  an.Hdr.LogMessageInterval = 1;
  an.CurrentUtcOffset = 37;
  // The two priorities differ (128 and 127), so swapping them in the encoder would show. The
  // variance 0x4E5D reads back in decimal as 20061.
  an.GrandmasterPriority1 = 128;
  an.GrandmasterClockQuality = {6, 0x21, 0x4E5D};
  an.GrandmasterPriority2 = 127;
  an.GrandmasterIdentity = kClock;
  an.TimeSource = 0x20;
  out.push_back(Make("announce", 320, an,
                     {{"ptp.v2.an.origincurrentutcoffset", "37"},
                      {"ptp.v2.an.grandmasterclockclass", "6"},
                      {"ptp.v2.an.grandmasterclockaccuracy", "0x21"},
                      {"ptp.v2.an.grandmasterclockvariance", "20061"},
                      {"ptp.v2.an.priority1", "128"},
                      {"ptp.v2.an.priority2", "127"},
                      {"ptp.v2.an.grandmasterclockidentity", "0x001b21fffe010203"},
                      {"ptp.v2.timesource", "0x20"},
                      {"ptp.v2.flags.timetraceable", "1"}}));

  // The subtype is left at its default, which must come out as the 2017 one, 0x000002. The
  // organisation id is printed in decimal: 1839773 is 0x1C129D.
  C37238OrganizationExtensionTLV power;
  power.GrandmasterID = 3;
  power.GrandmasterTimeInaccuracy = 50;
  power.TotalTimeInaccuracy = 80;
  // An offset of -18000 s is five hours behind, and the next jump adds one hour. The negative
  // value checks that the sign survives encoding.
  AlternateTimeOffsetIndicatorTLV atoi;
  atoi.KeyField = 1;
  atoi.CurrentOffset = -18000;
  atoi.JumpSeconds = 3600;
  atoi.TimeOfNextJump = 1'800'000'000;
  atoi.DisplayName = "EST";  // odd: one pad byte
  // The rest of the Announce is unchanged. tshark joins repeated fields with commas, so the type
  // list "3,9" also checks that the TLVs are written in the order they were passed.
  an.Hdr.SequenceId = 56;
  out.push_back(Make("announce-c37238-2017-atoi", 320, an,
                     {{"ptp.v2.an.tlvType", "3,9"},
                      {"ptp.v2.an.oe.organizationId", "1839773"},
                      {"ptp.v2.an.oe.organizationSubType", "0x000002"},
                      {"ptp.v2.an.oe.grandmasterID", "3"},
                      {"ptp.v2.an.oe.totalTimeInaccuracy", "80"},
                      {"ptp.v2.an.atoi.keyField", "1"},
                      {"ptp.v2.an.atoi.currentOffset", "-18000"},
                      {"ptp.v2.an.atoi.jumpSeconds", "3600"},
                      // 1,800,000,000 s as six bytes; the name is both the item and its text.
                      {"ptp.v2.an.atoi.timeOfNextJump", "00006b49d200"},
                      {"ptp.v2.an.atoi.displayName", "EST,EST"}},
                     power, atoi));

  // The 2011 edition reads the second field as the grandmaster's time inaccuracy (2017 reserves
  // it) and the third as the network's.
  power.OrganizationSubType = C37_238_2011_ORGANIZATION_SUBTYPE;
  // The same TLV values go out again with just the subtype changed, so the differences in the
  // reading come from the edition alone.
  an.Hdr.SequenceId = 57;
  out.push_back(Make("announce-c37238-2011", 320, an,
                     {{"ptp.v2.an.tlvType", "3"},
                      {"ptp.v2.an.oe.organizationSubType", "0x000001"},
                      {"ptp.v2.an.oe.grandmasterTimeInaccuracy", "50"},
                      {"ptp.v2.an.oe.networkTimeInaccuracy", "80"}},
                     power));

  // Three requests travel in a single Signalling message. Their fields read back as lists in the
  // order passed: Announce 0x0b, Sync 0x00, Delay_Resp 0x09.
  RequestUnicastTransmissionTLV req_an{
      .MessageType = UnicastTLVMessageType(ANNOUNCE), .LogMessageInterval = 1, .Duration = 300};
  RequestUnicastTransmissionTLV req_sync{
      .MessageType = UnicastTLVMessageType(SYNC), .LogMessageInterval = -4, .Duration = 300};
  RequestUnicastTransmissionTLV req_dr{
      .MessageType = UnicastTLVMessageType(DELAY_RESP), .LogMessageInterval = -4, .Duration = 300};
  // The target is all ones, the wildcard that addresses any port, hence 65535 as its port number.
  out.push_back(Make("request", 320, Signalling(1, BROADCAST_PORT_IDENTITY),
                     {{"ptp.v2.sig.tlv.tlvType", "4,4,4"},
                      {"ptp.v2.sig.tlv.messageType", "0x0b,0x00,0x09"},
                      {"ptp.v2.sig.tlv.logInterMessagePeriod", "1,-4,-4"},
                      {"ptp.v2.sig.tlv.durationField", "300,300,300"},
                      {"ptp.v2.sig.targetportidentity", "0xffffffffffffffff"},
                      {"ptp.v2.sig.targetportid", "65535"}},
                     req_an, req_sync, req_dr));
  // A grant with a duration invites renewal, although the call does not say so; the helper sets
  // that bit.
  out.push_back(Make("grant", 320, Signalling(2, kPeer),
                     {{"ptp.v2.sig.tlv.tlvType", "5"},
                      {"ptp.v2.sig.tlv.messageType", "0x00"},
                      {"ptp.v2.sig.tlv.logInterMessagePeriod", "-4"},
                      {"ptp.v2.sig.tlv.durationField", "300"},
                      {"ptp.v2.sig.tlv.renewalInvited", "1"}},
                     NewGrantUnicastTransmissionTLV(SYNC, -4, 300)));
  // A duration of zero is how a request is refused, and the helper must then leave the renewal bit
  // clear.
  out.push_back(Make("grant-denied", 320, Signalling(3, kPeer),
                     {{"ptp.v2.sig.tlv.tlvType", "5"},
                      {"ptp.v2.sig.tlv.messageType", "0x09"},
                      {"ptp.v2.sig.tlv.durationField", "0"},
                      {"ptp.v2.sig.tlv.renewalInvited", "0"}},
                     NewGrantUnicastTransmissionTLV(DELAY_RESP, -4, 0)));
  // Cancel and its acknowledgement carry just a message type, with no interval or duration to
  // check. The message types differ between the two rows.
  out.push_back(Make("cancel", 320, Signalling(4, BROADCAST_PORT_IDENTITY),
                     {{"ptp.v2.sig.tlv.tlvType", "6"}, {"ptp.v2.sig.tlv.messageType", "0x0b"}},
                     CancelUnicastTransmissionTLV{.MessageType = UnicastTLVMessageType(ANNOUNCE)}));
  out.push_back(
      Make("ack-cancel", 320, Signalling(5, kPeer),
           {{"ptp.v2.sig.tlv.tlvType", "7"}, {"ptp.v2.sig.tlv.messageType", "0x00"}},
           AcknowledgeCancelUnicastTransmissionTLV{.MessageType = UnicastTLVMessageType(SYNC)}));
  return out;
}

}  // namespace
}  // namespace quorvane::ptp

// The whole table is built before the first line is printed, so a failed encoding ends the program
// with no packet lines at all.
int main() {
  for (const auto& g : quorvane::ptp::Table()) {
    std::string hex;
    // Two lowercase digits per byte without separators. Expected values may contain commas but no
    // tabs, so a reader can split the line at tabs.
    for (uint8_t b : g.bytes) hex += fmt::format("{:02x}", b);
    fmt::print("{}\t{}\t{}", g.name, g.port, hex);
    for (const auto& [f, v] : g.fields) fmt::print("\t{}={}", f, v);
    fmt::print("\n");
  }
  return 0;
}
