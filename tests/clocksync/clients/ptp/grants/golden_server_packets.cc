// Prints what the server's builders produce (the power-profile Announce, the SPTP Sync, a GRANT
// and an ACKNOWLEDGE_CANCEL from the Signalling path) with the values a dissector must read back,
// in the table form golden_tshark_test.sh reads: name TAB port TAB hex TAB field=value ...
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "clocksync/clients/ptp/server/power_profile_tlv.h"
#include "clocksync/clients/ptp/server/signalling.h"
#include "clocksync/clients/ptp/server/sptp.h"

namespace quorvane::ptp {
namespace {

constexpr ClockIDField kClock{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, 0x03}};
// Port number 2 comes back below as the target port of the grant.
constexpr PortIDField kClient{{{0xA6, 0x5C, 0x3B, 0xFF, 0xFE, 0x46, 0xDC, 0xCD}}, 2};

void Print(const std::string& name, int port, std::span<const uint8_t> bytes,
           const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string hex;
  for (uint8_t b : bytes) hex += fmt::format("{:02x}", b);
  fmt::print("{}\t{}\t{}", name, port, hex);
  for (const auto& [f, v] : fields) fmt::print("\t{}={}", f, v);
  fmt::print("\n");
}

// Stops with 1 at the first builder that gives nothing, after printing the packets before it. The
// buffer is shared, so each packet has to be printed before the next is encoded.
int Run() {
  AnnounceMessage an{NewHeader(ANNOUNCE)};
  an.Hdr.SourcePortIdentity = {kClock, 1};
  an.Hdr.SequenceId = 9;
  an.Hdr.FlagField = {0x00, 0x0C};
  an.CurrentUtcOffset = 37;
  an.GrandmasterPriority1 = 128;
  an.GrandmasterClockQuality = {6, 0x21, 0x4E5D};
  an.GrandmasterPriority2 = 128;
  an.GrandmasterIdentity = kClock;
  an.TimeSource = 0x20;
  config::C37238Config cfg;
  cfg.grandmaster_id = 7;
  cfg.total_time_inaccuracy_ns = 250;
  // The 2017 profile is expected to show this less the UTC offset, 3600 - 37 = 3563, and the 2011
  // profile the sum, 3600 + 37 = 3637.
  cfg.timezone_offset_seconds = 3600;
  std::array<uint8_t, 512> buf{};
  size_t n = EncodeC37238AnnounceMessage(buf, an, PowerProfileFor("ieee-c37.238-2017", cfg));
  if (n == 0) return 1;
  // The length in the header must equal the bytes written, which shows that it was raised to cover
  // the TLVs. With no display name configured, the name reads UTC,UTC.
  Print("server-announce-c37238-2017", 320, std::span(buf).first(n),
        {{"ptp.v2.messagelength", fmt::format("{}", n)},
         {"ptp.v2.an.oe.organizationId", "1839773"},
         {"ptp.v2.an.oe.organizationSubType", "0x000002"},
         {"ptp.v2.an.oe.grandmasterID", "7"},
         {"ptp.v2.an.oe.totalTimeInaccuracy", "250"},
         {"ptp.v2.an.atoi.currentOffset", "3563"},
         {"ptp.v2.an.atoi.displayName", "UTC,UTC"}});

  // Only the name changes; the ids and the offset stay from the first packet.
  cfg.timezone_display_name = "CET";
  n = EncodeC37238AnnounceMessage(buf, an, PowerProfileFor("ieee-c37.238-2011", cfg));
  if (n == 0) return 1;
  Print("server-announce-c37238-2011", 320, std::span(buf).first(n),
        {{"ptp.v2.an.oe.organizationSubType", "0x000001"},
         {"ptp.v2.an.atoi.currentOffset", "3637"},
         {"ptp.v2.an.atoi.displayName", "CET,CET"}});

  SyncMessage stock{NewHeader(SYNC)};
  stock.Hdr.SourcePortIdentity = {kClock, 1};
  stock.Hdr.FlagField = {0x00, 0x08};
  // The reply is built from two headers: the stock Sync gives the server's identity, and this
  // request gives the sequence number and the profile-specific flag.
  DelayRequestMessage req{NewHeader(DELAY_REQ)};
  req.Hdr.FlagField[0] = PTP_PROFILE_SPECIFIC_1;
  req.Hdr.SequenceId = 4660;
  // Expected back as the origin timestamp of the Sync, split into whole seconds and nanoseconds.
  const Time arrival =
      Time(std::chrono::seconds(1'797'502'109) + std::chrono::nanoseconds(615'807'034));
  n = EncodeSptpSync(buf, stock, req.Hdr, arrival);
  if (n == 0) return 1;
  // The unicast and two-step flags are expected although neither header is given them here.
  Print("server-sptp-sync", 319, std::span(buf).first(n),
        {{"ptp.v2.messagetype", "0x00"},
         {"ptp.v2.flags.unicast", "1"},
         {"ptp.v2.flags.twostep", "1"},
         {"ptp.v2.flags.specific1", "1"},
         {"ptp.v2.sequenceid", "4660"},
         {"ptp.v2.logmessageperiod", "127"},
         {"ptp.v2.sdr.origintimestamp.seconds", "1797502109"},
         {"ptp.v2.sdr.origintimestamp.nanoseconds", "615807034"}});

  UnicastGrantTable table(0);
  std::vector<std::vector<uint8_t>> sent;
  // The builders are called directly, so no request is handled first. The send callback copies the
  // bytes because a span does not own them, and it ignores the endpoint, which is why an empty one
  // will do.
  ServerSignalling sig(
      table, ServerSignallingConfig{.port_identity = {kClock, 1}, .limits = {-4, -4, 1}},
      [&](std::span<const uint8_t> b, const net::Endpoint&) {
        sent.emplace_back(b.begin(), b.end());
      },
      [] { return Time(std::chrono::seconds(1'797'502'109)); });
  net::Endpoint from;
  sig.SendGrantUnicastTransmission(SYNC, 300, -4, from, kClient);
  sig.SendAckCancelUnicastTransmission(ANNOUNCE, from, kClient);
  // Both messages must have been sent before they are indexed below.
  if (sent.size() != 2) return 1;
  // The length is 34 bytes of header, 10 of target port identity and 12 of TLV, 56 in all.
  Print("server-grant", 320, sent[0],
        {{"ptp.v2.messagelength", "56"},
         {"ptp.v2.sig.tlv.tlvType", "5"},
         {"ptp.v2.sig.tlv.logInterMessagePeriod", "-4"},
         {"ptp.v2.sig.tlv.durationField", "300"},
         {"ptp.v2.sig.tlv.renewalInvited", "1"},
         {"ptp.v2.sig.targetportid", "2"}});
  // The acknowledgement's TLV is only 6 bytes, giving 34 + 10 + 6 = 50. Type 0x0b is the ANNOUNCE
  // passed above.
  Print("server-ack-cancel", 320, sent[1],
        {{"ptp.v2.messagelength", "50"},
         {"ptp.v2.sig.tlv.tlvType", "7"},
         {"ptp.v2.sig.tlv.messageType", "0x0b"}});
  return 0;
}

}  // namespace
}  // namespace quorvane::ptp

// The exit status is Run's result, so a caller can tell a builder that failed from a complete
// table.
int main() { return quorvane::ptp::Run(); }
