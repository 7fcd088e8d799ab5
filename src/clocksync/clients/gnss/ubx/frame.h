// UBX frames: sync bytes, class, id, little-endian length, payload and the 8-bit Fletcher
// checksum over class to last payload byte. Building writes into memory only; reading never
// touches a byte before the length that covers it has been checked, and allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorvane::gnss::ubx {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr std::array<uint8_t, 2> UBX_HEADER = {0xB5, 0x62};
inline constexpr std::size_t UBX_SYNC_BYTES_LENGTH = 2;
inline constexpr std::size_t UBX_MESSAGE_HEADER_LENGTH = 4;  // class, id, length
inline constexpr std::size_t UBX_CHECKSUM_LENGTH = 2;
// Sync, class, id, length and checksum: the size of a frame with an empty payload (a poll).
inline constexpr std::size_t kFrameOverhead =
    UBX_SYNC_BYTES_LENGTH + UBX_MESSAGE_HEADER_LENGTH + UBX_CHECKSUM_LENGTH;
inline constexpr std::size_t kMaxPayload = 0xFFFF;

// Message classes.
inline constexpr uint8_t UBX_NAV = 0x01;
inline constexpr uint8_t UBX_RXM = 0x02;
inline constexpr uint8_t UBX_INF = 0x04;
inline constexpr uint8_t UBX_ACK = 0x05;
inline constexpr uint8_t UBX_CFG = 0x06;
inline constexpr uint8_t UBX_MON = 0x0A;
inline constexpr uint8_t UBX_AID = 0x0B;
inline constexpr uint8_t UBX_TIM = 0x0D;
inline constexpr uint8_t UBX_MGA = 0x13;
inline constexpr uint8_t UBX_SEC = 0x27;
inline constexpr uint8_t UBX_NAV2 = 0x29;

// Message IDs within their class.
inline constexpr uint8_t UBX_NAV_POSECEF = 0x01;
inline constexpr uint8_t UBX_NAV_PVT = 0x07;
inline constexpr uint8_t UBX_NAV_TIMEUTC = 0x21;
inline constexpr uint8_t UBX_NAV_TIMELS = 0x26;
inline constexpr uint8_t UBX_NAV_SAT = 0x35;
inline constexpr uint8_t UBX_NAV_SIG = 0x43;
inline constexpr uint8_t UBX_NAV_TIMETRUSTED = 0x64;
inline constexpr uint8_t UBX_RXM_SFRBX = 0x13;
inline constexpr uint8_t UBX_RXM_RAWX = 0x15;
inline constexpr uint8_t UBX_INF_ERROR = 0;
inline constexpr uint8_t UBX_INF_WARNING = 1;
inline constexpr uint8_t UBX_INF_NOTICE = 2;
inline constexpr uint8_t UBX_INF_TEST = 3;
inline constexpr uint8_t UBX_INF_DEBUG = 4;
inline constexpr uint8_t UBX_ACK_NAK = 0x00;
inline constexpr uint8_t UBX_ACK_ACK = 0x01;
inline constexpr uint8_t UBX_CFG_RST = 0x04;
inline constexpr uint8_t UBX_CFG_NAV5 = 0x24;
inline constexpr uint8_t UBX_CFG_TP5 = 0x31;
inline constexpr uint8_t UBX_CFG_GNSS = 0x3E;
inline constexpr uint8_t UBX_CFG_ESRC = 0x60;
inline constexpr uint8_t UBX_CFG_SMGR = 0x62;
inline constexpr uint8_t UBX_CFG_VALSET = 0x8A;
inline constexpr uint8_t UBX_CFG_VALGET = 0x8B;
inline constexpr uint8_t UBX_CFG_VALDEL = 0x8C;
inline constexpr uint8_t UBX_MON_VER = 0x04;
inline constexpr uint8_t UBX_MON_GNSS = 0x28;
inline constexpr uint8_t UBX_MON_SPAN = 0x31;
inline constexpr uint8_t UBX_MON_RF = 0x38;
inline constexpr uint8_t UBX_AID_HUI = 0x02;
inline constexpr uint8_t UBX_TIM_TP = 0x01;
inline constexpr uint8_t UBX_TIM_SVIN = 0x04;
inline constexpr uint8_t UBX_TIM_SMEAS = 0x13;
inline constexpr uint8_t UBX_MGA_GAL = 0x02;
inline constexpr uint8_t UBX_MGA_INI_TIME = 0x40;
inline constexpr uint8_t UBX_MGA_ACK = 0x60;
inline constexpr uint8_t UBX_SEC_UNIQID = 0x03;
inline constexpr uint8_t UBX_SEC_SIG = 0x09;
inline constexpr uint8_t UBX_SEC_OSNMA = 0x0A;
inline constexpr uint8_t UBX_SEC_SIGLOG = 0x10;
inline constexpr uint8_t UBX_NAV2_POSECEF = 0x01;

// The payload length a (class, id) pair must have, or -1 when no fixed length is declared
// (UBX_MESSAGE_LENGTHS: ACK-ACK and ACK-NAK, 2 bytes each).
int ExpectedPayloadLength(uint8_t cls, uint8_t id);

// Receiver models.
inline constexpr int MODULE_NOT_PROBED = 0;
inline constexpr int MODULE_UNKNOWN = 1;
inline constexpr int MODULE_LEA_M8S = 2;
inline constexpr int MODULE_LEA_M8F = 3;
inline constexpr int MODULE_NEO_M9N = 4;
inline constexpr int MODULE_MAX_M10S = 5;
inline constexpr int MODULE_LEA_F9T = 6;
inline constexpr int MODULE_MAX_F10S = 7;
inline constexpr int MODULE_NEO_F10T = 8;

struct Checksum {
  uint8_t ck_a = 0;
  uint8_t ck_b = 0;
  bool operator==(const Checksum&) const = default;
};

// The 8-bit Fletcher checksum of `bytes` (class byte to last payload byte).
Checksum Fletcher(ByteView bytes);

struct UBXMessageHeader {
  std::array<uint8_t, 2> Header = UBX_HEADER;
  uint8_t Class = 0;
  uint8_t ID = 0;
  uint16_t Length = 0;

  // The first six bytes of the frame.
  std::array<uint8_t, 6> ToBytes() const;
};

// A message that can be sent: its header and its whole frame. Frames are built in memory, so
// serialising cannot fail.
class UBXMessage {
 public:
  virtual ~UBXMessage() = default;
  virtual UBXMessageHeader GetHeader() const = 0;
  virtual Bytes ToBytes() const = 0;
};

// Appends the frame of (cls, id, payload) to `out`. False (and nothing appended) when the
// payload does not fit the 16-bit length.
bool AppendFrame(Bytes& out, uint8_t cls, uint8_t id, ByteView payload);
// The frame alone; "ubx payload too long: %d bytes" past 65535 bytes.
Result<Bytes> BuildFrame(uint8_t cls, uint8_t id, ByteView payload);
// The 8-byte frame with an empty payload that asks the receiver for one message.
Bytes PollFrame(uint8_t cls, uint8_t id);

// One received frame, pointing into the caller's bytes.
struct FrameView {
  UBXMessageHeader header;
  ByteView payload;
  Checksum received;
  bool checksum_valid = false;
  std::size_t size = 0;  // bytes of the input the frame takes (8 + payload)
};

// Reads the frame at the start of `data` (bytes after it are left alone). Refused: fewer than
// 8 bytes, other sync bytes, a length that runs past the data. A wrong checksum is not refused:
// the frame is returned with checksum_valid false and the caller decides (received frames are
// dropped; frames handed over for sending go out as they were built).
Result<FrameView> ParseFrame(ByteView data);

// A received frame kept whole: header, payload and the checksum bytes it arrived with.
struct UBXGenericMessage : UBXMessage {
  UBXMessageHeader header;
  Bytes Payload;
  uint8_t RecvCkA = 0;
  uint8_t RecvCkB = 0;
  bool RecvCkPresent = false;

  static UBXGenericMessage FromFrame(const FrameView& frame);
  bool ChecksumValid() const;
  UBXMessageHeader GetHeader() const override { return header; }
  Bytes ToBytes() const override;  // a fresh frame with a correct checksum
};

// A frame built elsewhere, sent exactly as given.
class RawUBXMessage : public UBXMessage {
 public:
  UBXMessageHeader GetHeader() const override { return header_; }
  Bytes ToBytes() const override { return raw_; }

 private:
  friend Result<RawUBXMessage> NewRawUBXMessage(ByteView frame);
  UBXMessageHeader header_;
  Bytes raw_;
};

// Wraps a finished frame: "UBX message too short: %d bytes (minimum 8)", "invalid UBX sync bytes:
// 0x%02X 0x%02X". Neither the checksum nor the length field is checked against the frame.
Result<RawUBXMessage> NewRawUBXMessage(ByteView frame);

// Lower-case hexadecimal without separators, for debug lines.
std::string HexLower(ByteView bytes);

}  // namespace quorvane::gnss::ubx
