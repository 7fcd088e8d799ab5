// The assistance messages of the OSNMA trust bridge: the Galileo OSNMA Merkle tree root and public
// key (MGA-GAL) and the trusted UTC time (MGA-INI-TIME_UTC). Inputs are checked before a frame is
// built; the frames carry a correct checksum.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "clocksync/clients/gnss/ubx/frame.h"
#include "common/result.h"

namespace quorvane::gnss::ubx {

inline constexpr uint8_t osnmaTypeMerkle = 8;
inline constexpr uint8_t osnmaTypePubKey = 7;
inline constexpr uint8_t osnmaVersion = 0;
inline constexpr uint8_t MerkleApplicabilityCurrent = 0;
inline constexpr uint8_t MerkleApplicabilityFuture = 1;
inline constexpr uint8_t PubKeyTypeECDSA_P256 = 1;
inline constexpr uint8_t PubKeyTypeECDSA_P521 = 3;

inline constexpr std::size_t kMGAGalMerkleLength = 36;
inline constexpr std::size_t kMGAGalPubKeyLength = 72;
inline constexpr std::size_t kMGAIniTimeUTCLength = 24;

// MGA-GAL Merkle root: a 32-byte root, applicability 0 (current) or 1 (future).
Result<Bytes> BuildMGAGalOSNMAMerkleRoot(ByteView root, uint8_t applicability);
// MGA-GAL public key: a compressed point of 33 or 67 bytes starting 0x02/0x03, PKID 0-15, key
// type 1 (P-256) or 3 (P-521).
Result<Bytes> BuildMGAGalOSNMAPublicKey(ByteView point, int64_t pkid, uint8_t key_type);
// MGA-INI-TIME_UTC for `t` (UTC, year 2000-2099), the leap-second count (-128: not known) and
// the accuracy in whole seconds.
Result<Bytes> BuildMGAINITimeUTC(std::chrono::system_clock::time_point t, int8_t leap_seconds,
                                 uint16_t accuracy_seconds);

// The two debug lines logged for every frame built: "UBX frame: class=0x%02X id=0x%02X len=%d
// ck_a=0x%02X ck_b=0x%02X" and "UBX hex dump (%d bytes): %s". `frame` is a whole frame.
std::string FrameDebugLine(ByteView frame);
std::string FrameHexDumpLine(ByteView frame);

}  // namespace quorvane::gnss::ubx
