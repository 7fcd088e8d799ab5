/*
 * Moves NTP headers between wire bytes and NTPMessage, and converts NTP timestamps to and from
 * nanoseconds in integer arithmetic. Decoding and encoding share one set of fixed offsets and
 * leave the time fields in their raw fixed-point form, so callers convert just the ones they need.
 * Nothing here keeps state between calls.
 */
#include "clocksync/clients/ntp/packet.h"

#include "common/log_interval.h"

namespace quorvane::ntp {
namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000;

// Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t Get64(const uint8_t* p) { return (uint64_t{Get32(p)} << 32) | Get32(p + 4); }
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v >> 32));
  Put32(p + 4, static_cast<uint32_t>(v));
}

}  // namespace

Result<NTPMessage> DecodeMessage(std::span<const uint8_t> data) {
  // This one check covers all the unchecked reads below, the last of which ends at byte 47.
  if (data.size() < kPacketSize) {
    return MakeError("short ntp packet: {} bytes", data.size());
  }
  const uint8_t* p = data.data();
  NTPMessage m;
  m.LeapVersionMode = p[0];
  m.Stratum = p[1];
  m.PollInterval = static_cast<int8_t>(p[2]);
  m.Precision = static_cast<int8_t>(p[3]);
  m.RootDelay = Get32(p + 4);
  m.RootDispersion = Get32(p + 8);
  m.ReferenceID = Get32(p + 12);
  m.ReferenceTime = Get64(p + 16);
  m.OriginTime = Get64(p + 24);
  m.ReceiveTime = Get64(p + 32);
  m.TransmitTime = Get64(p + 40);
  return m;
}

std::array<uint8_t, kPacketSize> EncodeMessage(const NTPMessage& m) {
  std::array<uint8_t, kPacketSize> b{};
  b[0] = m.LeapVersionMode;
  b[1] = m.Stratum;
  b[2] = static_cast<uint8_t>(m.PollInterval);
  b[3] = static_cast<uint8_t>(m.Precision);
  Put32(&b[4], m.RootDelay);
  Put32(&b[8], m.RootDispersion);
  Put32(&b[12], m.ReferenceID);
  Put64(&b[16], m.ReferenceTime);
  Put64(&b[24], m.OriginTime);
  Put64(&b[32], m.ReceiveTime);
  Put64(&b[40], m.TransmitTime);
  return b;
}

uint64_t TimeToNtpTime(Time t) {
  const int64_t ns = adjusttime::UnixNanos(t);
  // Floor division keeps the fraction non-negative for times before 1970.
  int64_t sec = ns / static_cast<int64_t>(kNanosPerSecond);
  int64_t rem = ns % static_cast<int64_t>(kNanosPerSecond);
  // For a quarter second before 1970, sec is 0 and rem is -250,000,000; this turns them into -1
  // and 750,000,000, and the fraction becomes 0xC0000000.
  if (rem < 0) {
    rem += kNanosPerSecond;
    --sec;
  }
  // The shifted remainder stays below 2^62, so adding half the divisor for rounding cannot
  // overflow. Half a second gives 0x80000000.
  uint64_t frac = ((static_cast<uint64_t>(rem) << 32) + kNanosPerSecond / 2) / kNanosPerSecond;
  uint64_t ntp_sec = static_cast<uint64_t>(sec + kNtpToUnixSeconds);
  // rem < 1e9 keeps frac below 2^32 after rounding, but carry anyway rather than corrupt.
  ntp_sec += frac >> 32;
  return (ntp_sec << 32) | (frac & 0xFFFFFFFFu);
}

std::chrono::nanoseconds NtpTimeToDuration(uint64_t v) {
  const uint64_t sec = v >> 32;
  const uint64_t frac = v & 0xFFFFFFFFu;
  const uint64_t frac_ns = (frac * kNanosPerSecond + (uint64_t{1} << 31)) >> 32;
  return std::chrono::nanoseconds(static_cast<int64_t>(sec * kNanosPerSecond + frac_ns));
}

Time NtpTimeToTime(uint64_t v, Time reference) {
  const int64_t ref_ns = adjusttime::UnixNanos(reference);
  int64_t ref_sec = ref_ns / static_cast<int64_t>(kNanosPerSecond);
  if (ref_ns % static_cast<int64_t>(kNanosPerSecond) < 0) --ref_sec;
  const int64_t ref_ntp = ref_sec + kNtpToUnixSeconds;
  constexpr int64_t kEra = int64_t{1} << 32;
  // Starts in the era of the reference, then moves by one era if that lands more than half an era
  // away. With the reference one second before the wrap (2^32 - 1) and a wire value of 1, sec
  // starts as 1, is too far behind, and becomes 2^32 + 1, two seconds after the reference.
  int64_t sec = (ref_ntp & ~(kEra - 1)) + static_cast<int64_t>(v >> 32);
  if (sec - ref_ntp > kEra / 2) sec -= kEra;
  if (ref_ntp - sec > kEra / 2) sec += kEra;
  const uint64_t frac = v & 0xFFFFFFFFu;
  const int64_t frac_ns =
      static_cast<int64_t>((frac * kNanosPerSecond + (uint64_t{1} << 31)) >> 32);
  return adjusttime::FromUnixNanos((sec - kNtpToUnixSeconds) * 1'000'000'000 + frac_ns);
}

// 0x00018000 is 1 whole second and 0x8000/65536 of another, so 1.5 s. The smallest step, 1, comes
// out as 15259 ns.
std::chrono::nanoseconds NtpTimeShortToDuration(uint32_t v) {
  const uint64_t sec = v >> 16;
  const uint64_t frac = v & 0xFFFFu;
  const uint64_t frac_ns = (frac * kNanosPerSecond + (uint64_t{1} << 15)) >> 16;
  return std::chrono::nanoseconds(static_cast<int64_t>(sec * kNanosPerSecond + frac_ns));
}

std::chrono::nanoseconds Log2SecondsToDuration(int8_t exp) {
  // Precision and poll are not message intervals: -20 is a microsecond and 10 is 1024 s, so no
  // clamp to -7..7 here.
  return quorvane::Log2SecondsToDuration(exp);
}

}  // namespace quorvane::ntp
