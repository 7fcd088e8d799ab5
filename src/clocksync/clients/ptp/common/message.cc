/*
 * Turns PTP messages and TLVs into records and back. Receiving, Decode checks the size, then runs
 * the Read overload for the type, and TLVReader steps through the TLVs behind the fixed part.
 * Sending, NewHeader starts a header, the Write overloads append records to one ByteWriter, and
 * FinishMessage comes last because it fills in the length. The Read and Write overloads for a type
 * must agree on field order and widths. The only changeable shared state is the PTP version that
 * NewHeader stamps.
 */
#include "clocksync/clients/ptp/common/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace quorvane::ptp {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Relaxed access is enough: the byte stands alone and no other data is published through it.
std::atomic<uint8_t> g_ptp_version{PTP_VERSION_2008};

// Readers of every record; the caller checks `r.ok()` once at the end.
void Read(ByteReader& r, TimestampField& v) noexcept {
  // Statement order is wire order here and in every overload below. The seconds are 48 bits wide,
  // split into a high 16 and a low 32.
  v.MAJORTIME_MSB = r.U16();
  v.MAJORTIME_LSB = r.U32();
  v.MINORTIME = r.U32();
}
void Read(ByteReader& r, ClockIDField& v) noexcept { r.Read(v.Id); }
void Read(ByteReader& r, PortIDField& v) noexcept {
  Read(r, v.ClockIdentity);
  v.PortNumber = r.U16();
}
void Read(ByteReader& r, ClockQualityField& v) noexcept {
  v.ClockClass = r.U8();
  v.ClockAccuracy = r.U8();
  v.OffsetScaledLogVariance = r.U16();
}
void Read(ByteReader& r, HeaderField& v) noexcept {
  v.MessageType = r.U8();
  v.Ver = r.U8();
  // This field must stay at bytes 2 and 3: FinishMessage patches it there and TLVReader reads it
  // from there without decoding the header.
  v.MessageLength = r.U16();
  v.DomainNumber = r.U8();
  v.Reserved1 = r.U8();
  r.Read(v.FlagField);
  v.Correction = r.I64();
  v.Reserved2 = r.U32();
  Read(r, v.SourcePortIdentity);
  v.SequenceId = r.U16();
  v.Control = r.U8();
  v.LogMessageInterval = r.I8();
}
void Read(ByteReader& r, SyncMessage& v) noexcept {
  Read(r, v.Hdr);
  Read(r, v.Timestamp);
}
void Read(ByteReader& r, DelayRequestMessage& v) noexcept {
  Read(r, v.Hdr);
  Read(r, v.Timestamp);
}
void Read(ByteReader& r, PDelayRequestMessage& v) noexcept {
  Read(r, v.Hdr);
  Read(r, v.Timestamp);
  r.Read(v.Reserved);
}
void Read(ByteReader& r, PDelayResponseMessage& v) noexcept {
  Read(r, v.Hdr);
  Read(r, v.Timestamp);
  Read(r, v.RequestingPortIdentity);
}
void Read(ByteReader& r, FollowUpMessage& v) noexcept {
  Read(r, v.Hdr);
  Read(r, v.Timestamp);
}
void Read(ByteReader& r, DelayResponseMessage& v) noexcept {
  Read(r, v.Hdr);
  Read(r, v.Timestamp);
  Read(r, v.RequestingPortIdentity);
}
void Read(ByteReader& r, PDelayResponseFollowUpMessage& v) noexcept {
  Read(r, v.Hdr);
  Read(r, v.Timestamp);
  Read(r, v.RequestingPortIdentity);
}
void Read(ByteReader& r, AnnounceMessage& v) noexcept {
  Read(r, v.Hdr);
  Read(r, v.OriginTimestamp);
  v.CurrentUtcOffset = r.I16();
  v.Reserved = r.U8();
  v.GrandmasterPriority1 = r.U8();
  Read(r, v.GrandmasterClockQuality);
  v.GrandmasterPriority2 = r.U8();
  Read(r, v.GrandmasterIdentity);
  v.StepsRemoved = r.U16();
  v.TimeSource = r.U8();
}
void Read(ByteReader& r, SignallingMessage& v) noexcept {
  // Only the fixed part is read; the TLVs behind it are left for TLVReader.
  Read(r, v.Hdr);
  Read(r, v.TargetPortIdentity);
}
void Read(ByteReader& r, RequestUnicastTransmissionTLV& v) noexcept {
  v.TlvType = r.U16();
  v.TlvLength = r.U16();
  v.MessageType = r.U8();
  v.LogMessageInterval = r.I8();
  v.Duration = r.U32();
}
void Read(ByteReader& r, GrantUnicastTransmissionTLV& v) noexcept {
  v.TlvType = r.U16();
  v.TlvLength = r.U16();
  v.MessageType = r.U8();
  v.LogMessageInterval = r.I8();
  v.Duration = r.U32();
  r.Read(v.Suffix);
}
void Read(ByteReader& r, CancelUnicastTransmissionTLV& v) noexcept {
  v.TlvType = r.U16();
  v.TlvLength = r.U16();
  v.MessageType = r.U8();
  v.Suffix = r.U8();
}
void Read(ByteReader& r, AcknowledgeCancelUnicastTransmissionTLV& v) noexcept {
  v.TlvType = r.U16();
  v.TlvLength = r.U16();
  v.MessageType = r.U8();
  v.Suffix = r.U8();
}
void Read(ByteReader& r, C37238OrganizationExtensionTLV& v) noexcept {
  v.TlvType = r.U16();
  v.TlvLength = r.U16();
  r.Read(v.OrganizationId);
  r.Read(v.OrganizationSubType);
  v.GrandmasterID = r.U16();
  v.GrandmasterTimeInaccuracy = r.U32();
  v.TotalTimeInaccuracy = r.U32();
  v.Reserved = r.U16();
}

// EncodedSize and Write both take the name length from here, so a name that is too long is cut at
// the same place in both.
size_t DisplayNameSize(const std::string& name) noexcept {
  return std::min(name.size(), kMaxDisplayNameSize);
}

}  // namespace

// ---- Version ---------------------------------------------------------------------------------

uint8_t PtpVersionForStandard(std::string_view standard) noexcept {
  // The match is exact; any other text, the empty string included, selects the 2008 version.
  return standard == PTP_STANDARD_2019 ? PTP_VERSION_2019 : PTP_VERSION_2008;
}
uint8_t PtpVersion() noexcept { return g_ptp_version.load(std::memory_order_relaxed); }
void SetPtpVersion(uint8_t version) noexcept {
  // Affects headers made by NewHeader from now on; a header already built keeps the version it was
  // given.
  g_ptp_version.store(version, std::memory_order_relaxed);
}

// ---- Fields ----------------------------------------------------------------------------------

ptp::Time TimestampField::Time() const noexcept {
  // At most (2^32 - 1) s plus (2^32 - 1) ns: far inside int64 nanoseconds.
  const int64_t ns = int64_t{MAJORTIME_LSB} * kNanosPerSecond + int64_t{MINORTIME};
  // The cast rounds toward zero if the clock's tick is coarser than a nanosecond.
  return ptp::Time(std::chrono::duration_cast<ptp::Time::duration>(std::chrono::nanoseconds(ns)));
}

TimestampField TimestampField::FromTime(ptp::Time t) noexcept {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so a negative time needs the correction below. For -1.5 s, sec
  // is -1 and rem is -500000000 at first; the branch makes them -2 and 500000000, which again add
  // up to -1.5 s.
  int64_t sec = ns / kNanosPerSecond;
  int64_t rem = ns % kNanosPerSecond;
  if (rem < 0) {  // times before 1970: keep the nanoseconds in 0..10^9-1
    rem += kNanosPerSecond;
    --sec;
  }
  TimestampField f;
  f.MAJORTIME_LSB = static_cast<uint32_t>(static_cast<uint64_t>(sec));
  f.MINORTIME = static_cast<uint32_t>(rem);
  return f;
}

std::string ClockIDField::String() const {
  return fmt::format("{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", Id[0], Id[1], Id[2], Id[3],
                     Id[4], Id[5], Id[6], Id[7]);
}

std::string ClockIDField::LowerHex() const {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", Id[0], Id[1], Id[2], Id[3],
                     Id[4], Id[5], Id[6], Id[7]);
}

uint64_t ClockIDField::Uint64() const noexcept {
  uint64_t v = 0;
  // The first byte ends up most significant, so comparing two results as numbers orders the
  // identities as comparing their bytes would.
  for (uint8_t b : Id) v = (v << 8) | b;
  return v;
}

std::string PortIDField::String() const {
  // Doubled braces print as literal ones, so port 1 of a clock shows as {0011223344556677}:1.
  return fmt::format("{{{}}}:{}", ClockIdentity.String(), PortNumber);
}

std::array<uint8_t, 10> PortIDField::Bytes() const noexcept {
  std::array<uint8_t, 10> b{};
  for (size_t i = 0; i < 8; ++i) b[i] = ClockIdentity.Id[i];
  // The low byte of the port number goes first, unlike the wire form: port 1 ends in 01 00 here,
  // while Write sends 00 01. The result is therefore no substitute for an encoded port identity.
  b[8] = static_cast<uint8_t>(PortNumber);
  b[9] = static_cast<uint8_t>(PortNumber >> 8);
  return b;
}

// ---- Header ----------------------------------------------------------------------------------

Status HeaderField::ValidateHeader() const {
  if (VersionValid()) return OkStatus();
  // Only the low four bits are reported, because IEEE 1588-2019 keeps a minor version in the upper
  // four: 0x12 is reported as 2.
  return MakeError("invalid PTP version in message: {}", Ver & 0x0F);
}

double HeaderField::PacketsPerSeconds() const noexcept {
  // The field is the base-2 logarithm of the interval in seconds, so the rate is 2 to its
  // negative: -3 gives 8 messages a second, 1 gives 0.5.
  return std::ldexp(1.0, -int{LogMessageInterval});
}

HeaderField NewHeader(uint8_t type) noexcept {
  HeaderField h;
  // Only the low four bits carry the type. Fields not set here keep their defaults, so the caller
  // adds its identity and sequence number, and FinishMessage the length.
  h.MessageType = type & 0x0F;
  h.Ver = PtpVersion();
  h.Control = ControlForType(type);
  h.LogMessageInterval = LOG_INTERVAL_NONE;
  return h;
}

GrantUnicastTransmissionTLV NewGrantUnicastTransmissionTLV(uint8_t type, int8_t log_interval,
                                                           uint32_t duration) noexcept {
  GrantUnicastTransmissionTLV g;
  g.MessageType = UnicastTLVMessageType(type);
  g.LogMessageInterval = log_interval;
  g.Duration = duration;
  // A grant with zero duration is how PTP refuses a request, so renewal is invited only when
  // something was granted.
  g.Suffix[1] = duration != 0 ? GRANT_RENEWAL_INVITED : 0;
  return g;
}

// ---- Alternate time offset indicator ---------------------------------------------------------

size_t AlternateTimeOffsetIndicatorTLV::EncodedSize() const noexcept {
  const size_t n = DisplayNameSize(DisplayName);
  // The term n & 1 adds one pad byte to an odd name, since PTP wants TLVs of even length. Write
  // lays down 16 fixed bytes after the head (1 + 4 + 4 + 6 + 1), so the name "EST" is padded to 4
  // and gives 4 + 16 + 4 = 24 bytes.
  return kTLVHeadSize + ATOIFixedFieldsSize + n + (n & 1);
}

std::vector<uint8_t> AlternateTimeOffsetIndicatorTLV::Serialize() const {
  // The buffer is exactly as long as Write needs. Change EncodedSize and Write together: if the
  // size came out short, the writer would fail and the rest of the buffer would stay zero.
  std::vector<uint8_t> out(EncodedSize());
  ByteWriter w(out);
  Write(w, *this);
  return out;
}

void Write(ByteWriter& w, const AlternateTimeOffsetIndicatorTLV& v) noexcept {
  const size_t n = DisplayNameSize(v.DisplayName);
  const size_t padded = n + (n & 1);
  w.U16(v.TlvType);
  // The length is worked out from the name, pad included; the record's own TlvLength is not used.
  w.U16(static_cast<uint16_t>(ATOIFixedFieldsSize + padded));
  w.U8(v.KeyField);
  w.I32(v.CurrentOffset);
  w.I32(v.JumpSeconds);
  w.U48(v.TimeOfNextJump);
  // This count leaves out the pad byte, which is how a decoder tells the name from the padding.
  w.U8(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) w.U8(static_cast<uint8_t>(v.DisplayName[i]));
  w.Zeros(padded - n);
}

std::optional<AlternateTimeOffsetIndicatorTLV> DecodeAlternateTimeOffsetIndicatorTLV(
    std::span<const uint8_t> tlv) {
  // Pass the bytes of a single TLV, as TLVReader yields them: the name is bounded by the end of
  // the span, not by TlvLength. The type is not checked either.
  ByteReader r(tlv);
  AlternateTimeOffsetIndicatorTLV v;
  v.TlvType = r.U16();
  v.TlvLength = r.U16();
  v.KeyField = r.U8();
  v.CurrentOffset = r.I32();
  v.JumpSeconds = r.I32();
  v.TimeOfNextJump = r.U48();
  const uint8_t n = r.U8();
  // A count larger than what remains makes the reader fail, so the one check below covers both a
  // short record and an overlong name. A pad byte after the name is left unread.
  auto name = r.Take(n);
  if (!r.ok()) return std::nullopt;
  v.DisplayName.assign(name.begin(), name.end());
  return v;
}

// ---- Writers ---------------------------------------------------------------------------------

void Write(ByteWriter& w, const TimestampField& v) noexcept {
  w.U16(v.MAJORTIME_MSB);
  w.U32(v.MAJORTIME_LSB);
  w.U32(v.MINORTIME);
}
void Write(ByteWriter& w, const ClockIDField& v) noexcept { w.Write(v.Id); }
void Write(ByteWriter& w, const PortIDField& v) noexcept {
  Write(w, v.ClockIdentity);
  w.U16(v.PortNumber);
}
void Write(ByteWriter& w, const ClockQualityField& v) noexcept {
  w.U8(v.ClockClass);
  w.U8(v.ClockAccuracy);
  w.U16(v.OffsetScaledLogVariance);
}
void Write(ByteWriter& w, const HeaderField& v) noexcept {
  w.U8(v.MessageType);
  w.U8(v.Ver);
  // Usually provisional, since the final length is known only after the last record; FinishMessage
  // overwrites it.
  w.U16(v.MessageLength);
  w.U8(v.DomainNumber);
  w.U8(v.Reserved1);
  w.Write(v.FlagField);
  w.I64(v.Correction);
  w.U32(v.Reserved2);
  Write(w, v.SourcePortIdentity);
  w.U16(v.SequenceId);
  w.U8(v.Control);
  w.I8(v.LogMessageInterval);
}
void Write(ByteWriter& w, const SyncMessage& v) noexcept {
  Write(w, v.Hdr);
  Write(w, v.Timestamp);
}
void Write(ByteWriter& w, const DelayRequestMessage& v) noexcept {
  Write(w, v.Hdr);
  Write(w, v.Timestamp);
}
void Write(ByteWriter& w, const PDelayRequestMessage& v) noexcept {
  Write(w, v.Hdr);
  Write(w, v.Timestamp);
  w.Write(v.Reserved);
}
void Write(ByteWriter& w, const PDelayResponseMessage& v) noexcept {
  Write(w, v.Hdr);
  Write(w, v.Timestamp);
  Write(w, v.RequestingPortIdentity);
}
void Write(ByteWriter& w, const FollowUpMessage& v) noexcept {
  Write(w, v.Hdr);
  Write(w, v.Timestamp);
}
void Write(ByteWriter& w, const DelayResponseMessage& v) noexcept {
  Write(w, v.Hdr);
  Write(w, v.Timestamp);
  Write(w, v.RequestingPortIdentity);
}
void Write(ByteWriter& w, const PDelayResponseFollowUpMessage& v) noexcept {
  Write(w, v.Hdr);
  Write(w, v.Timestamp);
  Write(w, v.RequestingPortIdentity);
}
void Write(ByteWriter& w, const AnnounceMessage& v) noexcept {
  Write(w, v.Hdr);
  Write(w, v.OriginTimestamp);
  w.I16(v.CurrentUtcOffset);
  w.U8(v.Reserved);
  w.U8(v.GrandmasterPriority1);
  Write(w, v.GrandmasterClockQuality);
  w.U8(v.GrandmasterPriority2);
  Write(w, v.GrandmasterIdentity);
  w.U16(v.StepsRemoved);
  w.U8(v.TimeSource);
}
void Write(ByteWriter& w, const SignallingMessage& v) noexcept {
  // TLVs are appended to the same writer after this and before FinishMessage, so that the message
  // length counts them.
  Write(w, v.Hdr);
  Write(w, v.TargetPortIdentity);
}
void Write(ByteWriter& w, const RequestUnicastTransmissionTLV& v) noexcept {
  w.U16(v.TlvType);
  w.U16(v.TlvLength);
  w.U8(v.MessageType);
  w.I8(v.LogMessageInterval);
  w.U32(v.Duration);
}
void Write(ByteWriter& w, const GrantUnicastTransmissionTLV& v) noexcept {
  w.U16(v.TlvType);
  w.U16(v.TlvLength);
  w.U8(v.MessageType);
  w.I8(v.LogMessageInterval);
  w.U32(v.Duration);
  // The suffix ends with the byte in which NewGrantUnicastTransmissionTLV sets the renewal flag.
  w.Write(v.Suffix);
}
void Write(ByteWriter& w, const CancelUnicastTransmissionTLV& v) noexcept {
  w.U16(v.TlvType);
  w.U16(v.TlvLength);
  w.U8(v.MessageType);
  w.U8(v.Suffix);
}
void Write(ByteWriter& w, const AcknowledgeCancelUnicastTransmissionTLV& v) noexcept {
  w.U16(v.TlvType);
  w.U16(v.TlvLength);
  w.U8(v.MessageType);
  w.U8(v.Suffix);
}
void Write(ByteWriter& w, const C37238OrganizationExtensionTLV& v) noexcept {
  w.U16(v.TlvType);
  w.U16(v.TlvLength);
  w.Write(v.OrganizationId);
  w.Write(v.OrganizationSubType);
  w.U16(v.GrandmasterID);
  w.U32(v.GrandmasterTimeInaccuracy);
  w.U32(v.TotalTimeInaccuracy);
  w.U16(v.Reserved);
}

size_t FinishMessage(ByteWriter& w) noexcept {
  // The offset is taken as the whole message length, so the writer must have started at the
  // header's first byte and hold nothing else.
  const size_t n = w.Offset();
  // Zero means there is nothing to send: an earlier write did not fit, not even a header was
  // written, or the length exceeds its 16-bit field.
  if (!w.ok() || n < HeaderField::kEncodedSize || n > 0xFFFF) return 0;
  // A Sync of 34 header and 10 timestamp bytes gets 44, stored as 00 2C.
  w.PatchU16(2, static_cast<uint16_t>(n));
  return w.ok() ? n : 0;
}

// ---- Decoders --------------------------------------------------------------------------------

template <typename T>
std::optional<T> Decode(std::span<const uint8_t> data) noexcept {
  // The whole record must be there before anything is read.
  if (data.size() < T::kEncodedSize) return std::nullopt;
  // Bytes beyond the record are ignored, so a message can be decoded from a datagram that still
  // has TLVs behind it. Types and lengths are not compared with T; the caller picks T beforehand.
  ByteReader r(data);
  T v;
  // The Read overloads sit in an unnamed namespace that argument-dependent lookup does not search,
  // so the overload for a new record has to be declared above this template.
  Read(r, v);
  // With the size already checked, this fails only if kEncodedSize is smaller than what Read
  // consumes.
  if (!r.ok()) return std::nullopt;
  return v;
}

// The template body is visible only in this source file, so each record decoded elsewhere needs a
// line here; without it the caller fails to link.
template std::optional<TimestampField> Decode(std::span<const uint8_t>) noexcept;
template std::optional<ClockIDField> Decode(std::span<const uint8_t>) noexcept;
template std::optional<PortIDField> Decode(std::span<const uint8_t>) noexcept;
template std::optional<ClockQualityField> Decode(std::span<const uint8_t>) noexcept;
template std::optional<HeaderField> Decode(std::span<const uint8_t>) noexcept;
template std::optional<SyncMessage> Decode(std::span<const uint8_t>) noexcept;
template std::optional<DelayRequestMessage> Decode(std::span<const uint8_t>) noexcept;
template std::optional<PDelayRequestMessage> Decode(std::span<const uint8_t>) noexcept;
template std::optional<PDelayResponseMessage> Decode(std::span<const uint8_t>) noexcept;
template std::optional<FollowUpMessage> Decode(std::span<const uint8_t>) noexcept;
template std::optional<DelayResponseMessage> Decode(std::span<const uint8_t>) noexcept;
template std::optional<PDelayResponseFollowUpMessage> Decode(std::span<const uint8_t>) noexcept;
template std::optional<AnnounceMessage> Decode(std::span<const uint8_t>) noexcept;
template std::optional<SignallingMessage> Decode(std::span<const uint8_t>) noexcept;
template std::optional<RequestUnicastTransmissionTLV> Decode(std::span<const uint8_t>) noexcept;
template std::optional<GrantUnicastTransmissionTLV> Decode(std::span<const uint8_t>) noexcept;
template std::optional<CancelUnicastTransmissionTLV> Decode(std::span<const uint8_t>) noexcept;
template std::optional<AcknowledgeCancelUnicastTransmissionTLV> Decode(
    std::span<const uint8_t>) noexcept;
template std::optional<C37238OrganizationExtensionTLV> Decode(std::span<const uint8_t>) noexcept;

// ---- TLV walk --------------------------------------------------------------------------------

TLVReader::TLVReader(std::span<const uint8_t> message, size_t offset) noexcept : message_(message) {
  size_t end = message.size();
  if (message.size() >= 4) {
    // The walk ends at the message length or the end of the datagram, whichever comes first. With
    // 60 bytes received and a length of 44, the last 16 are never taken for TLVs; a length of 80
    // would still stop at 60.
    end = std::min<size_t>(end, (size_t{message[2]} << 8) | message[3]);
  }
  end_ = end;
  pos_ = offset;
}

bool TLVReader::Next(TLV& out) noexcept {
  // An offset at or past the end stops here, before the unsigned subtraction below could wrap.
  // False is returned both at a regular end and on a fault; malformed_ tells them apart and, once
  // set, ends the walk for good.
  if (malformed_ || pos_ >= end_) return false;
  if (end_ - pos_ < kTLVHeadSize) {
    malformed_ = true;
    return false;
  }
  const uint16_t type = static_cast<uint16_t>((message_[pos_] << 8) | message_[pos_ + 1]);
  const uint16_t length = static_cast<uint16_t>((message_[pos_ + 2] << 8) | message_[pos_ + 3]);
  // Computed as size_t so that a length near 65535 cannot wrap when the head is added.
  const size_t total = kTLVHeadSize + size_t{length};
  // With 12 bytes left, a length of 8 just fits, while 9 marks the message malformed.
  if (total > end_ - pos_) {
    malformed_ = true;
    return false;
  }
  out.TlvType = type;
  out.TlvLength = length;
  // The view includes the head, as the TLV decoders expect, and is valid only as long as the
  // message buffer.
  out.Bytes = message_.subspan(pos_, total);
  // The head is counted even when the length is zero, so every successful call moves forward and
  // the walk must end.
  pos_ += total;
  return true;
}

// ---- Small operations ------------------------------------------------------------------------

std::string GetMessageTypeForTLV(uint8_t type) {
  // Values without a name of their own are shown as decimal numbers, so unexpected input still
  // gives readable text.
  switch (type) {
    case SYNC:
      return "Sync";
    case DELAY_RESP:
      return "Delay Response";
    case ANNOUNCE:
      return "Announce";
    default:
      return fmt::format("Other type: {}", type);
  }
}

const net::Endpoint& LocalSourceAddr() {
  // Built once, on the first call, with initialization that is thread-safe; the returned reference
  // stays valid afterwards. If resolving fails, a default endpoint is kept instead.
  static const net::Endpoint addr = [] {
    auto e = net::Resolve("127.0.0.1", 0, net::Family::kIPv4);  // a literal: no lookup
    return e.ok() ? *e : net::Endpoint{};
  }();
  return addr;
}

net::Endpoint GetSrcNetIP(const Message& m) {
  // Substituting the datagram's destination for 127.0.0.1 needs the IP header, which the
  // sockets do not record; the sender stands as received.
  return m.data.source;
}

}  // namespace quorvane::ptp
