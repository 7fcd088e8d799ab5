// The 48-byte NTPv4 header (RFC 5905), big-endian on the wire, and the conversions between
// nanosecond times and the 64-bit (32.32) and 32-bit (16.16) NTP forms.
//
// NTP seconds wrap every 2^32 s (first on 2036-02-07 06:28:16 UTC). A timestamp carries no era,
// so it is read in the era that puts it closest to a reference time the caller knows (the local
// request time): any reply within 68 years of it converts correctly across the wrap.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "clocksync/servo/adjusttime/clock_backend.h"
#include "common/result.h"

namespace quorvane::ntp {

using Time = adjusttime::Time;

inline constexpr uint16_t NTP_PORT = 123;
inline constexpr uint8_t NTP_VERSION = 4;
inline constexpr uint8_t MODE_CLIENT = 3;
inline constexpr uint8_t MODE_SERVER = 4;
inline constexpr uint8_t LEAP_NO_WARNING = 0;
inline constexpr uint8_t LEAP_61 = 1;
inline constexpr uint8_t LEAP_59 = 2;
inline constexpr uint8_t LEAP_UNKNOWN = 3;

inline constexpr std::size_t kPacketSize = 48;
// Seconds from 1900-01-01 (the NTP epoch) to 1970-01-01.
inline constexpr int64_t kNtpToUnixSeconds = 2'208'988'800;

struct NTPMessage {
  uint8_t LeapVersionMode = 0;
  uint8_t Stratum = 0;
  int8_t PollInterval = 0;
  int8_t Precision = 0;
  uint32_t RootDelay = 0;
  uint32_t RootDispersion = 0;
  uint32_t ReferenceID = 0;
  uint64_t ReferenceTime = 0;
  uint64_t OriginTime = 0;
  uint64_t ReceiveTime = 0;
  uint64_t TransmitTime = 0;

  uint8_t Leap() const { return LeapVersionMode >> 6; }
  uint8_t Version() const { return (LeapVersionMode >> 3) & 0x7; }
  uint8_t Mode() const { return LeapVersionMode & 0x7; }

  bool operator==(const NTPMessage&) const = default;
};

// Decodes the header from the first 48 bytes; anything after it (extension fields, MAC) is
// ignored. Shorter input is an error; nothing is read beyond `data`.
Result<NTPMessage> DecodeMessage(std::span<const uint8_t> data);

// Encodes the 48-byte header.
std::array<uint8_t, kPacketSize> EncodeMessage(const NTPMessage& m);

// Time -> 32.32 NTP form. Seconds are taken modulo 2^32 (the era is dropped); the fraction is
// rounded to nearest.
uint64_t TimeToNtpTime(Time t);
// 32.32 form -> nanoseconds (seconds part included), fraction rounded to nearest, halves up.
std::chrono::nanoseconds NtpTimeToDuration(uint64_t v);
// 32.32 form -> time, in the era closest to `reference`.
Time NtpTimeToTime(uint64_t v, Time reference);
// 16.16 form -> nanoseconds, rounded to nearest, halves up.
std::chrono::nanoseconds NtpTimeShortToDuration(uint32_t v);
// 2^exp seconds for a signed log2 field: 0 once the shift reaches 64 bits, saturated where the
// nanosecond count would leave int64.
std::chrono::nanoseconds Log2SecondsToDuration(int8_t exp);

}  // namespace quorvane::ntp
