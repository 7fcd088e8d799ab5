// The power-profile Announce extensions and the SPTP Sync, down to their bytes.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <array>
#include <vector>

#include "clocksync/clients/ptp/server/power_profile_tlv.h"
#include "clocksync/clients/ptp/server/sptp.h"

namespace quorvane::ptp {
namespace {

// Checks how Announce extensions and SPTP replies are built by calling the encoders directly on
// in-memory buffers, with no sockets or clock reads. A profile name and a config become settings,
// and those settings drive the TLV builders, the startup lines and the Announce encoder. The
// message tests start from a stock message holding values the encoder must keep or replace, then
// compare raw bytes or decode the result. The tests share this clock identity, whose eight octets
// reappear in the expected Sync, and no mutable state.
constexpr ClockIDField kClock{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, 0x03}};

// Builds the plain Announce to which the encoder adds TLVs. Only the UTC offset varies between
// callers; the golden-byte test later decodes that offset and clock class 6 to show that appending
// left them intact.
AnnounceMessage StockAnnounce(int16_t utc) {
  AnnounceMessage an{NewHeader(ANNOUNCE)};
  an.Hdr.SourcePortIdentity = {kClock, 1};
  an.CurrentUtcOffset = utc;
  an.GrandmasterPriority1 = 128;
  an.GrandmasterClockQuality = {6, 0x21, 0x4E5D};
  an.GrandmasterPriority2 = 128;
  an.GrandmasterIdentity = kClock;
  return an;
}

TEST(PowerProfileTest, ProfileChoicesAndOffsets) {
  // Each row maps a profile name, UTC offset and zone to the expected settings and TLV values. The
  // 2011 choice adds the two offsets (3600 + 37 = 3637), while the 2017 choice subtracts UTC from
  // the zone (3600 - 37 = 3563). The extreme rows would leave the int32_t range in either
  // direction, so the result must clamp, not wrap. A trailing space is enough to stop a name
  // matching.
  struct Case {
    const char* profile;
    int16_t utc;
    int32_t zone;
    bool tlvs;
    bool edition_2011;
    int32_t offset;
    uint8_t subtype;
    size_t startup_lines;
  } cases[] = {
      {"ieee-c37.238-2011", 37, 3600, true, true, 3637, 1, 2},
      {"ieee-c37.238-2017", 37, 3600, true, false, 3563, 2, 1},
      // An upper-case spelling gets the TLVs with the 2017 choices.
      {"IEEE-C37.238-2011", 37, 3600, true, false, 3563, 2, 1},
      {"ieee-c37.238-2017", 37, -18000, true, false, -18037, 2, 1},
      {"ieee-c37.238-2017", -32768, INT32_MAX, true, false, INT32_MAX, 2, 1},  // saturates
      {"ieee-c37.238-2011", -32768, INT32_MIN, true, true, INT32_MIN, 1, 2},
      {"", 37, 3600, false, false, 0, 0, 0},
      {"ieee-c37.238-2011 ", 37, 3600, false, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + std::to_string(c.zone));
    config::C37238Config cfg;
    cfg.timezone_offset_seconds = c.zone;
    const PowerProfileSettings s = PowerProfileFor(c.profile, cfg);
    EXPECT_EQ(s.append_tlvs, c.tlvs);
    EXPECT_EQ(s.edition_2011, c.edition_2011);
    EXPECT_EQ(SendsMasterPdelayRequest(s), c.edition_2011);
    EXPECT_EQ(C37238StartupLines(s).size(), c.startup_lines);
    // Rows without TLVs hold zeros as fillers for the offset and subtype, so those two columns are
    // not compared.
    if (!c.tlvs) continue;
    EXPECT_EQ(NewATOITLV(s, c.utc).CurrentOffset, c.offset);
    EXPECT_EQ(NewC37238OrganizationExtensionTLV(s).OrganizationSubType[2], c.subtype);
  }
  const auto lines = C37238StartupLines(PowerProfileFor("ieee-c37.238-2011", {}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "IEEE C37.238 Power Profile active. Organization Extension TLV will be appended to "
            "Announce messages.");
  EXPECT_EQ(lines[1], "IEEE C37.238-2011: Master-initiated Pdelay_Req enabled per clause 11.4.1.");
}

// A leap-second notice reaches the indicator as the jump to come: the change, and when it
// happens in the announced timescale. Anything else announces no jump.
TEST(PowerProfileTest, LeapNoticeIsTheNextJump) {
  const PowerProfileSettings s = PowerProfileFor("ieee-c37.238-2017", {});
  // The jump time is this Unix time plus the UTC offset plus the seconds left: 1,800,000,000 + 37
  // + 3600 = 1,800,003,637 for the first row. Leaving out the 37 would give a UTC-based time
  // instead of one in the announced timescale.
  constexpr int64_t kUnix = 1'800'000'000;
  struct Case {
    const char* name;
    LeapNotice leap;
    int32_t jump;
    uint64_t at;
  } cases[] = {
      {"insert in an hour", {1, 3600, true}, 1, kUnix + 37 + 3600},
      {"delete in a day", {-1, 86400, true}, -1, kUnix + 37 + 86400},
      {"not valid", {1, 3600, false}, 0, 0},
      {"no change", {0, 3600, true}, 0, 0},
      {"already past", {1, 0, true}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The notice must not alter the current offset: with no zone configured it stays 0 - 37 = -37
    // in every row, jump or no jump.
    const AlternateTimeOffsetIndicatorTLV t = NewATOITLV(s, 37, c.leap, kUnix);
    EXPECT_EQ(t.JumpSeconds, c.jump);
    EXPECT_EQ(t.TimeOfNextJump, c.at);
    EXPECT_EQ(t.CurrentOffset, -37);
  }
}

TEST(PowerProfileTest, AnnounceWithTlvsGoldenBytes) {
  config::C37238Config cfg;
  cfg.grandmaster_id = 0x0102;
  cfg.total_time_inaccuracy_ns = 250;
  cfg.timezone_offset_seconds = 3600;
  const auto s = PowerProfileFor("ieee-c37.238-2017", cfg);  // empty name: "UTC"
  std::array<uint8_t, 256> buf{};
  const size_t n = EncodeC37238AnnounceMessage(buf, StockAnnounce(37), s);
  // 64 + 22 + (4 + 16 + "UTC" padded to 4)
  ASSERT_EQ(n, 64u + 22u + 24u);
  // Octets 2 and 3 are the big-endian length in the PTP header. It must count the appended TLVs,
  // 110 here and not the bare Announce's 64, or a receiver going by the header would miss them.
  EXPECT_EQ((buf[2] << 8) | buf[3], static_cast<int>(n));
  // Dropping the first 64 octets leaves just the two TLVs, so the comparison also fixes their
  // order: organisation extension first, then the time offset indicator.
  const std::vector<uint8_t> tail(buf.begin() + 64, buf.begin() + static_cast<long>(n));
  const std::vector<uint8_t> want = {0x00, 0x03, 0x00, 0x12,  // organisation extension, 18
                                     0x1C, 0x12, 0x9D, 0x00, 0x00, 0x02,  // id, subtype 2017
                                     0x01, 0x02,                          // grandmasterID
                                     0x00, 0x00, 0x00, 0x00,  // grandmaster time inaccuracy
                                     0x00, 0x00, 0x00, 0xFA,  // total time inaccuracy 250 ns
                                     0x00, 0x00,              // reserved
                                     0x00, 0x09, 0x00, 0x14,  // ATOI, 20
                                     0x00,                    // keyField
                                     0x00, 0x00, 0x0D, 0xEB,  // currentOffset 3563
                                     0x00, 0x00, 0x00, 0x00,  // jumpSeconds
                                     0,    0,    0,    0,    0,    0,  // timeOfNextJump
                                     0x03, 'U',  'T',  'C',  0x00};    // name and pad
  EXPECT_EQ(tail, want);
  // The Announce itself is unchanged.
  const auto back = Decode<AnnounceMessage>(std::span(buf).first(n));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->CurrentUtcOffset, 37);
  EXPECT_EQ(back->GrandmasterClockQuality.ClockClass, 6);
}

TEST(PowerProfileTest, NamedZoneAndTooSmallBuffer) {
  config::C37238Config cfg;
  cfg.timezone_display_name = "CEST";
  const auto s = PowerProfileFor("ieee-c37.238-2011", cfg);
  EXPECT_EQ(NewATOITLV(s, 37).DisplayName, "CEST");
  // A hundred octets hold the 64-octet Announce but not both TLVs as well. The encoder must then
  // return 0, not the length of a partly extended message.
  std::array<uint8_t, 100> small{};
  EXPECT_EQ(EncodeC37238AnnounceMessage(small, StockAnnounce(37), s), 0u);
}

TEST(PowerProfileTest, MasterPeerDelayRequest) {
  PDelayRequestMessage stock{NewHeader(PDELAY_REQ)};
  stock.Hdr.LogMessageInterval = 0;
  // Non-zero filler makes the final check meaningful: the encoder has to clear the reserved octets
  // itself, not copy them from the stock message.
  stock.Reserved.fill(0xEE);
  std::array<uint8_t, 64> buf{};
  const Time t = Time(std::chrono::seconds(1'797'502'109) + std::chrono::nanoseconds(615'807'034));
  // The sequence number and the timestamp come from the arguments, not from the stock message. The
  // 54 octets are a 34-octet header, a 10-octet timestamp and 10 reserved octets.
  ASSERT_EQ(EncodePeerDelayRequestMessage(buf, stock, 77, t), 54u);
  const auto m = Decode<PDelayRequestMessage>(std::span(buf).first(54));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Hdr.SequenceId, 77);
  EXPECT_EQ(m->Hdr.Control, CTL_OTHER);
  EXPECT_EQ(m->Timestamp, (TimestampField{0, 1'797'502'109, 615'807'034}));
  EXPECT_EQ(m->Reserved, (std::array<uint8_t, 10>{}));
}

TEST(SptpTest, SyncAnswersRequestGoldenBytes) {
  SyncMessage stock{NewHeader(SYNC)};
  stock.Hdr.DomainNumber = 0;
  stock.Hdr.FlagField = {0x00, 0x08};
  stock.Hdr.SourcePortIdentity = {kClock, 1};
  stock.Hdr.SequenceId = 999;  // the port's own counter: not used
  stock.Hdr.LogMessageInterval = -4;

  DelayRequestMessage req{NewHeader(DELAY_REQ)};
  // Recognition needs both this flag and the Delay_Req type. The two negative cases each take away
  // one of them: the same request with the flag cleared, and a Sync with the flag set.
  req.Hdr.FlagField[0] = PTP_PROFILE_SPECIFIC_1;
  req.Hdr.SequenceId = 0x1234;
  ASSERT_TRUE(IsSptpDelayRequest(req.Hdr));
  DelayRequestMessage plain = req;
  plain.Hdr.FlagField[0] = 0;
  EXPECT_FALSE(IsSptpDelayRequest(plain.Hdr));
  SyncMessage not_req{NewHeader(SYNC)};
  not_req.Hdr.FlagField[0] = PTP_PROFILE_SPECIFIC_1;
  EXPECT_FALSE(IsSptpDelayRequest(not_req.Hdr));

  MessageData md;
  // The two receive times are far apart, so the encoded timestamp shows which one was used.
  md.cmsg.app_timestamp = Time(std::chrono::seconds(5));
  md.cmsg.ext_timestamp =
      Time(std::chrono::seconds(1'797'502'109) + std::chrono::nanoseconds(615'807'034));
  md.cmsg.ext_ts_source = SCM_SOFTWARE;
  std::array<uint8_t, 64> buf{};
  ASSERT_EQ(EncodeSptpSync(buf, stock, req.Hdr, md), 44u);
  // The reply mixes its sources: port identity and the second flag octet (0x08) come from the
  // stock Sync, the sequence from the request, and the timestamp from the receive data. The stock
  // interval of -4 gives way to 0x7F. Seconds 1,797,502,109 encode as 0x6B23B49D after two zero
  // high octets, and nanoseconds 615,807,034 as 0x24B4783A.
  const std::vector<uint8_t> want = {
      0x00, 0x02, 0x00, 0x2C, 0x00, 0x00, 0x26, 0x08,                    // Sync, 44, flags 0x26
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0, 0,  // correction, reserved
      0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, 0x03, 0x00, 0x01,        // our port identity
      0x12, 0x34, 0x00, 0x7F,                                            // request's sequence, 0x7F
      0x00, 0x00, 0x6B, 0x23, 0xB4, 0x9D,                                // kernel receive time
      0x24, 0xB4, 0x78, 0x3A};
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 44), want);

  // Without a kernel time the application's reading is the arrival.
  md.cmsg.ext_ts_source = SCM_EMPTY;
  ASSERT_EQ(EncodeSptpSync(buf, stock, req.Hdr, md), 44u);
  EXPECT_EQ(Decode<SyncMessage>(std::span(buf).first(44))->Timestamp, (TimestampField{0, 5, 0}));
  // One octet short of the 44 a Sync takes, which pins the exact size limit.
  std::array<uint8_t, 43> small{};
  EXPECT_EQ(EncodeSptpSync(small, stock, req.Hdr, md), 0u);
}

TEST(SptpTest, AnswerGoesToTheEventPort) {
  net::Endpoint from;
  // The generic storage is filled in as an IPv4 address, with port and address in network byte
  // order. The size has to be set too, since the storage alone does not say how much of it is
  // used.
  auto* in = reinterpret_cast<sockaddr_in*>(&from.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(40000);
  in->sin_addr.s_addr = htonl(0x0A4D0002);
  from.size = sizeof(sockaddr_in);
  // The request came from port 40000, yet the reply keeps only the host and goes to 319, the PTP
  // event port.
  const net::Endpoint to = EndpointWithPort(from, 319);
  EXPECT_EQ(to.ToString(), "10.77.0.2:319");
}

}  // namespace
}  // namespace quorvane::ptp
