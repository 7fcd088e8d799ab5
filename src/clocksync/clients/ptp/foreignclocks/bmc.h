// The data set that best-master selection compares, built from an Announce, and its comparison
// (the IEEE 1588 data-set comparison with its topology part).
#pragma once

#include <array>
#include <cstdint>

#include "clocksync/clients/ptp/common/message.h"

namespace quorvane::ptp {

// Comparison results: which side is better, and whether only the topology decided it.
inline constexpr int A_BETTER = 1;
inline constexpr int A_BETTER_TOPO = 2;
inline constexpr int B_BETTER = -1;
inline constexpr int B_BETTER_TOPO = -2;

// Comparison flavours; only the IEEE 1588 one exists.
inline constexpr int DS_CMP_IEEE1588 = 0;
inline constexpr int DS_CMP_G8275 = 1;

// A foreign clock expires after this many announce intervals without an Announce.
inline constexpr int ANNOUNCE_INTERVALS_TIMEOUT = 3;

struct BMCSet {
  ClockIDField ClockId{};  // the announcing port's clock, not the grandmaster
  uint8_t Priority1 = 0;
  uint8_t Priority2 = 0;
  ClockQualityField Quality{};
  uint8_t LocalPriority = 0;
  uint16_t StepsRemoved = 0;
  PortIDField Sender{};
  PortIDField Receiver{};

  // The set of an Announce: the header's source clock, the grandmaster priorities and quality,
  // the steps removed; local priority, sender and receiver stay 0.
  static BMCSet FromAnnounce(const AnnounceMessage& announce) noexcept;

  bool operator==(const BMCSet&) const = default;
};

// Port identities in comparison order: the 8 identity bytes, then the port number low byte first
// (PortIDField::Bytes). Negative, 0 or positive like memcmp.
int ComparePortIdentity(const PortIDField& a, const PortIDField& b) noexcept;

// The data-set comparison; a null side is absent. A_BETTER / B_BETTER (or their _TOPO forms from
// the topology part when both sets come from the same clock), 0 when equal or undecidable.
int BMCSetCmp(const BMCSet* a, const BMCSet* b) noexcept;
// The topology part, for two sets of the same clock. "+ 1" wraps in 16 bits, as on the wire.
int BMCSetCmp2(const BMCSet& a, const BMCSet& b) noexcept;

// 3 x 2^log_interval seconds, the interval clamped to -7..7 first (23.4375 ms to 384 s), so no
// value from the network gives a negative, wrapped or endless expiry.
std::chrono::nanoseconds ForeignClockTimeout(int8_t log_interval) noexcept;
// 2^log_interval seconds, the interval clamped the same way.
std::chrono::nanoseconds AnnounceInterval(int8_t log_interval) noexcept;

}  // namespace quorvane::ptp
