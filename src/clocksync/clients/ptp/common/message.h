// The PTP wire format: the common header, the message records, the timestamp and identity fields,
// the TLVs the engine sends and accepts, and the tables that turn a message interval into packet
// counts and durations.
//
// Every record is written field by field in declaration order, big-endian, with no gaps. Decoders
// take their bounds from the bytes actually received, never from `MessageLength`: a datagram
// shorter than the record fails to decode and nothing past its end is read. `MessageLength` only
// ends a TLV walk, and then as min(MessageLength, bytes received). Decoders never allocate, so the
// receive path can decode a Sync without touching the heap.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clocksync/clients/ptp/common/bytes.h"
#include "clocksync/clients/ptp/common/message_data.h"
#include "common/net/address.h"
#include "common/result.h"

namespace quorvane::ptp {

// ---- Version byte ----------------------------------------------------------------------------

// Low nibble: PTP version 2. High nibble: the minor version, 1 when announcing 1588-2019.
inline constexpr uint8_t PTP_VERSION_2008 = 0x02;
inline constexpr uint8_t PTP_VERSION_2019 = 0x12;
inline constexpr uint8_t PTP_MINOR_VERSION_2019 = 1;
inline constexpr std::string_view PTP_STANDARD_2019 = "1588-2019";

// The version byte for a `ptp_standard` setting: 0x12 for exactly "1588-2019", 0x02 for anything
// else (a trailing blank included).
uint8_t PtpVersionForStandard(std::string_view standard) noexcept;
// The process-wide version byte every message we send carries (0x02 until set). The PTP controller
// sets it once, when it is created, before any port sends.
uint8_t PtpVersion() noexcept;
void SetPtpVersion(uint8_t version) noexcept;
inline void SetPtpStandard(std::string_view standard) noexcept {
  SetPtpVersion(PtpVersionForStandard(standard));
}

// ---- Message types and control values --------------------------------------------------------

inline constexpr uint8_t SYNC = 0x0;
inline constexpr uint8_t DELAY_REQ = 0x1;
inline constexpr uint8_t PDELAY_REQ = 0x2;
inline constexpr uint8_t PDELAY_RESP = 0x3;
inline constexpr uint8_t FOLLOW_UP = 0x8;
inline constexpr uint8_t DELAY_RESP = 0x9;
inline constexpr uint8_t PDELAY_RESP_FOLLOW_UP = 0xA;
inline constexpr uint8_t ANNOUNCE = 0xB;
inline constexpr uint8_t SIGNALING = 0xC;
inline constexpr uint8_t MANAGEMENT = 0xD;

inline constexpr uint8_t CTL_SYNC = 0;
inline constexpr uint8_t CTL_DELAY_REQ = 1;
inline constexpr uint8_t CTL_FOLLOW_UP = 2;
inline constexpr uint8_t CTL_DELAY_RESP = 3;
inline constexpr uint8_t CTL_MANAGEMENT = 4;
inline constexpr uint8_t CTL_OTHER = 5;

// The control value that goes with a message type.
constexpr uint8_t ControlForType(uint8_t type) noexcept {
  switch (type & 0x0F) {
    case SYNC:
      return CTL_SYNC;
    case DELAY_REQ:
      return CTL_DELAY_REQ;
    case FOLLOW_UP:
      return CTL_FOLLOW_UP;
    case DELAY_RESP:
      return CTL_DELAY_RESP;
    case MANAGEMENT:
      return CTL_MANAGEMENT;
    default:
      return CTL_OTHER;
  }
}

// Type names for operator output, by type number (the misspelling is the operators' own text).
inline constexpr std::array<std::string_view, 16> PTP_MESSAGE_TYPES = {"Sync",
                                                                       "Delat_Req",
                                                                       "Pdelay_Req",
                                                                       "Pdelay_Resp",
                                                                       "Reserved (4)",
                                                                       "Reserved (5)",
                                                                       "Reserved (6)",
                                                                       "Reserved (7)",
                                                                       "Follow_Up",
                                                                       "Delay_Resp",
                                                                       "Pdelay_Resp_Follow_Up",
                                                                       "Announce",
                                                                       "Signaling",
                                                                       "Management",
                                                                       "Reserved (E)",
                                                                       "Reserved (F)"};

// The interval field of messages for which no interval applies.
inline constexpr int8_t LOG_INTERVAL_NONE = 0x7F;

// ---- Flag bits -------------------------------------------------------------------------------

// FlagField[0]
inline constexpr uint8_t ALT_MASTER = 0x01;
inline constexpr uint8_t TWO_STEP = 0x02;
inline constexpr uint8_t UNICAST = 0x04;
inline constexpr uint8_t PTP_PROFILE_SPECIFIC_1 = 0x20;
inline constexpr uint8_t PTP_PROFILE_SPECIFIC_2 = 0x40;
// FlagField[1]
inline constexpr uint8_t LEAP_61 = 0x01;
inline constexpr uint8_t LEAP_59 = 0x02;
inline constexpr uint8_t UTC_OFF_VALID = 0x04;
inline constexpr uint8_t PTP_TIMESCALE = 0x08;
inline constexpr uint8_t TIME_TRACEABLE = 0x10;
inline constexpr uint8_t FREQ_TRACEABLE = 0x20;

// ---- Fields ----------------------------------------------------------------------------------

// 10 bytes: 48-bit seconds (MSB 16 + LSB 32) and nanoseconds.
struct TimestampField {
  static constexpr size_t kEncodedSize = 10;

  uint16_t MAJORTIME_MSB = 0;  // written 0, ignored on read
  uint32_t MAJORTIME_LSB = 0;
  uint32_t MINORTIME = 0;  // may exceed 10^9 on the wire: the excess carries into the seconds

  // MAJORTIME_LSB seconds after the Unix epoch plus MINORTIME nanoseconds.
  ptp::Time Time() const noexcept;
  // The lower 32 bits of the Unix seconds and the nanoseconds of `t`.
  static TimestampField FromTime(ptp::Time t) noexcept;

  bool operator==(const TimestampField&) const = default;
};

struct ClockIDField {
  static constexpr size_t kEncodedSize = 8;

  std::array<uint8_t, 8> Id{};

  // 16 upper-case hexadecimal digits.
  std::string String() const;
  // 16 lower-case hexadecimal digits, leading zeros kept (the form URIs use).
  std::string LowerHex() const;
  uint64_t Uint64() const noexcept;

  bool operator==(const ClockIDField&) const = default;
};

struct PortIDField {
  static constexpr size_t kEncodedSize = 10;

  ClockIDField ClockIdentity{};
  uint16_t PortNumber = 0;

  // "{001B21FFFE010203}:999"
  std::string String() const;
  // The identity bytes, then the port number low byte first. Used only to order identities.
  std::array<uint8_t, 10> Bytes() const noexcept;

  bool operator==(const PortIDField&) const = default;
};

inline constexpr ClockIDField BROADCAST_CLOCK_ID{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
inline constexpr uint16_t BROADCAST_PORT_ID = 0xFFFF;
inline constexpr PortIDField BROADCAST_PORT_IDENTITY{BROADCAST_CLOCK_ID, BROADCAST_PORT_ID};

struct ClockQualityField {
  static constexpr size_t kEncodedSize = 4;

  uint8_t ClockClass = 0;
  uint8_t ClockAccuracy = 0;
  uint16_t OffsetScaledLogVariance = 0;

  bool operator==(const ClockQualityField&) const = default;
};

// ---- Common header ---------------------------------------------------------------------------

struct HeaderField {
  static constexpr size_t kEncodedSize = 34;

  uint8_t MessageType = 0;  // low nibble: type; high nibble: transport specific, written 0
  uint8_t Ver = PTP_VERSION_2008;
  uint16_t MessageLength = 0;
  uint8_t DomainNumber = 0;
  uint8_t Reserved1 = 0;
  std::array<uint8_t, 2> FlagField{};
  int64_t Correction = 0;  // nanoseconds * 2^16
  uint32_t Reserved2 = 0;
  PortIDField SourcePortIdentity{};
  uint16_t SequenceId = 0;
  uint8_t Control = 0;
  int8_t LogMessageInterval = 0;

  // Success when the low nibble of `Ver` is 2, whatever the minor version; otherwise
  // "invalid PTP version in message: %d" with the low nibble.
  Status ValidateHeader() const;
  // The same check without building the error text (the receive path drops such messages
  // without a word).
  bool VersionValid() const noexcept { return (Ver & 0x0F) == 2; }
  uint8_t GetType() const noexcept { return MessageType & 0x0F; }
  // 1 / 2^LogMessageInterval.
  double PacketsPerSeconds() const noexcept;
  // The correction in whole nanoseconds, truncated toward zero.
  int64_t CorrectionNs() const noexcept { return Correction / 65536; }

  bool operator==(const HeaderField&) const = default;
};

// A header for a message of `type` as this system sends it: the process-wide version byte, the
// control value of the type, no interval (0x7F), flags and length zero (the encoder sets the
// length).
HeaderField NewHeader(uint8_t type) noexcept;

// ---- Messages --------------------------------------------------------------------------------

struct SyncMessage {
  static constexpr size_t kEncodedSize = 44;
  HeaderField Hdr{};
  TimestampField Timestamp{};  // origin time
  bool operator==(const SyncMessage&) const = default;
};

struct DelayRequestMessage {
  static constexpr size_t kEncodedSize = 44;
  HeaderField Hdr{};
  TimestampField Timestamp{};  // origin time
  bool operator==(const DelayRequestMessage&) const = default;
};

struct PDelayRequestMessage {
  static constexpr size_t kEncodedSize = 54;
  HeaderField Hdr{};
  TimestampField Timestamp{};  // origin time
  std::array<uint8_t, 10> Reserved{};
  bool operator==(const PDelayRequestMessage&) const = default;
};

struct PDelayResponseMessage {
  static constexpr size_t kEncodedSize = 54;
  HeaderField Hdr{};
  TimestampField Timestamp{};  // receive time of the Pdelay_Req
  PortIDField RequestingPortIdentity{};
  bool operator==(const PDelayResponseMessage&) const = default;
};

struct FollowUpMessage {
  static constexpr size_t kEncodedSize = 44;
  HeaderField Hdr{};
  TimestampField Timestamp{};  // precise origin time
  bool operator==(const FollowUpMessage&) const = default;
};

struct DelayResponseMessage {
  static constexpr size_t kEncodedSize = 54;
  HeaderField Hdr{};
  TimestampField Timestamp{};  // receive time of the Delay_Req
  PortIDField RequestingPortIdentity{};
  bool operator==(const DelayResponseMessage&) const = default;
};

struct PDelayResponseFollowUpMessage {
  static constexpr size_t kEncodedSize = 54;
  HeaderField Hdr{};
  TimestampField Timestamp{};  // transmit time of the Pdelay_Resp
  PortIDField RequestingPortIdentity{};
  bool operator==(const PDelayResponseFollowUpMessage&) const = default;
};

struct AnnounceMessage {
  static constexpr size_t kEncodedSize = 64;
  HeaderField Hdr{};
  TimestampField OriginTimestamp{};
  int16_t CurrentUtcOffset = 0;
  uint8_t Reserved = 0;
  uint8_t GrandmasterPriority1 = 0;
  ClockQualityField GrandmasterClockQuality{};
  uint8_t GrandmasterPriority2 = 0;
  ClockIDField GrandmasterIdentity{};
  uint16_t StepsRemoved = 0;
  uint8_t TimeSource = 0;
  bool operator==(const AnnounceMessage&) const = default;
};

// Followed by TLVs.
struct SignallingMessage {
  static constexpr size_t kEncodedSize = 44;
  HeaderField Hdr{};
  PortIDField TargetPortIdentity{};
  bool operator==(const SignallingMessage&) const = default;
};

// ---- TLVs ------------------------------------------------------------------------------------

inline constexpr uint16_t TLV_MANAGEMENT = 1;
inline constexpr uint16_t TLV_MANAGEMENT_ERROR_STATUS = 2;
inline constexpr uint16_t ORGANIZATION_EXTENSION = 3;
inline constexpr uint16_t TLV_REQUEST_UNICAST_TRANSMISSION = 4;
inline constexpr uint16_t TLV_GRANT_UNICAST_TRANSMISSION = 5;
inline constexpr uint16_t TLV_CANCEL_UNICAST_TRANSMISSION = 6;
inline constexpr uint16_t TLV_ACKNOWLEDGE_CANCEL_UNICAST_TRANSMISSION = 7;
inline constexpr uint16_t TLV_ALTERNATE_TIME_OFFSET_INDICATOR = 9;

// Type and length of every TLV; TlvLength counts the bytes after these four.
inline constexpr size_t kTLVHeadSize = 4;

// In the unicast TLVs `MessageType` carries the negotiated type in its high nibble.
constexpr uint8_t UnicastTLVMessageType(uint8_t type) noexcept {
  return static_cast<uint8_t>((type & 0x0F) << 4);
}
constexpr uint8_t TypeOfUnicastTLV(uint8_t message_type_field) noexcept {
  return message_type_field >> 4;
}

struct RequestUnicastTransmissionTLV {
  static constexpr size_t kEncodedSize = 10;
  uint16_t TlvType = TLV_REQUEST_UNICAST_TRANSMISSION;
  uint16_t TlvLength = 6;
  uint8_t MessageType = 0;
  int8_t LogMessageInterval = 0;
  uint32_t Duration = 0;  // seconds
  bool operator==(const RequestUnicastTransmissionTLV&) const = default;
};

// Suffix[1] bit 0x01: the server invites renewal; set whenever Duration is not 0.
inline constexpr uint8_t GRANT_RENEWAL_INVITED = 0x01;

struct GrantUnicastTransmissionTLV {
  static constexpr size_t kEncodedSize = 12;
  uint16_t TlvType = TLV_GRANT_UNICAST_TRANSMISSION;
  uint16_t TlvLength = 8;
  uint8_t MessageType = 0;
  int8_t LogMessageInterval = 0;
  uint32_t Duration = 0;            // seconds; 0 is a refusal
  std::array<uint8_t, 2> Suffix{};  // reserved, flags

  bool RenewalInvited() const noexcept { return (Suffix[1] & GRANT_RENEWAL_INVITED) != 0; }
  bool operator==(const GrantUnicastTransmissionTLV&) const = default;
};

// A grant (or, with duration 0, a refusal) of `type` as a server sends it: renewal invited
// exactly when something is granted.
GrantUnicastTransmissionTLV NewGrantUnicastTransmissionTLV(uint8_t type, int8_t log_interval,
                                                           uint32_t duration) noexcept;

struct CancelUnicastTransmissionTLV {
  static constexpr size_t kEncodedSize = 6;
  uint16_t TlvType = TLV_CANCEL_UNICAST_TRANSMISSION;
  uint16_t TlvLength = 2;
  uint8_t MessageType = 0;
  uint8_t Suffix = 0;
  bool operator==(const CancelUnicastTransmissionTLV&) const = default;
};

struct AcknowledgeCancelUnicastTransmissionTLV {
  static constexpr size_t kEncodedSize = 6;
  uint16_t TlvType = TLV_ACKNOWLEDGE_CANCEL_UNICAST_TRANSMISSION;
  uint16_t TlvLength = 2;
  uint8_t MessageType = 0;
  uint8_t Suffix = 0;
  bool operator==(const AcknowledgeCancelUnicastTransmissionTLV&) const = default;
};

inline constexpr std::array<uint8_t, 3> C37_238_ORGANIZATION_ID = {0x1C, 0x12, 0x9D};
inline constexpr std::array<uint8_t, 3> C37_238_2011_ORGANIZATION_SUBTYPE = {0x00, 0x00, 0x01};
inline constexpr std::array<uint8_t, 3> C37_238_2017_ORGANIZATION_SUBTYPE = {0x00, 0x00, 0x02};

// The power profile's organisation extension, appended to an Announce.
struct C37238OrganizationExtensionTLV {
  static constexpr size_t kEncodedSize = 22;
  uint16_t TlvType = ORGANIZATION_EXTENSION;
  uint16_t TlvLength = 18;
  std::array<uint8_t, 3> OrganizationId = C37_238_ORGANIZATION_ID;
  std::array<uint8_t, 3> OrganizationSubType = C37_238_2017_ORGANIZATION_SUBTYPE;
  uint16_t GrandmasterID = 0;
  uint32_t GrandmasterTimeInaccuracy = 0;  // ns
  uint32_t TotalTimeInaccuracy = 0;        // ns
  uint16_t Reserved = 0;
  bool operator==(const C37238OrganizationExtensionTLV&) const = default;
};

// The fixed part of the alternate time offset indicator after its type and length: key, offsets,
// time of next jump and the name's length byte.
inline constexpr size_t ATOIFixedFieldsSize = 16;
inline constexpr size_t kMaxDisplayNameSize = 255;

// Carries a name, so it is built byte by byte (`Serialize`) rather than as a fixed record.
struct AlternateTimeOffsetIndicatorTLV {
  uint16_t TlvType = TLV_ALTERNATE_TIME_OFFSET_INDICATOR;
  uint16_t TlvLength = 0;  // set by Serialize: 16 + the name's length rounded up to even
  uint8_t KeyField = 0;
  int32_t CurrentOffset = 0;  // seconds
  int32_t JumpSeconds = 0;
  uint64_t TimeOfNextJump = 0;  // 48-bit seconds; the upper 16 bits are not sent
  std::string DisplayName{};    // cut to 255 bytes on the wire

  // The encoded size: 4 + 16 + the name's length (at most 255) rounded up to even.
  size_t EncodedSize() const noexcept;
  // The TLV's bytes, with TlvLength computed from the name and the pad byte 0.
  std::vector<uint8_t> Serialize() const;
  bool operator==(const AlternateTimeOffsetIndicatorTLV&) const = default;
};

// ---- Announce overrides ----------------------------------------------------------------------

inline constexpr uint32_t ANNOUNCE_CHANGE_FLAGFIELD = 0x01;
inline constexpr uint32_t ANNOUNCE_CHANGE_CURRENT_UTC_OFFSET = 0x02;
inline constexpr uint32_t ANNOUNCE_CHANGE_CLOCK_CLASS = 0x04;
inline constexpr uint32_t ANNOUNCE_CHANGE_CLOCK_ACCURACY = 0x08;
inline constexpr uint32_t ANNOUNCE_CHANGE_CLOCK_OSLV = 0x10;
inline constexpr uint32_t ANNOUNCE_CHANGE_STEPS_REMOVED = 0x20;
inline constexpr uint32_t ANNOUNCE_CHANGE_TIME_SOURCE = 0x40;
inline constexpr uint32_t ANNOUNCE_CHANGE_TRACEABLE = 0x80;

// A request to override fields of a server port's Announce; `ChangeMask` says which.
struct AnnounceMesageUpdate {
  uint32_t ChangeMask = 0;
  uint16_t FlagField = 0;
  int16_t CurrentUTCOffset = 0;
  ClockQualityField ClockQuality{};
  uint16_t StepsRemoved = 0;
  uint8_t TimeSource = 0;
  bool CLIOverride = false;
  bool Traceable = false;
  bool TimeTraceable = false;
  bool FrequencyTraceable = false;
  bool operator==(const AnnounceMesageUpdate&) const = default;
};

// ---- Intervals -------------------------------------------------------------------------------

// Tables indexed by log interval + 7, for log intervals -7 to 7.
inline constexpr int kMinLogMessageInterval = -7;
inline constexpr int kMaxLogMessageInterval = 7;
inline constexpr size_t kIntervalTableSize = 15;

// The table index of a log interval; intervals from the network are clamped to -7..7 first.
constexpr size_t IntervalIndex(int log_interval) noexcept {
  if (log_interval < kMinLogMessageInterval) log_interval = kMinLogMessageInterval;
  if (log_interval > kMaxLogMessageInterval) log_interval = kMaxLogMessageInterval;
  return static_cast<size_t>(log_interval - kMinLogMessageInterval);
}

// Ticks of 1/128 s in one interval: 2^i.
inline constexpr std::array<uint16_t, kIntervalTableSize> INTERVAL_N_PACKETS = {
    1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384};
// Messages per second: 2^(7-i).
inline constexpr std::array<double, kIntervalTableSize> INTERVAL_PPS = {
    128.0, 64.0, 32.0,  16.0,   8.0,     4.0,      2.0,      1.0,
    0.5,   0.25, 0.125, 0.0625, 0.03125, 0.015625, 0.0078125};
// One interval: 2^(i-7) s.
inline constexpr std::array<std::chrono::nanoseconds, kIntervalTableSize> INTERVAL_DURATION = {
    std::chrono::nanoseconds(7'812'500),      std::chrono::nanoseconds(15'625'000),
    std::chrono::nanoseconds(31'250'000),     std::chrono::nanoseconds(62'500'000),
    std::chrono::nanoseconds(125'000'000),    std::chrono::nanoseconds(250'000'000),
    std::chrono::nanoseconds(500'000'000),    std::chrono::nanoseconds(1'000'000'000),
    std::chrono::nanoseconds(2'000'000'000),  std::chrono::nanoseconds(4'000'000'000),
    std::chrono::nanoseconds(8'000'000'000),  std::chrono::nanoseconds(16'000'000'000),
    std::chrono::nanoseconds(32'000'000'000), std::chrono::nanoseconds(64'000'000'000),
    std::chrono::nanoseconds(128'000'000'000)};

// ---- Transport modes -------------------------------------------------------------------------

inline constexpr uint8_t MODE_MULTICAST = 1;
inline constexpr uint8_t MODE_UNICAST = 2;
inline constexpr uint8_t MODE_HYBRID = 3;  // multicast Sync and Announce, unicast delay exchange
inline constexpr uint8_t MODE_PEER_DELAY_MULTICAST = 4;
inline constexpr uint8_t MODE_INVALID = 255;

// ---- Encoding --------------------------------------------------------------------------------

// Writers of every record, fields in declaration order. A record that does not fit marks the
// writer failed.
void Write(ByteWriter& w, const TimestampField& v) noexcept;
void Write(ByteWriter& w, const ClockIDField& v) noexcept;
void Write(ByteWriter& w, const PortIDField& v) noexcept;
void Write(ByteWriter& w, const ClockQualityField& v) noexcept;
void Write(ByteWriter& w, const HeaderField& v) noexcept;
void Write(ByteWriter& w, const SyncMessage& v) noexcept;
void Write(ByteWriter& w, const DelayRequestMessage& v) noexcept;
void Write(ByteWriter& w, const PDelayRequestMessage& v) noexcept;
void Write(ByteWriter& w, const PDelayResponseMessage& v) noexcept;
void Write(ByteWriter& w, const FollowUpMessage& v) noexcept;
void Write(ByteWriter& w, const DelayResponseMessage& v) noexcept;
void Write(ByteWriter& w, const PDelayResponseFollowUpMessage& v) noexcept;
void Write(ByteWriter& w, const AnnounceMessage& v) noexcept;
void Write(ByteWriter& w, const SignallingMessage& v) noexcept;
void Write(ByteWriter& w, const RequestUnicastTransmissionTLV& v) noexcept;
void Write(ByteWriter& w, const GrantUnicastTransmissionTLV& v) noexcept;
void Write(ByteWriter& w, const CancelUnicastTransmissionTLV& v) noexcept;
void Write(ByteWriter& w, const AcknowledgeCancelUnicastTransmissionTLV& v) noexcept;
void Write(ByteWriter& w, const C37238OrganizationExtensionTLV& v) noexcept;
// As `Serialize`: TlvLength is computed from the name, whatever the record holds.
void Write(ByteWriter& w, const AlternateTimeOffsetIndicatorTLV& v) noexcept;

// Ends a message written from offset 0 of the writer's buffer: sets MessageLength (bytes 2-3) to
// the bytes written. Returns that length, or 0 when the writer failed or the message is longer
// than the field can say.
size_t FinishMessage(ByteWriter& w) noexcept;

// Encodes a message record followed by its TLVs into `out` and sets MessageLength to the total.
// Returns the number of bytes written, 0 when `out` is too small.
template <typename M, typename... TLVs>
size_t Encode(std::span<uint8_t> out, const M& message, const TLVs&... tlvs) noexcept {
  ByteWriter w(out);
  Write(w, message);
  (Write(w, tlvs), ...);
  return FinishMessage(w);
}

// ---- Decoding --------------------------------------------------------------------------------

// Decodes a record from the start of `data`: the header, a message record (header included), or a
// TLV starting at its type field. Fails (nullopt) when `data` is shorter than the record; bytes
// after the record are ignored. Defined for every record above except the alternate time offset
// indicator, which has its own decoder.
template <typename T>
std::optional<T> Decode(std::span<const uint8_t> data) noexcept;

inline std::optional<HeaderField> DecodeHeader(std::span<const uint8_t> data) noexcept {
  return Decode<HeaderField>(data);
}

// Decodes an alternate time offset indicator given exactly its bytes (4 + TlvLength, as
// TLVReader hands them out). Fails when the name's length byte points past the end. The name is
// copied into the record; names of up to 15 bytes stay inside the string and do not allocate.
std::optional<AlternateTimeOffsetIndicatorTLV> DecodeAlternateTimeOffsetIndicatorTLV(
    std::span<const uint8_t> tlv);

// One TLV of a message: its type, its length field and its bytes from the type field on
// (4 + TlvLength bytes).
struct TLV {
  uint16_t TlvType = 0;
  uint16_t TlvLength = 0;
  std::span<const uint8_t> Bytes{};
};

// Walks the TLVs that follow a message record. The walk ends at min(MessageLength, bytes
// received); a TLV that runs past that end stops the walk and counts as malformed. Offsets are
// size_t, so a length field of 0xFFFF cannot wrap the walk back onto itself.
class TLVReader {
 public:
  // `message` is the whole datagram; the TLVs start at `offset` (the size of the record).
  TLVReader(std::span<const uint8_t> message, size_t offset) noexcept;

  // The next TLV, or false at the end of the TLVs or at a malformed one.
  bool Next(TLV& out) noexcept;
  // A TLV ran past the end (or fewer than 4 bytes were left for its type and length).
  bool Malformed() const noexcept { return malformed_; }

 private:
  std::span<const uint8_t> message_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool malformed_ = false;
};

// ---- Small operations ------------------------------------------------------------------------

// The name the client's negotiation log lines give a message type: "Sync", "Delay Response",
// "Announce", else "Other type: <n>".
std::string GetMessageTypeForTLV(uint8_t type);

// ---- Datagram with its header ----------------------------------------------------------------

// A received datagram joined with its decoded header: what the controller hands to the ports and
// the foreign-clock tables.
struct Message {
  MessageData data;
  HeaderField header;
};

// 127.0.0.1 (port 0): the sender address that stands for "this host".
const net::Endpoint& LocalSourceAddr();

// The sender's address. Where the sender reads 127.0.0.1 the destination address of the IP
// header would be used, but the receive path records no IP headers, so the sender's address is
// returned as received (the port is the sender's UDP port).
net::Endpoint GetSrcNetIP(const Message& m);

}  // namespace quorvane::ptp
