/*
 * Checks the PTP message codec and its helpers from three directions: records written and read
 * back, byte layouts spelled out by hand, and packets captured from ptp4l. Most codec tests build
 * a value, pass it through Write or Encode, and then compare bytes or decode the result again.
 * Write emits one record as it stands, while Encode also puts in the total message length and
 * appends TLVs. TLVReader then walks whatever follows the fixed record. The PTP standard chosen
 * through SetPtpStandard is process-wide state that NewHeader reads, so a test that depends on the
 * version byte must set it first.
 */
#include "clocksync/clients/ptp/common/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/ptp4l_packets.h"

namespace quorvane::ptp {
namespace {

// Takes two digits per byte. The bound is written as i + 1 < size so that an empty string gives an
// empty vector without unsigned wraparound, and a lone trailing digit is dropped: "0102a" gives 01
// 02.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Two lower-case digits per byte with leading zeros kept, so the text has a fixed width and can be
// compared with the literals below and with the captured packet strings.
std::string ToHex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

constexpr ClockIDField kClock{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, 0x03}};

// A header with every field distinct and non-zero, so a swapped or misplaced field shows.
HeaderField SampleHeader(uint8_t type) {
  HeaderField h;
  h.MessageType = type;
  h.Ver = PTP_VERSION_2019;
  h.DomainNumber = 44;
  h.Reserved1 = 0x5A;
  // The two flag bytes are sent in array order. With these constants they come out as 06 and 0c,
  // which the offset test below spells out.
  h.FlagField = {TWO_STEP | UNICAST, UTC_OFF_VALID | PTP_TIMESCALE};
  // Negative and wider than 32 bits, so a codec that lost the sign or the upper half would not
  // give it back. On the wire it is ffffffe34166e5ec.
  h.Correction = -123456789012;
  h.Reserved2 = 0xA1B2C3D4;
  h.SourcePortIdentity = {kClock, 0x0102};
  h.SequenceId = 0xBEEF;
  h.Control = ControlForType(type);
  h.LogMessageInterval = -3;
  return h;
}

// The nanoseconds are the largest value that is still below one full second.
constexpr TimestampField kStamp{0, 1'700'000'000, 999'999'999};

// ---- Short input: every length below the record's size fails cleanly ---------------------------

struct Kind {
  // Describes one record type without its C++ type, so a single parameterized test can run over
  // records that share no base class. The name also becomes the suffix of the generated test name,
  // so it must be unique and use only letters, digits and underscores.
  const char* name;
  size_t size;
  bool (*decodes)(std::span<const uint8_t>);
};

template <typename T>
Kind KindOf(const char* name) {
  // The lambda captures nothing, which is what lets it convert to the plain function pointer in
  // Kind. It reduces the typed result of Decode to whether there was one.
  return {name, T::kEncodedSize,
          [](std::span<const uint8_t> b) { return Decode<T>(b).has_value(); }};
}

class ShortInput : public testing::TestWithParam<Kind> {};

// Decode is held to a pure size check here. The filler 0xA5 is no valid PTP version or TLV type,
// yet the full length must decode, so content checks such as ValidateHeader remain a separate step
// for the caller.
TEST_P(ShortInput, EveryShorterLengthFailsAndTheFullLengthDecodes) {
  const Kind& k = GetParam();
  // Exactly `len` bytes on the heap, so an out-of-bounds read is a sanitizer error, not luck.
  for (size_t len = 0; len < k.size; ++len) {
    // For len 0 this is an empty span, which must also fail rather than be read.
    std::vector<uint8_t> buf(len, 0xA5);
    EXPECT_FALSE(k.decodes(buf)) << k.name << " decoded from " << len << " bytes";
  }
  std::vector<uint8_t> full(k.size, 0xA5);
  EXPECT_TRUE(k.decodes(full)) << k.name;
}

INSTANTIATE_TEST_SUITE_P(
    AllRecords, ShortInput,
    testing::Values(KindOf<HeaderField>("Header"), KindOf<SyncMessage>("Sync"),
                    KindOf<DelayRequestMessage>("DelayReq"),
                    KindOf<PDelayRequestMessage>("PdelayReq"),
                    KindOf<PDelayResponseMessage>("PdelayResp"),
                    KindOf<FollowUpMessage>("FollowUp"), KindOf<DelayResponseMessage>("DelayResp"),
                    KindOf<PDelayResponseFollowUpMessage>("PdelayRespFollowUp"),
                    KindOf<AnnounceMessage>("Announce"), KindOf<SignallingMessage>("Signalling"),
                    KindOf<RequestUnicastTransmissionTLV>("Request"),
                    KindOf<GrantUnicastTransmissionTLV>("Grant"),
                    KindOf<CancelUnicastTransmissionTLV>("Cancel"),
                    KindOf<AcknowledgeCancelUnicastTransmissionTLV>("AckCancel"),
                    KindOf<C37238OrganizationExtensionTLV>("C37238")),
    [](const testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

// ---- Round trips -----------------------------------------------------------------------------

template <typename T>
void ExpectRoundTrip(const T& v) {
  // Larger than every record passed in, so a failed write points at the codec and not at the space
  // available.
  std::array<uint8_t, 128> buf{};
  ByteWriter w(buf);
  Write(w, v);
  // A fatal assertion leaves only this helper, so the calling test still goes on to the other
  // records.
  ASSERT_TRUE(w.ok());
  // Ties the declared size to the bytes really written. Encode's callers and the TLV walk use
  // kEncodedSize as an offset, so a drift between the two would shift everything after the record.
  EXPECT_EQ(w.Offset(), T::kEncodedSize) << typeid(T).name();
  auto back = Decode<T>(w.Written());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, v) << typeid(T).name();
}

TEST(Codec, EveryRecordRoundTrips) {
  ExpectRoundTrip(SampleHeader(SYNC));
  ExpectRoundTrip(SyncMessage{SampleHeader(SYNC), kStamp});
  ExpectRoundTrip(DelayRequestMessage{SampleHeader(DELAY_REQ), kStamp});
  ExpectRoundTrip(
      PDelayRequestMessage{SampleHeader(PDELAY_REQ), kStamp, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}});
  ExpectRoundTrip(PDelayResponseMessage{SampleHeader(PDELAY_RESP), kStamp, {kClock, 7}});
  ExpectRoundTrip(FollowUpMessage{SampleHeader(FOLLOW_UP), kStamp});
  ExpectRoundTrip(DelayResponseMessage{SampleHeader(DELAY_RESP), kStamp, {kClock, 9}});
  ExpectRoundTrip(
      PDelayResponseFollowUpMessage{SampleHeader(PDELAY_RESP_FOLLOW_UP), kStamp, {kClock, 11}});
  AnnounceMessage a;
  a.Hdr = SampleHeader(ANNOUNCE);
  a.OriginTimestamp = kStamp;
  // A negative offset shows that the 16-bit field is read back as signed.
  a.CurrentUtcOffset = -37;
  a.Reserved = 0x11;
  a.GrandmasterPriority1 = 127;
  a.GrandmasterClockQuality = {248, 0xFE, 0xFFFF};
  a.GrandmasterPriority2 = 128;
  a.GrandmasterIdentity = kClock;
  a.StepsRemoved = 0x0203;
  a.TimeSource = 0xA0;
  ExpectRoundTrip(a);
  ExpectRoundTrip(SignallingMessage{SampleHeader(SIGNALING), BROADCAST_PORT_IDENTITY});
  ExpectRoundTrip(RequestUnicastTransmissionTLV{
      .MessageType = UnicastTLVMessageType(ANNOUNCE), .LogMessageInterval = -2, .Duration = 300});
  // The largest duration the 32-bit field can hold, together with a negative interval in the
  // signed byte.
  ExpectRoundTrip(NewGrantUnicastTransmissionTLV(DELAY_RESP, -7, 0xFFFFFFFF));
  ExpectRoundTrip(CancelUnicastTransmissionTLV{.MessageType = UnicastTLVMessageType(SYNC)});
  ExpectRoundTrip(
      AcknowledgeCancelUnicastTransmissionTLV{.MessageType = UnicastTLVMessageType(SYNC)});
  ExpectRoundTrip(C37238OrganizationExtensionTLV{
      .GrandmasterID = 0x1234, .GrandmasterTimeInaccuracy = 50, .TotalTimeInaccuracy = 0xFFFFFFF0});
}

// A round trip cannot notice two fields swapped in both the reader and the writer, so this test
// compares against literal bytes. The length reads 0000 because Write does not fill it in, and the
// last bytes are 03 for the Delay_Resp control value and fd for the interval -3.
TEST(Codec, HeaderFieldsSitAtTheirOffsets) {
  std::array<uint8_t, HeaderField::kEncodedSize> buf{};
  ByteWriter w(buf);
  Write(w, SampleHeader(DELAY_RESP));
  ASSERT_TRUE(w.ok());
  // type, version, length, domain, reserved, flags, correction, reserved, clock, port, sequence,
  // control, interval
  EXPECT_EQ(ToHex(buf),
            "0912"
            "0000"
            "2c"
            "5a"
            "060c"
            "ffffffe34166e5ec"
            "a1b2c3d4"
            "001b21fffe010203"
            "0102"
            "beef"
            "03"
            "fd");
}

// The length in the header has to cover the record and every TLV after it, whatever value the
// caller's header holds. The return value is that same total.
TEST(Codec, EncodeSetsMessageLengthOverRecordAndTLVs) {
  std::array<uint8_t, 128> buf{};
  SignallingMessage s{NewHeader(SIGNALING), BROADCAST_PORT_IDENTITY};
  s.Hdr.MessageLength = 9999;  // whatever the caller left there
  const size_t n = Encode(buf, s, RequestUnicastTransmissionTLV{}, CancelUnicastTransmissionTLV{});
  // A Signalling record takes 44 bytes, a request TLV 10 and a cancel TLV 6, which makes 60.
  ASSERT_EQ(n, 44u + 10 + 6);
  EXPECT_EQ(Decode<HeaderField>(buf)->MessageLength, n);

  // A buffer one byte short writes nothing useful and says so.
  EXPECT_EQ(Encode(std::span(buf).first(n - 1), s, RequestUnicastTransmissionTLV{},
                   CancelUnicastTransmissionTLV{}),
            0u);
}

TEST(Codec, ByteReaderFailsStickyAndNeverReadsPastTheEnd) {
  const std::array<uint8_t, 3> b{1, 2, 3};
  ByteReader r(b);
  EXPECT_EQ(r.U16(), 0x0102);
  EXPECT_EQ(r.U16(), 0);  // one byte left: fails, reads nothing
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.U8(), 0);  // and stays failed although a byte is left
  // A failed reader reports nothing remaining, although the third byte was never consumed. A loop
  // that runs on Remaining therefore ends after a failure.
  EXPECT_EQ(r.Remaining(), 0u);
}

// ---- Header operations -----------------------------------------------------------------------

TEST(Header, ValidateHeaderLooksAtTheLowNibbleOnly) {
  // The high nibble of the version byte carries the minor version, so 0x02, 0x12 and 0xF2 all pass
  // as version 2. The error text prints the low nibble alone: 0x13 is reported as 3, not 19.
  struct Case {
    uint8_t ver;
    const char* error;  // nullptr: valid
  } cases[] = {
      {0x02, nullptr},
      {0x12, nullptr},
      {0xF2, nullptr},
      {0x01, "invalid PTP version in message: 1"},
      {0x13, "invalid PTP version in message: 3"},
      {0x00, "invalid PTP version in message: 0"},
  };
  for (const auto& c : cases) {
    HeaderField h;
    h.Ver = c.ver;
    Status s = h.ValidateHeader();
    // The cast to int makes a failure print a number, since a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(h.VersionValid(), c.error == nullptr) << int(c.ver);
    if (c.error) {
      // Fatal, because the message on the next line has meaning only for a failed status.
      ASSERT_FALSE(s.ok()) << int(c.ver);
      EXPECT_EQ(s.message(), c.error);
    } else {
      EXPECT_TRUE(s.ok()) << int(c.ver);
    }
  }
}

TEST(Header, TypeIntervalAndCorrection) {
  HeaderField h;
  h.MessageType = 0xFB;  // transport-specific nibble set
  // Only the low nibble counts: 0xFB & 0x0F is 0xB, the Announce type.
  EXPECT_EQ(h.GetType(), ANNOUNCE);

  h.LogMessageInterval = -3;
  // The interval is a base-2 logarithm of seconds between packets, so the rate is 2 to the power
  // of minus the interval: -3 gives 8 per second and 1 gives one packet every two seconds.
  EXPECT_DOUBLE_EQ(h.PacketsPerSeconds(), 8.0);
  h.LogMessageInterval = 1;
  EXPECT_DOUBLE_EQ(h.PacketsPerSeconds(), 0.5);
  h.LogMessageInterval = 127;  // "no interval": a tiny rate, no undefined shift
  EXPECT_GT(h.PacketsPerSeconds(), 0.0);
  EXPECT_LT(h.PacketsPerSeconds(), 1e-30);

  // Truncation toward zero, not the arithmetic shift's rounding toward minus infinity.
  struct {
    // The correction field counts nanoseconds times 65536. For -65535 the quotient is 0, where a
    // right shift would give -1, and for -65537 it is -1, where a shift would give -2. The last
    // case, 2^62, must give 2^46 without overflow.
    int64_t scaled, ns;
  } corrections[] = {{-1, 0},
                     {-65535, 0},
                     {-65536, -1},
                     {-65537, -1},
                     {65535, 0},
                     {65536, 1},
                     {(int64_t{1} << 62), int64_t{1} << 46}};
  for (auto c : corrections) {
    h.Correction = c.scaled;
    EXPECT_EQ(h.CorrectionNs(), c.ns) << c.scaled;
  }
}

TEST(Header, VersionByteFollowsTheConfiguredStandard) {
  // The standard is matched exactly, without trimming. A space or newline at either end turns
  // "1588-2019" into an unknown name, and the result is then 0x02 and not an error.
  struct {
    const char* standard;
    uint8_t ver;
  } cases[] = {{"1588-2019", 0x12},  {"1588-2008", 0x02}, {"1588-2019 ", 0x02},
               {" 1588-2019", 0x02}, {"", 0x02},          {"1588-2019\n", 0x02}};
  for (auto c : cases) EXPECT_EQ(PtpVersionForStandard(c.standard), c.ver) << c.standard;

  // This changes global state that outlives the test. It is set before NewHeader is called because
  // the version byte is taken at that moment.
  SetPtpStandard("1588-2019");
  for (uint8_t t : {SYNC, DELAY_REQ, ANNOUNCE, SIGNALING}) {
    HeaderField h = NewHeader(t);
    EXPECT_EQ(h.Ver, 0x12);
    EXPECT_EQ(h.Control, ControlForType(t));
    // 0x7F is 127, the value that stands for no interval, so a caller that wants a real one has to
    // set it after NewHeader.
    EXPECT_EQ(h.LogMessageInterval, 0x7F);
  }
  // The later setting replaces the earlier one, and headers built from here on in this process
  // carry 0x02 unless the standard is set again.
  SetPtpStandard("1588-2008");
  EXPECT_EQ(NewHeader(SYNC).Ver, 0x02);
}

TEST(Header, ControlValuesFollowTheType) {
  // Five message types have a control value of their own. The peer-delay types, Announce and
  // Signalling share CTL_OTHER, so the control byte cannot be used to tell those apart.
  EXPECT_EQ(ControlForType(SYNC), CTL_SYNC);
  EXPECT_EQ(ControlForType(DELAY_REQ), CTL_DELAY_REQ);
  EXPECT_EQ(ControlForType(FOLLOW_UP), CTL_FOLLOW_UP);
  EXPECT_EQ(ControlForType(DELAY_RESP), CTL_DELAY_RESP);
  EXPECT_EQ(ControlForType(MANAGEMENT), CTL_MANAGEMENT);
  for (uint8_t t : {PDELAY_REQ, PDELAY_RESP, PDELAY_RESP_FOLLOW_UP, ANNOUNCE, SIGNALING}) {
    EXPECT_EQ(ControlForType(t), CTL_OTHER) << int(t);
  }
}

// ---- Fields ----------------------------------------------------------------------------------

TEST(Fields, TimestampToTime) {
  using std::chrono::nanoseconds;
  // Compares raw nanosecond counts, so that the expected values can be written as plain integers
  // whatever tick Time uses.
  auto ns = [](const TimestampField& t) {
    return nanoseconds(t.Time().time_since_epoch()).count();
  };
  EXPECT_EQ(ns({1, 1'700'000'000, 5}), ns({0, 1'700'000'000, 5}));  // MSB ignored
  EXPECT_EQ(ns({0, 10, 1'500'000'000}), 11'500'000'000);            // carries into seconds
  // The largest values fit int64 nanoseconds.
  EXPECT_EQ(ns({0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF}), 4'294'967'295'000'000'000 + 4'294'967'295);

  // Splits at the second: 1,700,000,123 whole seconds and 456,789,012 ns left over. Converting
  // back must give the same time with nothing rounded off.
  const Time t{nanoseconds(1'700'000'123'456'789'012)};
  const TimestampField f = TimestampField::FromTime(t);
  EXPECT_EQ(f.MAJORTIME_MSB, 0);
  EXPECT_EQ(f.MAJORTIME_LSB, 1'700'000'123u);
  EXPECT_EQ(f.MINORTIME, 456'789'012u);
  EXPECT_EQ(f.Time(), t);
  // Before 1970 the nanoseconds stay in 0..10^9-1.
  EXPECT_EQ(TimestampField::FromTime(Time{nanoseconds(-1)}).MINORTIME, 999'999'999u);
}

TEST(Fields, IdentityTexts) {
  EXPECT_EQ((PortIDField{kClock, 999}).String(), "{001B21FFFE010203}:999");
  EXPECT_EQ(BROADCAST_PORT_IDENTITY.String(), "{FFFFFFFFFFFFFFFF}:65535");
  // Leading zeros kept: one uint64 printed with %x would drop them.
  EXPECT_EQ(kClock.LowerHex(), "001b21fffe010203");
  EXPECT_EQ(kClock.Uint64(), 0x001B21FFFE010203u);
}

TEST(Fields, PortIdentityBytesPutThePortLowByteFirst) {
  // These bytes are not the wire form, where the port goes high byte first. Port 256 ends in 00 01
  // and port 1 in 01 00, so comparing the bytes sorts 256 before 1. Code that orders by Bytes()
  // must not expect numeric port order.
  const PortIDField p256{kClock, 0x0100}, p1{kClock, 0x0001};
  EXPECT_EQ(ToHex(p256.Bytes()), "001b21fffe0102030001");
  EXPECT_LT(p256.Bytes(), p1.Bytes());
}

// ---- TLVs ------------------------------------------------------------------------------------

TEST(TLVs, GrantInvitesRenewalExactlyWhenSomethingIsGranted) {
  // A duration of 0 is how a grant says no, so the renewal flag in the second suffix byte has to
  // stay clear.
  const auto refusal = NewGrantUnicastTransmissionTLV(SYNC, 0, 0);
  EXPECT_EQ(refusal.Suffix[1], 0);
  EXPECT_FALSE(refusal.RenewalInvited());
  const auto grant = NewGrantUnicastTransmissionTLV(SYNC, -4, 60);
  EXPECT_EQ(grant.Suffix[1], GRANT_RENEWAL_INVITED);
  // The message type sits in the high nibble of its byte: Sync is 0x00 and Delay_Resp, type 9, is
  // 0x90. TypeOfUnicastTLV undoes this, so 0xB0 gives 0xB, Announce.
  EXPECT_EQ(grant.MessageType, 0x00);
  EXPECT_EQ(NewGrantUnicastTransmissionTLV(DELAY_RESP, 0, 1).MessageType, 0x90);
  EXPECT_EQ(TypeOfUnicastTLV(0xB0), ANNOUNCE);
}

TEST(TLVs, AlternateTimeOffsetIndicatorLayout) {
  // Twenty bytes come before the name: 4 of TLV header, 15 of fixed fields and 1 for the name
  // length. An odd total gets one pad byte, so a 3-byte name makes 23, padded to 24, and the
  // length field says 20 because it leaves out the header. Names are cut at 255 bytes, so 300
  // gives the same sizes as 255.
  struct Case {
    size_t name_size;
    uint16_t tlv_length;
    size_t total;
  } cases[] = {{3, 20, 24},     {0, 16, 20},     {1, 18, 22},
               {254, 270, 274}, {255, 272, 276}, {300, 272, 276}};
  for (const auto& c : cases) {
    AlternateTimeOffsetIndicatorTLV t;
    t.KeyField = 1;
    t.CurrentOffset = -3600;
    t.JumpSeconds = 3600;
    t.TimeOfNextJump = 0xFFFF'1234'5678'9ABCull;  // upper 16 bits not sent
    t.DisplayName = std::string(c.name_size, 'x');
    const auto b = t.Serialize();
    ASSERT_EQ(b.size(), c.total) << c.name_size;
    EXPECT_EQ(t.EncodedSize(), c.total);
    EXPECT_EQ((b[2] << 8) | b[3], c.tlv_length) << c.name_size;
    const size_t n = std::min<size_t>(c.name_size, 255);
    // The name length byte holds the real count after cutting, without the pad byte, so a reader
    // can tell padding from name.
    EXPECT_EQ(b[19], n);
    if (n % 2 == 1) {
      EXPECT_EQ(b.back(), 0) << "pad byte";
    }
    // Key 01, then -3600 as fffff1f0, 3600 as 00000e10, and the low 48 bits of the jump time. The
    // leading FFFF is gone.
    EXPECT_EQ(ToHex(std::span(b).subspan(4, 15)), "01fffff1f000000e10123456789abc");

    auto back = DecodeAlternateTimeOffsetIndicatorTLV(b);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->DisplayName.size(), n);
    EXPECT_EQ(back->CurrentOffset, -3600);
    EXPECT_EQ(back->TimeOfNextJump, 0x1234'5678'9ABCull);
  }
}

TEST(TLVs, AlternateTimeOffsetIndicatorNameLengthBeyondTheTLVFails) {
  AlternateTimeOffsetIndicatorTLV t;
  t.DisplayName = "abc";
  // Twenty bytes, the three of the name and one of padding make 24. With the length byte changed
  // to 5, the name would have to reach offset 25, past the end of the buffer.
  auto b = t.Serialize();
  b[19] = 5;  // claims two bytes more than the TLV holds after the name (pad included)
  EXPECT_FALSE(DecodeAlternateTimeOffsetIndicatorTLV(b).has_value());
  // The name length is at offset 19, so each of these prefixes ends before it and no name can even
  // be sized.
  for (size_t len = 0; len < 20; ++len) {
    std::vector<uint8_t> shortb(b.begin(), b.begin() + static_cast<long>(len));
    EXPECT_FALSE(DecodeAlternateTimeOffsetIndicatorTLV(shortb).has_value()) << len;
  }
}

// Builds a Signalling message with the given TLV bytes and MessageLength.
std::vector<uint8_t> Signalling(std::string_view tlv_hex, std::optional<uint16_t> length = {}) {
  std::vector<uint8_t> out(SignallingMessage::kEncodedSize);
  ByteWriter w(out);
  Write(w, SignallingMessage{NewHeader(SIGNALING), BROADCAST_PORT_IDENTITY});
  auto tlvs = Hex(tlv_hex);
  out.insert(out.end(), tlvs.begin(), tlvs.end());
  // By default the header tells the true size. A caller passes another length to make the header
  // and the datagram disagree.
  const uint16_t len = length.value_or(static_cast<uint16_t>(out.size()));
  // Write leaves the length as it finds it, so it is patched in by hand, high byte first. This
  // comes after the insert so that the TLV bytes are counted in the default.
  out[2] = static_cast<uint8_t>(len >> 8);
  out[3] = static_cast<uint8_t>(len);
  return out;
}

std::vector<uint16_t> Walk(std::span<const uint8_t> msg, bool* malformed) {
  TLVReader r(msg, SignallingMessage::kEncodedSize);
  std::vector<uint16_t> types;
  TLV t;
  // Next returns false both at a proper end and on a broken TLV, so Malformed has to be asked
  // after the loop to tell which one it was. Each TLV's Bytes include its 4-byte header.
  while (r.Next(t)) {
    EXPECT_EQ(t.Bytes.size(), 4u + t.TlvLength);
    types.push_back(t.TlvType);
  }
  *malformed = r.Malformed();
  return types;
}

TEST(TLVs, WalkStopsAtTheShorterOfMessageLengthAndTheDatagram) {
  // The request is 10 bytes and the cancel 6, so with the 44-byte record the whole message is 60.
  // A length of 54 ends right after the request, and 50 cuts through it.
  const std::string request = "00040006b0000000003c";
  const std::string cancel = "00060002b000";
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    std::vector<uint16_t> types;
    // True when bytes remain inside the limit but do not form a whole TLV, such as three stray
    // bytes or a length that runs too far. TLVs read before that point still count. A limit that
    // falls on a TLV boundary, or before the end of the record, is an ordinary end.
    bool malformed;
  } cases[] = {
      {"two TLVs", Signalling(request + cancel), {4, 6}, false},
      {"none", Signalling(""), {}, false},
      {"length ends after the first", Signalling(request + cancel, 54), {4}, false},
      {"length inside the first", Signalling(request + cancel, 50), {}, true},
      {"length below the record", Signalling(request, 20), {}, false},
      {"length beyond the datagram", Signalling(request + cancel, 0xFFFF), {4, 6}, false},
      {"TLV runs past the end", Signalling("00050008b000"), {}, true},
      {"three bytes left", Signalling(request + "000400"), {4}, true},
      // A length field of 0xFFFF must end the walk, not wrap the offset back into the message.
      {"TLV length 0xFFFF", Signalling(request + "0004ffff", 0xFFFF), {4}, true},
      {"empty TLV", Signalling("00070000" + cancel), {7, 6}, false},
  };
  for (auto& c : cases) {
    bool malformed = false;
    EXPECT_EQ(Walk(c.msg, &malformed), c.types) << c.name;
    EXPECT_EQ(malformed, c.malformed) << c.name;
  }
}

TEST(TLVs, WalkOfADatagramShorterThanItsRecord) {
  // The walk is asked to start at offset 44 of a 3-byte datagram. That must count as having no
  // TLVs, without reading anything or subtracting below zero.
  const std::array<uint8_t, 3> tiny{0x0C, 0x02, 0x00};
  TLVReader r(tiny, SignallingMessage::kEncodedSize);
  TLV t;
  EXPECT_FALSE(r.Next(t));
  EXPECT_FALSE(r.Malformed());
}

// ---- Tables and small operations -------------------------------------------------------------

TEST(Tables, IntervalTablesAgree) {
  // The three tables describe the same steps, each doubling the time. Entry 0 is 1 packet, 128 per
  // second and 7,812,500 ns, which is 1/128 s. Entry 7 is 128 packets, 1 per second and 1 s.
  for (size_t i = 0; i < kIntervalTableSize; ++i) {
    EXPECT_EQ(INTERVAL_N_PACKETS[i], 1u << i);
    EXPECT_DOUBLE_EQ(INTERVAL_PPS[i] * INTERVAL_N_PACKETS[i], 128.0);
    EXPECT_EQ(INTERVAL_DURATION[i], std::chrono::nanoseconds(7'812'500) * INTERVAL_N_PACKETS[i]);
  }
  // The index is the log interval plus 7, held within 0 to 14. Thus -7 gives 0, and -128 would
  // give -121 without the clamp.
  EXPECT_EQ(IntervalIndex(-7), 0u);
  EXPECT_EQ(IntervalIndex(0), 7u);
  EXPECT_EQ(IntervalIndex(7), 14u);
  EXPECT_EQ(IntervalIndex(127), 14u);  // clamped, never past the table
  EXPECT_EQ(IntervalIndex(-128), 0u);
}

TEST(Tables, Names) {
  EXPECT_EQ(PTP_MESSAGE_TYPES[DELAY_REQ], "Delat_Req");
  EXPECT_EQ(PTP_MESSAGE_TYPES[PDELAY_RESP_FOLLOW_UP], "Pdelay_Resp_Follow_Up");
  EXPECT_EQ(PTP_MESSAGE_TYPES[0xE], "Reserved (E)");
  // Takes the plain message type, not the shifted byte of the TLV. Types outside the three named
  // ones fall back to a decimal number, while the reserved entries of the table above print in
  // hex.
  EXPECT_EQ(GetMessageTypeForTLV(SYNC), "Sync");
  EXPECT_EQ(GetMessageTypeForTLV(DELAY_RESP), "Delay Response");
  EXPECT_EQ(GetMessageTypeForTLV(ANNOUNCE), "Announce");
  EXPECT_EQ(GetMessageTypeForTLV(FOLLOW_UP), "Other type: 8");
  EXPECT_EQ(GetMessageTypeForTLV(255), "Other type: 255");
}

TEST(Tables, SourceAddressIsTheSenderAsReceived) {
  Message m;
  m.data.source = LocalSourceAddr();
  EXPECT_EQ(GetSrcNetIP(m).Host(), "127.0.0.1");
  auto other = net::Resolve("192.0.2.7", 320);
  ASSERT_TRUE(other.ok());
  m.data.source = *other;
  // The port stays with the address, so a reply can go back to where the datagram came from.
  EXPECT_EQ(GetSrcNetIP(m).ToString(), "192.0.2.7:320");
}

// ---- Bytes from ptp4l ------------------------------------------------------------------------

constexpr ClockIDField kPtp4lMaster{{0xa6, 0x5c, 0x3b, 0xff, 0xfe, 0x46, 0xdc, 0xcd}};
constexpr ClockIDField kPtp4lClient{{0x26, 0xc6, 0xd3, 0xff, 0xfe, 0xb2, 0x68, 0x7c}};

TEST(Ptp4l, TwoStepSyncAndFollowUp) {
  const auto sb = Hex(fixtures::kPtp4lSync);
  auto sync = Decode<SyncMessage>(sb);
  ASSERT_TRUE(sync.has_value());
  EXPECT_TRUE(sync->Hdr.ValidateHeader().ok());
  EXPECT_EQ(sync->Hdr.GetType(), SYNC);
  EXPECT_EQ(sync->Hdr.MessageLength, 44);
  // A two-step Sync announces that the precise send time follows separately, so the Follow_Up
  // decoded below is matched to it by sequence number.
  EXPECT_EQ(sync->Hdr.FlagField, (std::array<uint8_t, 2>{TWO_STEP, 0}));
  EXPECT_EQ(sync->Hdr.SourcePortIdentity, (PortIDField{kPtp4lMaster, 1}));
  EXPECT_EQ(sync->Hdr.Control, CTL_SYNC);

  const auto fb = Hex(fixtures::kPtp4lFollowUp);
  auto fu = Decode<FollowUpMessage>(fb);
  ASSERT_TRUE(fu.has_value());
  EXPECT_EQ(fu->Hdr.GetType(), FOLLOW_UP);
  EXPECT_EQ(fu->Hdr.SequenceId, sync->Hdr.SequenceId);
  EXPECT_EQ(fu->Hdr.Control, CTL_FOLLOW_UP);
  EXPECT_EQ(fu->Timestamp, (TimestampField{0, 0x6b23b89d, 0x24b47c3a}));
  // Re-encoding gives the captured bytes back.
  std::array<uint8_t, 44> out{};
  // Equal bytes show that decoding dropped nothing, reserved fields included, and that the length
  // Encode computes is the one ptp4l wrote.
  ASSERT_EQ(Encode(out, *fu), 44u);
  EXPECT_EQ(ToHex(out), fixtures::kPtp4lFollowUp);
}

TEST(Ptp4l, Announce) {
  const auto b = Hex(fixtures::kPtp4lAnnounce);
  auto a = Decode<AnnounceMessage>(b);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Hdr.GetType(), ANNOUNCE);
  EXPECT_EQ(a->Hdr.FlagField, (std::array<uint8_t, 2>{0, 0}));
  EXPECT_EQ(a->Hdr.LogMessageInterval, 0);
  EXPECT_EQ(a->CurrentUtcOffset, 37);
  EXPECT_EQ(a->GrandmasterPriority1, 127);
  EXPECT_EQ(a->GrandmasterClockQuality, (ClockQualityField{248, 0xFE, 0xFFFF}));
  EXPECT_EQ(a->GrandmasterPriority2, 128);
  EXPECT_EQ(a->GrandmasterIdentity, kPtp4lMaster);
  EXPECT_EQ(a->StepsRemoved, 0);
  EXPECT_EQ(a->TimeSource, 0xA0);
  // Starting right after the Announce record, the walk finds nothing. Both results are checked,
  // because a false from Next alone could also mean a broken TLV.
  TLVReader r(b, AnnounceMessage::kEncodedSize);
  TLV t;
  EXPECT_FALSE(r.Next(t));
  EXPECT_FALSE(r.Malformed());
}

TEST(Ptp4l, UnicastNegotiation) {
  const auto req = Hex(fixtures::kPtp4lRequestSyncDelayResp);
  auto sig = Decode<SignallingMessage>(req);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->Hdr.SourcePortIdentity, (PortIDField{kPtp4lClient, 1}));
  EXPECT_EQ(sig->TargetPortIdentity, (PortIDField{kPtp4lMaster, 1}));
  std::vector<RequestUnicastTransmissionTLV> requests;
  TLVReader r(req, SignallingMessage::kEncodedSize);
  TLV t;
  // ptp4l puts both requests into one Signalling message, so each TLV has to be decoded from its
  // own bytes and the order kept: Sync first, then Delay_Resp.
  while (r.Next(t)) {
    ASSERT_EQ(t.TlvType, TLV_REQUEST_UNICAST_TRANSMISSION);
    auto q = Decode<RequestUnicastTransmissionTLV>(t.Bytes);
    ASSERT_TRUE(q.has_value());
    requests.push_back(*q);
  }
  EXPECT_FALSE(r.Malformed());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(TypeOfUnicastTLV(requests[0].MessageType), SYNC);
  EXPECT_EQ(TypeOfUnicastTLV(requests[1].MessageType), DELAY_RESP);
  EXPECT_EQ(requests[1].Duration, 3600u);

  const auto ann = Hex(fixtures::kPtp4lRequestAnnounce);
  EXPECT_EQ(Decode<SignallingMessage>(ann)->TargetPortIdentity, BROADCAST_PORT_IDENTITY);

  const auto gb = Hex(fixtures::kPtp4lGrantAnnounce);
  TLVReader gr(gb, SignallingMessage::kEncodedSize);
  ASSERT_TRUE(gr.Next(t));
  auto grant = Decode<GrantUnicastTransmissionTLV>(t.Bytes);
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(TypeOfUnicastTLV(grant->MessageType), ANNOUNCE);
  EXPECT_EQ(grant->LogMessageInterval, 0);
  EXPECT_EQ(grant->Duration, 3600u);
  EXPECT_TRUE(grant->RenewalInvited());
  // The grant our helper builds must equal ptp4l's in every compared field, which also covers the
  // TLV type and length that the lines above do not look at.
  EXPECT_EQ(*grant, NewGrantUnicastTransmissionTLV(ANNOUNCE, 0, 3600));
}

TEST(Ptp4l, DelayExchange) {
  const auto qb = Hex(fixtures::kPtp4lDelayReq);
  auto req = Decode<DelayRequestMessage>(qb);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Hdr.FlagField[0], UNICAST);
  EXPECT_EQ(req->Hdr.Control, CTL_DELAY_REQ);
  EXPECT_EQ(req->Hdr.LogMessageInterval, LOG_INTERVAL_NONE);

  const auto rb = Hex(fixtures::kPtp4lDelayResp);
  auto resp = Decode<DelayResponseMessage>(rb);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->Hdr.GetType(), DELAY_RESP);
  // A client pairs the answer with its request by sequence number and by the port identity echoed
  // in the body, since the header's source identity names the master.
  EXPECT_EQ(resp->Hdr.SequenceId, req->Hdr.SequenceId);
  EXPECT_EQ(resp->RequestingPortIdentity, req->Hdr.SourcePortIdentity);
  EXPECT_EQ(resp->Timestamp, (TimestampField{0, 0x6b23b89e, 0x31b38cc3}));
}

}  // namespace
}  // namespace quorvane::ptp
