// The power-profile TLVs an Announce may carry after its 64 bytes: the C37.238 organisation
// extension and the alternate time offset indicator.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quorvane::ptp {

struct PowerProfileData {
  bool C37238Present = false;
  uint16_t C37238GrandmasterID = 0;
  uint32_t C37238GMTimeInaccuracy = 0;     // ns
  uint32_t C37238TotalTimeInaccuracy = 0;  // ns
  bool ATOIPresent = false;
  uint8_t ATOIKeyField = 0;
  int32_t ATOICurrentOffset = 0;
  int32_t ATOIJumpSeconds = 0;
  std::array<uint8_t, 6> ATOITimeOfNextJump{};
  std::string ATOIDisplayName{};

  bool operator==(const PowerProfileData&) const = default;
};

// Walks the TLVs of an Announce datagram (`datagram` is all bytes received). None when the
// header's MessageLength is 64 or less, or the datagram is shorter than MessageLength (or than
// the header). A TLV that runs past the datagram ends the walk with what was found; a C37.238 TLV
// with another organisation id, or one too short, is skipped; a later TLV of a kind replaces an
// earlier one. Never reads outside `datagram`.
PowerProfileData ReadPowerProfileTLVs(std::span<const uint8_t> datagram);

}  // namespace quorvane::ptp
