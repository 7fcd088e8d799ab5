/*
 * Turns in-memory receiver records into the little-endian bytes a receiver would send. A payload
 * writer appends the fields in wire order and returns the bytes; Frame then adds class, id and
 * framing through BuildFrame. The builders at the end go the whole way, from a few arguments
 * through a record and its payload writer to a frame. No state outlives a call, so the order and
 * width of the writes are what must stay in step with the readers.
 */
#include "support/gnss_wire.h"

#include <algorithm>

#include "clocksync/clients/gnss/le_writer.h"

namespace quorvane::test_support::gnss_wire {

using ubx::testing::LEWriter;

ubx::Bytes Frame(uint8_t cls, uint8_t id, const ubx::Bytes& payload) {
  const std::size_t n = std::min(payload.size(), ubx::kMaxPayload);
  Result<ubx::Bytes> f = ubx::BuildFrame(cls, id, ubx::ByteView(payload.data(), n));
  // A failed build comes back as an empty frame instead of an error, so a caller that needs the
  // difference must test for emptiness.
  return f ? std::move(*f) : ubx::Bytes{};
}

ubx::Bytes AckFrame(bool ack, uint8_t cls, uint8_t id) {
  // The frame's own id carries the verdict, while the two payload bytes name the message being
  // answered.
  return Frame(ubx::UBX_ACK, ack ? ubx::UBX_ACK_ACK : ubx::UBX_ACK_NAK, {cls, id});
}

ubx::Bytes MGAAckPayload(const ubx::UBXMGAAckPayload& p) {
  LEWriter w;
  w.U1(p.Type).U1(p.Version).U1(p.InfoCode).U1(p.MsgId);
  for (uint8_t b : p.MsgPayloadStart) w.U1(b);
  return w.bytes();
}

ubx::Bytes NavPvtPayload(const ubx::UBXNavPvtPayload& v) {
  LEWriter w;
  w.U4(v.iTOW).U2(v.Year).U1(v.Month).U1(v.Day).U1(v.Hour).U1(v.Min).U1(v.Sec).U1(v.Valid);
  w.U4(v.tAcc).I4(v.Nano).U1(v.FixType).U1(v.Flags).U1(v.Flags2).U1(v.NumSV);
  w.I4(v.Lon).I4(v.Lat).I4(v.Height).I4(v.hMSL).U4(v.hAcc).U4(v.vAcc);
  w.I4(v.VelN).I4(v.VelE).I4(v.VelD).I4(v.gSpeed).I4(v.HeadMot).U4(v.sAcc).U4(v.headAcc);
  w.U2(v.pDOP).U2(v.Flags3);
  for (uint8_t b : v.Reserved0) w.U1(b);
  w.I4(v.HeadVeh).I2(v.MagDec).U2(v.MagAcc);
  return w.bytes();
}

ubx::Bytes NavTimeUTCPayload(const ubx::UBXNavTimeUTCPayload& v) {
  LEWriter w;
  w.U4(v.ITow).U4(v.TAcc).I4(v.Nano).U2(v.Year).U1(v.Month).U1(v.Day).U1(v.Hour).U1(v.Min);
  w.U1(v.Sec).U1(v.Valid);
  return w.bytes();
}

ubx::Bytes NavTimeTrustedPayload(const ubx::UbxNavTimeTrustedPayload& v) {
  LEWriter w;
  w.U1(v.Version).U1(v.RefSys).U1(v.Valid).U1(v.Reserved0).U4(v.ITow).U2(v.IniWno);
  w.U2(v.PropWno).U4(v.IniTow).U4(v.PropTow).U4(v.IniTAcc).U4(v.PropTAcc).I4(v.DeltaS);
  w.I4(v.DeltaMs);
  for (uint8_t b : v.Reserved1) w.U1(b);
  return w.bytes();
}

ubx::Bytes NavSigPayload(const ubx::UbxNavSigPayload& v, std::optional<uint8_t> count) {
  LEWriter w;
  // Without an override the count is the list size cut to eight bits, so 300 signals would
  // announce 44. An override changes this byte alone; the loop below still writes every entry.
  w.U4(v.ITow).U1(v.Version).U1(count.value_or(static_cast<uint8_t>(v.Sigs.size())));
  w.U1(v.Reserved0[0]).U1(v.Reserved0[1]);
  for (const ubx::UbxNavSignal& s : v.Sigs) {
    w.U1(static_cast<uint8_t>(s.GnssId)).U1(s.SvId).U1(s.SigId).U1(s.FreqId).I2(s.PrRes);
    w.U1(s.Cno).U1(s.QualityInd).U1(s.CorrSource).U1(s.IonoModel).U2(s.SigFlags);
    for (uint8_t b : s.Reserved1) w.U1(b);
  }
  return w.bytes();
}

ubx::Bytes RawxPayload(const ubx::UbxRxmRawxPayload& v, std::optional<uint8_t> count) {
  LEWriter w;
  w.R8(v.RcvTow).U2(v.Week).I1(v.LeapS);
  w.U1(count.value_or(static_cast<uint8_t>(v.Meas.size()))).U1(v.RecStat).U1(v.Version);
  w.U1(v.Reserved0[0]).U1(v.Reserved0[1]);
  for (const ubx::UbxRawxMeas& m : v.Meas) {
    w.R8(m.PrMes).R8(m.CpMes).R4(m.DoMes).U1(static_cast<uint8_t>(m.GnssId)).U1(m.SvId);
    w.U1(m.SigId).U1(m.FreqId).U2(m.LockTime).U1(m.Cno).U1(m.PrStdev).U1(m.CpStdev);
    w.U1(m.DoStdev).U1(m.TrkStat).U1(m.Reserved1);
  }
  return w.bytes();
}

ubx::Bytes SecSigPayload(const ubx::UBXSecSigPayload& v, std::optional<uint8_t> count) {
  LEWriter w;
  // Bit 0 is jamming detection, bits 1-2 the jamming state, bit 3 spoofing detection, bits 4-6 the
  // spoofing state. With both detections on, jamming state 2 and spoofing state 3 this gives 0x01
  // | 0x04 | 0x08 | 0x30 = 0x3D. The masks keep an oversized state out of its neighbours' bits.
  const uint8_t flags =
      static_cast<uint8_t>((v.JamDetEnabled ? 0x01 : 0) | ((v.JammingState & 0x03) << 1) |
                           (v.SpfDetEnabled ? 0x08 : 0) | ((v.SpoofDetState & 0x07) << 4));
  w.U1(v.Version).U1(flags).U1(0).U1(count.value_or(static_cast<uint8_t>(v.CenterFreqs.size())));
  for (const ubx::UBXSecSigCentFreq& f : v.CenterFreqs) {
    // The frequency fills the low 24 bits and the jammed flag is bit 24: 1575420 kHz, jammed,
    // becomes 0x011809FC.
    w.U4((f.CentFreqKHz & 0xFFFFFF) | (f.Jammed ? 1u << 24 : 0u));
  }
  return w.bytes();
}

ubx::Bytes SecSiglogPayload(const ubx::UBXSecSiglogPayload& v, std::optional<uint8_t> count) {
  LEWriter w;
  w.U1(v.Version).U1(count.value_or(static_cast<uint8_t>(v.Events.size())));
  // Six zero bytes bring the header to 8 bytes, the size of each event entry as well.
  w.Raw({0, 0, 0, 0, 0, 0});
  for (const ubx::UBXSecSiglogEvent& e : v.Events) {
    w.U4(e.TimeElapsedSec).U1(e.DetectionType).U1(e.EventType).Raw({0, 0});
  }
  return w.bytes();
}

ubx::Bytes MonVerPayload(const std::string& sw, const std::string& hw,
                         const std::vector<std::string>& extensions) {
  ubx::Bytes out;
  // Fields have a fixed width: short text is padded with zeros, and text that fills the width or
  // exceeds it is cut there with no terminator. Two extensions therefore give 30 + 10 + 2 * 30 =
  // 100 bytes.
  auto put = [&out](const std::string& s, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
      out.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
    }
  };
  put(sw, 30);
  put(hw, 10);
  for (const std::string& e : extensions) put(e, 30);
  return out;
}

ubx::Bytes MGAAckFrame(uint8_t type, uint8_t info_code, uint8_t msg_id,
                       std::array<uint8_t, 4> payload_start) {
  ubx::UBXMGAAckPayload p;
  p.Type = type;
  p.InfoCode = info_code;
  p.MsgId = msg_id;
  p.MsgPayloadStart = payload_start;
  return Frame(ubx::UBX_MGA, ubx::UBX_MGA_ACK, MGAAckPayload(p));
}

ubx::Bytes NavSigFrame(const std::vector<ubx::UbxNavSignal>& sigs) {
  ubx::UbxNavSigPayload p;
  p.Version = 0;
  p.Sigs = sigs;
  return Frame(ubx::UBX_NAV, ubx::UBX_NAV_SIG, NavSigPayload(p));
}

ubx::Bytes RawxFrame(const std::vector<ubx::UbxRawxMeas>& meas) {
  ubx::UbxRxmRawxPayload p;
  // The receiver time and the other fields not set here keep the record's defaults; a test that
  // depends on them should build the payload itself.
  p.Week = 2300;
  p.RecStat = ubx::RecStatLeapSecKnown;
  p.Meas = meas;
  return Frame(ubx::UBX_RXM, ubx::UBX_RXM_RAWX, RawxPayload(p));
}

}  // namespace quorvane::test_support::gnss_wire
