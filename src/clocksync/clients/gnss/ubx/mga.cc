/*
 * Builds assistance frames for the receiver and formats log text for finished frames. Each builder
 * rejects bad arguments with an error, fills a payload array of fixed size and hands it to
 * BuildFrame, which adds the header and checksum. The two line formatters read only the bytes they
 * are given and send or log nothing themselves.
 */
#include "clocksync/clients/gnss/ubx/mga.h"

#include <fmt/format.h>

#include "common/gofmt.h"

namespace quorvane::gnss::ubx {

Result<Bytes> BuildMGAGalOSNMAMerkleRoot(ByteView root, uint8_t applicability) {
  if (root.size() != 32) return MakeError("merkle root must be 32 bytes, got {}", root.size());
  if (applicability > MerkleApplicabilityFuture) {
    return MakeError("applicability must be 0 (current) or 1 (future), got {}", applicability);
  }
  // Four header bytes and the 32 bytes of the root fill the 36-byte payload exactly.
  uint8_t payload[kMGAGalMerkleLength] = {osnmaTypeMerkle, osnmaVersion, applicability, 0};
  std::copy(root.begin(), root.end(), payload + 4);
  return BuildFrame(UBX_MGA, UBX_MGA_GAL, payload);
}

Result<Bytes> BuildMGAGalOSNMAPublicKey(ByteView point, int64_t pkid, uint8_t key_type) {
  if (point.size() != 33 && point.size() != 67) {
    return MakeError("compressed public key point must be 33 or 67 bytes, got {}", point.size());
  }
  if (point[0] != 0x02 && point[0] != 0x03) {
    return MakeError("compressed point must start with 0x02 or 0x03, got 0x{:02x}", point[0]);
  }
  // Tested at full 64-bit width, before the narrowing below could turn a value such as 256 into 0.
  if (pkid < 0 || pkid > 15) return MakeError("PKID must be 0-15 (4 bits), got {}", pkid);
  if (key_type != PubKeyTypeECDSA_P256 && key_type != PubKeyTypeECDSA_P521) {
    return MakeError("pubKeyType must be 1 (P-256) or 3 (P-521), got {}", key_type);
  }
  // The third byte packs two values: the PKID in the low four bits and the key type in the high
  // four. PKID 2 with type 1 gives 0x12. The array has one size for both point lengths, so 35 zero
  // bytes follow a 33-byte point and one follows a 67-byte point.
  uint8_t payload[kMGAGalPubKeyLength] = {
      osnmaTypePubKey, osnmaVersion,
      static_cast<uint8_t>(static_cast<uint8_t>(pkid) | key_type << 4), 0};
  std::copy(point.begin(), point.end(), payload + 4);  // the rest stays zero
  return BuildFrame(UBX_MGA, UBX_MGA_GAL, payload);
}

Result<Bytes> BuildMGAINITimeUTC(std::chrono::system_clock::time_point t, int8_t leap_seconds,
                                 uint16_t accuracy_seconds) {
  using namespace std::chrono;
  // Splits t into a calendar day and the time since its midnight, both in UTC.
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const int year = static_cast<int>(ymd.year());
  if (year < 2000 || year > 2099) return MakeError("time out of range: {}", GoTimeStringUTC(t));
  const hh_mm_ss<nanoseconds> tod(duration_cast<nanoseconds>(t - day));
  const auto nanos = static_cast<uint32_t>(tod.subseconds().count());
  // Multi-byte values go out low byte first: the year 2025 (0x07E9) becomes E9 07, and 500000000
  // ns (0x1DCD6500) becomes 00 65 CD 1D. The signed leap-second count keeps its bit pattern, so
  // -128 is sent as 0x80.
  const uint8_t payload[kMGAIniTimeUTCLength] = {
      0x10,
      0,  // version
      0,  // the time holds when the message arrives
      static_cast<uint8_t>(leap_seconds),
      static_cast<uint8_t>(year & 0xFF),
      static_cast<uint8_t>(year >> 8),
      static_cast<uint8_t>(static_cast<unsigned>(ymd.month())),
      static_cast<uint8_t>(static_cast<unsigned>(ymd.day())),
      static_cast<uint8_t>(tod.hours().count()),
      static_cast<uint8_t>(tod.minutes().count()),
      static_cast<uint8_t>(tod.seconds().count()),
      1,  // reserved, and a one
      static_cast<uint8_t>(nanos),
      static_cast<uint8_t>(nanos >> 8),
      static_cast<uint8_t>(nanos >> 16),
      static_cast<uint8_t>(nanos >> 24),
      static_cast<uint8_t>(accuracy_seconds & 0xFF),
      static_cast<uint8_t>(accuracy_seconds >> 8),
      0,
      0,
      0,
      0,
      0,
      0,  // accuracy in nanoseconds
  };
  return BuildFrame(UBX_MGA, UBX_MGA_INI_TIME, payload);
}

std::string FrameDebugLine(ByteView frame) {
  if (frame.size() < kFrameOverhead) return "UBX frame: truncated";
  // Derived from the size of the buffer, not from the frame's own length field, so the line is
  // right only when frame holds exactly one frame.
  const std::size_t len = frame.size() - kFrameOverhead;
  return fmt::format("UBX frame: class=0x{:02X} id=0x{:02X} len={} ck_a=0x{:02X} ck_b=0x{:02X}",
                     frame[2], frame[3], len, frame[frame.size() - 2], frame.back());
}

std::string FrameHexDumpLine(ByteView frame) {
  return fmt::format("UBX hex dump ({} bytes): {}", frame.size(), HexLower(frame));
}

}  // namespace quorvane::gnss::ubx
