/*
 * Exercises the UBX code without a receiver. Built frames are compared with reference bytes and
 * parsed again, and payloads written field by field with LEWriter are read back into records. The
 * later tests turn to configuration keys, signal tables and the time mode settings with their JSON
 * form. Many error texts are compared word for word, so changing one means changing its test as
 * well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

#include "clocksync/clients/gnss/le_writer.h"
#include "clocksync/clients/gnss/ubx/conf.h"
#include "clocksync/clients/gnss/ubx/frame.h"
#include "clocksync/clients/gnss/ubx/payloads.h"
#include "clocksync/clients/gnss/ubx/valset.h"
#include "clocksync/clients/gnss/ubx_frames.h"

namespace quorvane::gnss::ubx {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::LEWriter;
namespace frames = ubx::testing;

// Each case builds a complete frame, checksum included, so a single wrong byte in header, payload
// or byte order shows up by name.
TEST(UbxFrames, BuildersMatchTheReferenceFrames) {
  struct Case {
    const char* name;
    Bytes got;
    const Bytes& want;
  };
  // The builder selects all layers, so the RAM variant is made by changing the field before
  // ToBytes. The layers byte is covered by the checksum, which is computed while serialising.
  UBXValMessage ram_only = MakeValSetCfgGalUseOSNMAMessage(true);
  ram_only.Payload.Layers = UBX_LAYERS_RAM;
  const int64_t sfrbx[] = {conf::CFG_MSGOUT_UBX_RXM_SFRBX_UART1};
  // This builder selects RAM and BBR, while the reference frame was made for all layers. The empty
  // message in the table keeps the builder's own choice.
  UBXValMessage msgout = MakeValSetCfgMsgoutMessage(sfrbx, 1);
  msgout.Payload.Layers = UBX_LAYERS_ALL;
  const uint32_t osnma_key[] = {conf::CFG_GAL_USE_OSNMA};
  const Case cases[] = {
      {"poll NAV-PVT", PollFrame(UBX_NAV, UBX_NAV_PVT), frames::kPollNavPvt},
      {"poll SEC-OSNMA", PollFrame(UBX_SEC, UBX_SEC_OSNMA), frames::kPollSecOsnma},
      {"poll NAV-TIMETRUSTED", PollFrame(UBX_NAV, UBX_NAV_TIMETRUSTED),
       frames::kPollNavTimeTrusted},
      {"poll SEC-SIG", PollFrame(UBX_SEC, UBX_SEC_SIG), frames::kPollSecSig},
      {"poll NAV-TIMEUTC", PollFrame(UBX_NAV, UBX_NAV_TIMEUTC), frames::kPollNavTimeUTC},
      {"poll SEC-SIGLOG", PollFrame(UBX_SEC, UBX_SEC_SIGLOG), frames::kPollSecSiglog},
      {"poll NAV-SIG", PollFrame(UBX_NAV, UBX_NAV_SIG), frames::kPollNavSig},
      {"poll NAV-SAT", PollFrame(UBX_NAV, UBX_NAV_SAT), frames::kPollNavSat},
      {"GAL-USE_OSNMA on", MakeValSetCfgGalUseOSNMAMessage(true).ToBytes(),
       frames::kGalUseOsnmaOnAllLayers},
      {"GAL-USE_OSNMA on, RAM", ram_only.ToBytes(), frames::kGalUseOsnmaOnRam},
      {"msgout SFRBX", msgout.ToBytes(), frames::kMsgoutSfrbxRate1},
      {"msgout empty", MakeValSetCfgMsgoutMessage({}, 1).ToBytes(), frames::kMsgoutEmpty},
      {"VALGET GAL-USE_OSNMA", *MakeValGetFrame(UBX_VALGET_LAYER_RAM, 0, osnma_key),
       frames::kValGetGalUseOsnma},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(UbxFrames, ValSetBuildersWriteOneBooleanItemEach) {
  // Pairs each builder with the key it must write, so a builder wired to a neighbouring key fails.
  const std::pair<std::function<UBXValMessage(bool)>, uint32_t> builders[] = {
      {MakeValSetCfgGalUseOSNMAMessage, conf::CFG_GAL_USE_OSNMA},
      {MakeValSetCfgGalOsnmaTimesyncMessage, conf::CFG_GAL_OSNMA_TIMESYNC},
      {MakeValSetCfgNavspgOnlyAuthdataMessage, conf::CFG_NAVSPG_ONLY_AUTHDATA},
      {MakeValSetCfgNav2NavspgOnlyAuthdataMessage, conf::CFG_NAV2_NAVSPG_ONLY_AUTHDATA},
      {MakeValSetCfgNavspgAckAidingMessage, conf::CFG_NAVSPG_ACKAIDING},
  };
  for (const auto& [build, key] : builders) {
    for (bool on : {true, false}) {
      UBXValMessage m = build(on);
      EXPECT_EQ(m.GetHeader().Class, UBX_CFG);
      EXPECT_EQ(m.GetHeader().ID, UBX_CFG_VALSET);
      EXPECT_EQ(m.Payload.Layers, UBX_LAYERS_ALL);
      const auto kb = KeyBytes(key);
      // The expected item is the four key bytes, low byte first, and one value byte.
      Bytes want(kb.begin(), kb.end());
      want.push_back(on ? 1 : 0);
      EXPECT_EQ(m.Payload.Keys, want) << std::hex << key;
      Bytes frame = m.ToBytes();
      auto parsed = ParseFrame(frame);
      ASSERT_TRUE(parsed.ok());
      EXPECT_TRUE(parsed->checksum_valid);
      // Four payload bytes come ahead of the items, then 4 for the key and 1 for the value: 4 + 4
      // + 1 = 9.
      EXPECT_EQ(parsed->header.Length, 9);
    }
  }
}

TEST(UbxFrames, MsgoutKeepsLowBitsOfKeysAndRateAndConstellationPairs) {
  // The first key has bit 32 set, which does not fit the four key bytes: 0x120910232 is written as
  // 0x20910232. The rate 257 is 0x101 and shrinks to 1 in the same way.
  const int64_t keys[] = {int64_t{0x1'20910232}, conf::CFG_MSGOUT_UBX_NAV_PVT_UART1};
  UBXValMessage m = MakeValSetCfgMsgoutMessage(keys, 257);
  EXPECT_EQ(m.Payload.Layers, UBX_LAYERS_RAM | UBX_LAYERS_BBR);
  EXPECT_EQ(m.Payload.Keys, (Bytes{0x32, 0x02, 0x91, 0x20, 0x01, 0x07, 0x00, 0x91, 0x20, 0x01}));

  UBXValMessage c;
  // Each call appends two items with the same value, first the constellation and then its signal.
  // The second call adds to the first instead of replacing it.
  c.SetGNSSConstellation(true, KeyBytes(conf::CFG_SIGNAL_GAL_ENA),
                         KeyBytes(conf::CFG_SIGNAL_GAL_E1_ENA));
  c.SetGNSSConstellation(false, KeyBytes(conf::CFG_SIGNAL_GLO_ENA),
                         KeyBytes(conf::CFG_SIGNAL_GLO_L1_ENA));
  // Four items of five bytes make 20; with the four bytes ahead of them the payload length becomes
  // 24.
  EXPECT_EQ(c.Payload.Keys, (Bytes{0x21, 0x00, 0x31, 0x10, 1, 0x07, 0x00, 0x31, 0x10, 1,
                                   0x25, 0x00, 0x31, 0x10, 0, 0x18, 0x00, 0x31, 0x10, 0}));
  // Serialising sets the length from the keys; the header record keeps whatever it held.
  EXPECT_EQ(c.ToBytes()[4], 24);
  EXPECT_EQ(c.GetHeader().Length, 0);
}

TEST(UbxFrames, DebugPrintsTheFrameWhileSerialising) {
  UBXValMessage m = MakeValSetCfgGalUseOSNMAMessage(true);
  m.Debug = true;
  ::testing::internal::CaptureStdout();
  // Has to run between starting and ending the capture, as the lines are printed during
  // serialisation.
  Bytes frame = m.ToBytes();
  // The checksum leaves out the sync bytes B5 62 and starts at the class byte 06. Its bytes add up
  // to EB modulo 256, and the running sums add up to 3A.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "DEBUG: Message before checksum: B562068A0900000700000500351001\n"
            "DEBUG: Calculated checksum: CK_A=EB, CK_B=3A\n"
            "DEBUG: Final message: B562068A0900000700000500351001EB3A\n");
  EXPECT_EQ(frame, frames::kGalUseOsnmaOnAllLayers);
}

TEST(UbxFrames, ParseFrameChecksLengthsAndReportsTheChecksum) {
  Bytes frame = MakeValSetCfgGalUseOSNMAMessage(true).ToBytes();
  Bytes stream = frame;
  stream.push_back(0xB5);  // the start of the next frame is left alone
  auto f = ParseFrame(stream);
  ASSERT_TRUE(f.ok()) << f.message();
  // The size is that of the frame and not of the buffer, so a caller can step to the next frame in
  // a stream.
  EXPECT_EQ(f->size, frame.size());
  EXPECT_TRUE(f->checksum_valid);
  EXPECT_EQ(f->header.Class, UBX_CFG);
  // The payload lies between the 6 header bytes and the 2 checksum bytes.
  EXPECT_EQ(Bytes(f->payload.begin(), f->payload.end()), Bytes(frame.begin() + 6, frame.end() - 2));

  Bytes bad = frame;
  // Damages the checksum alone. Parsing still succeeds and reports the mismatch in a flag, so
  // callers have to look at checksum_valid as well as ok().
  bad.back() ^= 0xFF;
  auto g = ParseFrame(bad);
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->checksum_valid);
  EXPECT_FALSE(UBXGenericMessage::FromFrame(*g).ChecksumValid());
  EXPECT_TRUE(UBXGenericMessage::FromFrame(*f).ChecksumValid());
  // A generic message computes its checksum anew when serialised, so the damaged frame comes out
  // equal to the undamaged one.
  EXPECT_EQ(UBXGenericMessage::FromFrame(*g).ToBytes(), frame);

  // The size needed is the length field plus 8. A length of 9 needs 17 bytes, so a frame cut by
  // one byte is refused; the largest length, 65535, needs 65543, a sum that must not wrap at 16
  // bits.
  const std::pair<Bytes, const char*> refused[] = {
      {Bytes(frame.begin(), frame.begin() + 7), "ubx frame too short: 7 bytes (minimum 8)"},
      {Bytes{0xB5, 0x63, 1, 7, 0, 0, 8, 0x19}, "invalid UBX sync bytes: 0xB5 0x63"},
      {Bytes(frame.begin(), frame.end() - 1),
       "ubx frame truncated: length 9 needs 17 bytes, got 16"},
      {Bytes{0xB5, 0x62, 1, 7, 0xFF, 0xFF, 0, 0},
       "ubx frame truncated: length 65535 needs 65543 "
       "bytes, got 8"},
  };
  for (const auto& [in, want] : refused) {
    auto r = ParseFrame(in);
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.message(), want);
  }
}

// Unlike the generic message above, a raw message keeps its checksum as given, even a wrong one.
// Size and sync bytes are still checked.
TEST(UbxFrames, RawMessagesAreSentAsBuilt) {
  Bytes wrong_ck = frames::kPollNavPvt;
  // Byte 7 is the second checksum byte, 0x19 in the reference frame.
  wrong_ck[7] = 0;
  auto raw = NewRawUBXMessage(wrong_ck);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->ToBytes(), wrong_ck);
  EXPECT_EQ(raw->GetHeader().Class, UBX_NAV);
  EXPECT_EQ(raw->GetHeader().ID, UBX_NAV_PVT);

  // Both the size and the second sync byte are wrong here; the text shows that the size is checked
  // first.
  auto short_frame = NewRawUBXMessage(Bytes(7, 0xB5));
  ASSERT_FALSE(short_frame.ok());
  EXPECT_EQ(short_frame.message(), "UBX message too short: 7 bytes (minimum 8)");
  auto bad_sync = NewRawUBXMessage(Bytes{0xB5, 0x63, 1, 7, 0, 0, 8, 0x19});
  ASSERT_FALSE(bad_sync.ok());
  EXPECT_EQ(bad_sync.message(), "invalid UBX sync bytes: 0xB5 0x63");

  // The length field has 16 bits, so 65535 bytes is the largest payload that can be framed.
  EXPECT_FALSE(BuildFrame(UBX_MGA, UBX_MGA_GAL, Bytes(65536)).ok());
  EXPECT_TRUE(BuildFrame(UBX_MGA, UBX_MGA_GAL, Bytes(65535)).ok());
  EXPECT_EQ(ExpectedPayloadLength(UBX_ACK, UBX_ACK_ACK), 2);
  // A result of -1 does not mean that any length will do: ReadNavPvt insists on 92 bytes.
  EXPECT_EQ(ExpectedPayloadLength(UBX_NAV, UBX_NAV_PVT), -1);
}

// Every fixed-length reader takes exactly its length and refuses one byte less or more.
TEST(UbxPayloads, FixedLengthReadersRefuseShortAndOversizePayloads) {
  struct Case {
    const char* name;
    std::size_t length;
    // The readers return different record types, so each lambda reduces its result to success or
    // failure.
    std::function<bool(ByteView)> read;
  };
  const Case cases[] = {
      {"MGA-ACK", 8, [](ByteView p) { return ReadMGAAck(p).ok(); }},
      {"NAV-PVT", 92, [](ByteView p) { return ReadNavPvt(p).ok(); }},
      {"NAV-TIMEUTC", 20, [](ByteView p) { return ReadNavTimeUTC(p).ok(); }},
      {"NAV-TIMETRUSTED", 40, [](ByteView p) { return ReadNavTimeTrusted(p).ok(); }},
      {"TIM-TP", 16, [](ByteView p) { return ReadTimTp(p).ok(); }},
      {"TIM-SVIN", 28, [](ByteView p) { return ReadTimSvin(p).ok(); }},
  };
  for (const Case& c : cases) {
    // Exactly sized buffers, so ASan reports any read past the payload.
    EXPECT_TRUE(c.read(Bytes(c.length))) << c.name;
    // Both neighbours of the exact length are tried, since a reader that checked just for a
    // minimum would accept the longer one.
    EXPECT_FALSE(c.read(Bytes(c.length - 1))) << c.name;
    EXPECT_FALSE(c.read(Bytes(c.length + 1))) << c.name;
    EXPECT_FALSE(c.read(Bytes())) << c.name;
  }
  EXPECT_EQ(ReadNavPvt(Bytes(91)).message(), "NAV-PVT payload must be 92 bytes, got 91");
}

TEST(UbxPayloads, FieldsAreReadLittleEndianInOrder) {
  LEWriter pvt;
  // Neighbouring fields mostly get different values, some of them negative, so a swapped field, a
  // wrong width or a lost sign changes a result below.
  pvt.U4(123456).U2(2026).U1(12).U1(14).U1(20).U1(10).U1(45).U1(0x07).U4(25).I4(-500);
  pvt.U1(3).U1(0x01).U1(0xC0).U1(17).I4(-1234567).I4(515000000).I4(100).I4(-50);
  pvt.U4(1).U4(2).I4(-3).I4(4).I4(5).I4(6).I4(-7).U4(8).U4(9).U2(120).U2(0x1F);
  pvt.Raw({0, 0, 0, 0}).I4(-99).I2(-12).U2(34);
  // Checks the test's own input first: a field left out above would otherwise look like a fault in
  // the reader.
  ASSERT_EQ(pvt.bytes().size(), kNavPvtLength);
  auto v = ReadNavPvt(pvt.bytes());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->iTOW, 123456u);
  EXPECT_EQ(v->Year, 2026);
  EXPECT_EQ(v->Sec, 45);
  EXPECT_EQ(v->Nano, -500);
  EXPECT_TRUE(v->ValidTime() && v->FixOK() && v->ConfirmedTime());
  EXPECT_EQ(v->NumSV, 17);
  EXPECT_EQ(v->Lon, -1234567);
  EXPECT_EQ(v->HeadMot, -7);
  EXPECT_EQ(v->Flags3, 0x1F);
  EXPECT_EQ(v->HeadVeh, -99);
  EXPECT_EQ(v->MagDec, -12);
  EXPECT_EQ(v->MagAcc, 34);

  LEWriter tt;
  // The two week numbers differ by one, as do the two signed deltas near the end, so reading the
  // wrong one of a pair is noticed.
  tt.U1(1).U1(TimeTrustedRefGalileo).U1(3).U1(0).U4(7).U2(2300).U2(2301).U4(10).U4(11);
  tt.U4(12).U4(13).I4(-14).I4(-15).Raw({0, 0, 0, 0});
  auto t = ReadNavTimeTrusted(tt.bytes());
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->TrustedTimeValid() && t->DeltaTimeValid());
  EXPECT_EQ(t->PropWno, 2301);
  EXPECT_EQ(t->DeltaMs, -15);

  LEWriter ack;
  // Byte 2 is the info code, here 6, and byte 3 the message id. The text is looked up from the
  // code that was read, not from a constant.
  ack.U1(1).U1(0).U1(6).U1(UBX_MGA_GAL).Raw({7, 0, 0x10, 0});
  auto a = ReadMGAAck(ack.bytes());
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->MsgId, UBX_MGA_GAL);
  EXPECT_EQ(MGAAckInfoCodeString(a->InfoCode), "message type is unknown");
}

TEST(UbxPayloads, RepeatedBlocksMustFitTheirCountExactly) {
  // The declared count and the number of blocks written are separate arguments, so that they can
  // disagree. Satellite numbers rise from 11 to tell the blocks apart.
  auto nav_sig = [](uint8_t count, std::size_t blocks) {
    LEWriter w;
    w.U4(1000).U1(0).U1(count).U2(0);
    for (std::size_t i = 0; i < blocks; ++i) {
      w.U1(2).U1(static_cast<uint8_t>(11 + i)).U1(0).U1(0).I2(-3).U1(42).U1(7).U1(0).U1(8);
      w.U2(SigFlagAuthStatus | SigFlagPRUsed | HealthOK).Raw({0, 0, 0, 0});
    }
    return w.bytes();
  };
  auto ok = ReadNavSig(nav_sig(2, 2));
  ASSERT_TRUE(ok.ok()) << ok.message();
  ASSERT_EQ(ok->Sigs.size(), 2u);
  EXPECT_EQ(ok->Sigs[1].SvId, 12);
  EXPECT_EQ(ok->Sigs[0].GnssId, GnssGalileo);
  EXPECT_EQ(ok->Sigs[0].PrRes, -3);
  EXPECT_TRUE(ok->Sigs[0].Authenticated() && ok->Sigs[0].PRUsed() && !ok->Sigs[0].CRUsed());
  EXPECT_EQ(ok->Sigs[0].Health(), HealthOK);
  // A list without signals is valid: the 8-byte head alone is a complete payload.
  EXPECT_TRUE(ReadNavSig(nav_sig(0, 0)).ok());
  // 8 bytes plus 16 for each signal: two blocks give 40, while a count of 3 needs 56.
  EXPECT_EQ(ReadNavSig(nav_sig(3, 2)).message(),
            "NAV-SIG payload of 40 bytes does not fit 3 signals (56 bytes)");
  EXPECT_FALSE(ReadNavSig(nav_sig(1, 2)).ok());
  EXPECT_FALSE(ReadNavSig(Bytes(7)).ok());

  // The head takes 16 bytes and each measurement 32, so one block makes 48 bytes and a count of 2
  // would need 80.
  auto rawx = [](uint8_t count, std::size_t blocks, uint8_t rec_stat) {
    LEWriter w;
    w.R8(0.5).U2(2300).I1(18).U1(count).U1(rec_stat).U1(1).U2(0);
    for (std::size_t i = 0; i < blocks; ++i) {
      w.R8(2.2e7).R8(1.1e8).R4(-250.5f).U1(0).U1(5).U1(0).U1(0).U2(64000).U1(45).U1(1);
      w.U1(2).U1(3).U1(TrkPRValid | TrkCPValid).U1(0);
    }
    return w.bytes();
  };
  auto r = ReadRxmRawx(rawx(1, 1, RecStatLeapSecKnown));
  ASSERT_TRUE(r.ok()) << r.message();
  // Exact comparison of floating-point values works because their bit patterns are carried over
  // unchanged.
  EXPECT_EQ(r->Meas[0].PrMes, 2.2e7);
  EXPECT_EQ(r->Meas[0].DoMes, -250.5f);
  EXPECT_EQ(r->Meas[0].LockTime, 64000);
  EXPECT_EQ(r->Meas[0].TrkStat, TrkPRValid | TrkCPValid);
  EXPECT_EQ(ReadRxmRawx(rawx(2, 1, 0)).message(),
            "RXM-RAWX payload of 48 bytes does not fit 2 measurements (80 bytes)");
  EXPECT_FALSE(ReadRxmRawx(Bytes(15)).ok());

  // The measurement epoch: GPS week and time of week less the leap seconds, once known.
  auto epoch = RawxEpochTime(&*r);
  ASSERT_TRUE(epoch.has_value());
  // Week 2300 starts 16100 days after 1980-01-06, on 2024-02-04. Adding 0.5 s and taking off 18
  // leap seconds leads back to 23:59:42.5 on the day before.
  EXPECT_EQ(*epoch, sys_days(2024y / 2 / 3) + 23h + 59min + 42s + 500ms);
  // The status does not say that the leap seconds are known, so no time is given although the
  // payload itself is valid.
  auto unknown_leap = ReadRxmRawx(rawx(0, 0, RecStatClockReset));
  ASSERT_TRUE(unknown_leap.ok());
  EXPECT_FALSE(RawxEpochTime(&*unknown_leap).has_value());
  EXPECT_FALSE(RawxEpochTime(nullptr).has_value());
  // Copies of the good record with one field changed, so the missing time can be put down to that
  // field.
  UbxRxmRawxPayload nan_tow = *r;
  // A NaN has no integer value, so it has to be caught before the time of week is turned into a
  // duration.
  nan_tow.RcvTow = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(RawxEpochTime(&nan_tow).has_value());
  UbxRxmRawxPayload far_week = *r;
  far_week.Week = 0xF703;  // long after the system clock's range ends
  EXPECT_FALSE(RawxEpochTime(&far_week).has_value());
  // GpsTime has no way to report failure and stops at the latest time point, whereas RawxEpochTime
  // returns nothing for a week out of range.
  EXPECT_EQ(GpsTime(65535, 0), system_clock::time_point::max());

  LEWriter sig;
  // The second byte packs both detectors: bit 0 enables jamming detection with state 2 above it,
  // bit 3 enables spoofing detection with state 3 above it, 0x3D in all. In the first frequency
  // word bit 24 is the jammed flag, which must not end up in the frequency of 1575420 kHz.
  sig.U1(2).U1(0x01 | 2 << 1 | 0x08 | 3 << 4).U1(0).U1(2).U4(1575420 | 1u << 24).U4(1176450);
  auto s = ReadSecSig(sig.bytes());
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(s->JamDetEnabled && s->SpfDetEnabled);
  EXPECT_EQ(s->JammingState, 2);
  EXPECT_EQ(s->SpoofDetState, 3);
  ASSERT_EQ(s->CenterFreqs.size(), 2u);
  EXPECT_EQ(s->CenterFreqs[0].CentFreqKHz, 1575420u);
  EXPECT_TRUE(s->CenterFreqs[0].Jammed);
  EXPECT_FALSE(s->CenterFreqs[1].Jammed);
  // Announces one frequency but ends after the head, so it is refused.
  EXPECT_FALSE(ReadSecSig(Bytes{2, 0, 0, 1}).ok());

  LEWriter log;
  // An 8-byte head with a count of 1, then one 8-byte event.
  log.U1(1).U1(1).Raw({0, 0, 0, 0, 0, 0}).U4(3600).U1(2).U1(4).U2(0);
  auto l = ReadSecSiglog(log.bytes());
  ASSERT_TRUE(l.ok()) << l.message();
  EXPECT_EQ(l->Events[0].TimeElapsedSec, 3600u);
  EXPECT_EQ(l->Events[0].EventType, 4);
  EXPECT_FALSE(ReadSecSiglog(Bytes{1, 2, 0, 0, 0, 0, 0, 0}).ok());
}

TEST(UbxPayloads, NamesTextsAndTables) {
  EXPECT_EQ(GnssIDString(GnssGalileo), "Galileo");
  EXPECT_EQ(GnssIDString(GnssNavIC), "NavIC");
  // A number without a name is shown as such instead of failing.
  EXPECT_EQ(GnssIDString(GnssID{9}), "Unknown(9)");
  EXPECT_EQ(MGAAckInfoCodeString(0), "accepted the data");
  EXPECT_EQ(MGAAckInfoCodeString(1),
            "receiver does not know the time (send UBX-MGA-INI-TIME_UTC first)");
  EXPECT_EQ(MGAAckInfoCodeString(7), "unknown infoCode 7");
  EXPECT_EQ(ConstellationBit("glonass"), GNSS_GLONASS);
  // NavIC has a name as a GnssID, yet the token has no constellation bit, so callers must handle
  // the empty optional.
  EXPECT_FALSE(ConstellationBit("navic").has_value());

  auto code = RinexCode(GnssGalileo, 6);
  ASSERT_TRUE(code.has_value());
  // Band and attribute are single characters, joined here for the comparison. A signal without a
  // code gives an empty optional, and BeiDou has none even for signal 0.
  EXPECT_EQ(std::string({code->Band, code->Attr}), "7Q");
  EXPECT_FALSE(RinexCode(GnssGalileo, 1).has_value());
  EXPECT_FALSE(RinexCode(GnssBeiDou, 0).has_value());

  EXPECT_EQ(GpsTime(0, 0), sys_days(1980y / 1 / 6));
  // Week 1 starts seven days after 1980-01-06. The fraction of 1.9 ns is cut to 1 ns, where
  // rounding would give 2.
  EXPECT_EQ(GpsTime(1, 1.0000000019), sys_days(1980y / 1 / 13) + 1s + 1ns);  // truncated
  // The second argument is subtracted, so -2 moves the time forward by two seconds.
  EXPECT_EQ(GpsToUTC(0, -2, 0), sys_days(1980y / 1 / 6) + 2s);
}

TEST(UbxConf, KeyWidthsComeFromTheSizeField) {
  std::set<uint32_t> ids;
  std::set<std::string> names;
  for (const conf::KeyInfo& k : conf::DeclaredKeys()) {
    // insert reports false for a value already in the set, which exposes two keys that share an id
    // or a name.
    EXPECT_TRUE(ids.insert(k.id).second) << k.name;
    EXPECT_TRUE(names.insert(k.name).second) << k.name;
    const int width = conf::KeyValueBytes(k.id);
    ASSERT_GT(width, 0) << k.name;
    UBXValMessage m;
    // The value uses all eight bytes, so each width shows how it is cut: an item holds 4 key bytes
    // and the low bytes of the value, beginning with 0x08.
    m.AddItem(k.id, 0x0102030405060708);
    EXPECT_EQ(m.Payload.Keys.size(), 4u + width) << k.name;
    EXPECT_EQ(m.Payload.Keys[4], 0x08) << k.name;
  }
  EXPECT_EQ(conf::KeyValueBytes(conf::CFG_RATE_TIMEREF), 1);
  EXPECT_EQ(conf::KeyValueBytes(conf::CFG_TP_DUTY_TP1), 8);
  EXPECT_EQ(conf::KeyValueBytes(conf::CFG_NAVSPG_OUTFIL_PDOP), 2);
  EXPECT_EQ(conf::KeyGroup(conf::CFG_TMODE_MODE), conf::CFG_GROUP_TMODE);
  EXPECT_EQ(conf::KeyGroup(conf::CFG_NAVSPG_ACKAIDING), conf::CFG_GROUP_NAVSPG);
}

TEST(UbxConf, SignalAndConstellationTables) {
  // The sizes are fixed on purpose: adding or dropping a signal has to be matched here.
  EXPECT_EQ(conf::GNSSSignalsAll().size(), 18u);
  EXPECT_EQ(conf::GNSSSignalsF9T11B().size(), 16u);
  EXPECT_EQ(conf::GNSSSignalsF9T11B().count("glonass_l1"), 0u);
  EXPECT_EQ(conf::GNSSSignalsF9T11B().at("galileo_e1"),
            std::vector<uint32_t>{conf::CFG_SIGNAL_GAL_E1_ENA});
  for (const auto& [token, keys] : conf::GNSSSignalsAll()) {
    // Must hold before keys[0] is read. Each token switches exactly one key, and that key is a
    // single bit.
    ASSERT_EQ(keys.size(), 1u) << token;
    EXPECT_EQ(conf::KeySizeField(keys[0]), conf::SSI_ONE_BIT) << token;
  }
  EXPECT_EQ(conf::GNSSConstellationsF9T11B().count("glonass"), 0u);
  EXPECT_EQ(conf::GNSSConstellationsF9T11B().at("navic"), conf::CFG_SIGNAL_NAVIC_ENA);
  EXPECT_EQ(conf::GNSSConstellationsNeoM9N().count("navic"), 0u);
  EXPECT_EQ(conf::GNSSConstellationsMaxM10S().at("gps"), conf::CFG_SIGNAL_GPS_ENA);
  EXPECT_TRUE(conf::BandL5Signals().count("galileo_e5a"));
  EXPECT_TRUE(conf::BandL2Signals().count("galileo_e5b"));
  EXPECT_TRUE(conf::PolicySignals().count("gps_l5_override_health"));
}

TEST(UbxConf, OsnmaNeedsGalileoE1) {
  // An empty signal list passes. Otherwise the list must name Galileo as a whole or its E1 signal;
  // case and surrounding spaces do not matter.
  EXPECT_TRUE(conf::RequireGalileoE1ForOSNMA({}).ok());
  const std::vector<std::string> galileo = {"gps_l1ca", " Galileo "};
  EXPECT_TRUE(conf::RequireGalileoE1ForOSNMA(galileo).ok());
  const std::vector<std::string> e1 = {"GALILEO_E1"};
  EXPECT_TRUE(conf::RequireGalileoE1ForOSNMA(e1).ok());
  // Another Galileo signal is no substitute for E1.
  const std::vector<std::string> without = {"galileo_e5a", "gps_l1ca"};
  auto s = conf::RequireGalileoE1ForOSNMA(without);
  ASSERT_FALSE(s.ok());
  // Just the start of the text is fixed; what follows the colon may change.
  EXPECT_THAT(s.message(), ::testing::StartsWith("osnma requires the galileo_e1 signal: "));
}

TEST(UbxConf, TmodeModeJSON) {
  // Go's strconv texts, wrapped.
  constexpr const char* kOutOfRange =
      R"(invalid TmodeMode "300": strconv.ParseUint: parsing "300": value out of range)";
  constexpr const char* kSyntax =
      R"(invalid TmodeMode "-1": strconv.ParseUint: parsing "-1": invalid syntax)";
  struct Case {
    const char* in;
    int want;  // -1: error
    const char* error;
  };
  // Names must match in exact case, while spaces around the JSON value are skipped. Numbers may be
  // anything that fits 8 bits, so 7 is kept although it has no name and 300 is refused.
  const Case cases[] = {
      {R"("fixed")", 2, ""},
      {R"( "survey_in" )", 1, ""},
      {"2", 2, ""},
      {"7", 7, ""},
      {"255", 255, ""},
      {R"("Fixed")", -1, R"(unknown TmodeMode value "Fixed")"},
      {"300", -1, kOutOfRange},
      {"-1", -1, kSyntax},
      {"null", -1,
       R"(invalid TmodeMode "null": strconv.ParseUint: parsing "null": invalid syntax)"},
  };
  for (const Case& c : cases) {
    auto m = conf::TmodeModeUnmarshalJSON(c.in);
    if (c.want < 0) {
      ASSERT_FALSE(m.ok()) << c.in;
      EXPECT_EQ(m.message(), c.error);
    } else {
      ASSERT_TRUE(m.ok()) << c.in << ": " << m.message();
      EXPECT_EQ(*m, c.want) << c.in;
    }
  }
  EXPECT_EQ(conf::TmodeModeString(7), "unknown(7)");
  EXPECT_EQ(conf::TmodeModeMarshalJSON(conf::TMODE_MODE_SURVEY_IN), R"("survey_in")");
  // The text contains a closing bracket followed by a quote, which would end a plain raw string
  // early, hence the x delimiter.
  EXPECT_EQ(conf::TmodeModeMarshalJSON(9), R"x("unknown(9)")x");
}

TEST(UbxConf, TmodeKeyValueRun) {
  conf::TmodeConfig survey;
  survey.Tmode = conf::TMODE_MODE_SURVEY_IN;
  // Without further settings just the mode is written: key 0x20030001 with its low byte first,
  // then the value 1.
  EXPECT_EQ(survey.MakeSetCfgTmode(), (Bytes{0x01, 0x00, 0x03, 0x20, 0x01}));

  conf::TmodeConfig fixed;
  fixed.Tmode = conf::TMODE_MODE_FIXED;
  fixed.EcefX = -1;
  fixed.EcefZHP = -2;
  Bytes run = fixed.MakeSetCfgTmode();
  // 5 bytes for the mode, three coordinates of 4 + 4 bytes and three high precision parts of 4 +
  // 1: 5 + 24 + 15 = 44.
  ASSERT_EQ(run.size(), 44u);
  // The X coordinate follows the mode directly; -1 fills its four value bytes with FF.
  EXPECT_EQ(Bytes(run.begin() + 5, run.begin() + 13),
            (Bytes{0x03, 0x00, 0x03, 0x40, 0xFF, 0xFF, 0xFF, 0xFF}));
  // The high precision part of Z comes last; -2 is the single byte FE.
  EXPECT_EQ(Bytes(run.end() - 5, run.end()), (Bytes{0x08, 0x00, 0x03, 0x20, 0xFE}));

  // Survey values go out in every mode once set.
  conf::TmodeConfig disabled;
  disabled.SurveyMinDuration = 300;
  disabled.SurveyMinAccuracy = 0x1'0000'0001;  // low 32 bits
  // 300 is 0x12C and goes out as 2C 01 00 00; the accuracy keeps its low 32 bits, which are 1.
  EXPECT_EQ(disabled.MakeSetCfgTmode(),
            (Bytes{0x01, 0x00, 0x03, 0x20, 0x00, 0x10, 0x00, 0x03, 0x40, 0x2C, 0x01,
                   0x00, 0x00, 0x11, 0x00, 0x03, 0x40, 0x01, 0x00, 0x00, 0x00}));
}

TEST(UbxConf, TmodeConfigJSONRoundTrip) {
  conf::TmodeConfig c;
  c.Tmode = conf::TMODE_MODE_FIXED;
  // The lowest values of the 32-bit and 8-bit fields, where a wrong sign or a narrower type on the
  // way would show.
  c.EcefX = -2147483648;
  c.EcefYHP = -128;
  c.SurveyMinDuration = 60;
  const std::string json = conf::TmodeConfigToJSON(c);
  EXPECT_EQ(json,
            R"({"Tmode":"fixed","SurveyMinDuration":60,"SurveyMinAccuracy":0,"EcefX":-2147483648,)"
            R"("EcefY":0,"EcefZ":0,"EcefXHP":0,"EcefYHP":-128,"EcefZHP":0})");
  auto back = conf::TmodeConfigFromJSON(json);
  ASSERT_TRUE(back.ok()) << back.message();
  // Comparing the second text with the first covers all members at once.
  EXPECT_EQ(conf::TmodeConfigToJSON(*back), json);

  // Member names match in any case, unknown members are ignored, and the mode may be given as a
  // number.
  auto lower = conf::TmodeConfigFromJSON(R"({"tmode":1,"ecefx":5,"other":true})");
  ASSERT_TRUE(lower.ok());
  EXPECT_EQ(lower->Tmode, 1);
  EXPECT_EQ(lower->EcefX, 5);
  // 128 is one more than an int8 can hold; it is refused and not wrapped to -128.
  EXPECT_EQ(conf::TmodeConfigFromJSON(R"({"EcefXHP":128})").message(),
            "json: cannot unmarshal number 128 into Go struct field TmodeConfig.EcefXHP of type "
            "int8");
  EXPECT_FALSE(conf::TmodeConfigFromJSON(R"({"Tmode":"Fixed"})").ok());
  // A number in quotes is not converted.
  EXPECT_FALSE(conf::TmodeConfigFromJSON(R"({"EcefX":"1"})").ok());
  EXPECT_FALSE(conf::TmodeConfigFromJSON("[1]").ok());
  EXPECT_FALSE(conf::TmodeConfigFromJSON("{").ok());
}

}  // namespace
}  // namespace quorvane::gnss::ubx
