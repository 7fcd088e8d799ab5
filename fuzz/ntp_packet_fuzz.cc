// libFuzzer target for the NTP reply path: decoding and every check of a reply, for any bytes.
// Built by scripts/fuzz.sh (clang only; not part of the default build).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "clocksync/clients/ntp/client.h"
#include "clocksync/clients/ntp/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::ntp;
  std::span<const uint8_t> in(data, size);
  auto m = DecodeMessage(in);
  if (m.ok()) {
    // Re-encoding what was decoded must give the header back byte for byte.
    auto b = EncodeMessage(*m);
    if (std::memcmp(b.data(), data, kPacketSize) != 0) __builtin_trap();
  }
  // Use the reply's own origin as the request's so the later checks and the arithmetic run too.
  uint64_t origin = m.ok() ? m->OriginTime : 0;
  const auto t1 = quorvane::adjusttime::FromUnixNanos(1'700'000'000'000'000'000);
  auto r = ParseResponse(in, origin, t1, t1 + std::chrono::milliseconds(1));
  if (r.ok() && r->RTT.count() < 0) __builtin_trap();
  (void)NtpTimeToTime(m.ok() ? m->TransmitTime : 0, t1);
  return 0;
}
