// libFuzzer target for the NTP server's answer: any datagram gets an answer only when it is a
// version 4 client request of at least 48 bytes, and the answer echoes its transmit time.
// Built by scripts/fuzz.sh (clang only; not part of the default build).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "clocksync/clients/ntp/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::ntp;
  std::span<const uint8_t> in(data, size);
  const Time arrival = quorvane::adjusttime::FromUnixNanos(1'700'000'000'000'000'000);
  NTPServerQuality q;
  if (size > 0) q = WithTimeSource(q, data[0], std::nullopt);
  auto r = AnswerRequest(in, arrival, q, [arrival] { return arrival; });
  if (size < kPacketSize) {
    if (r.ok()) __builtin_trap();
    return 0;
  }
  if (!r.ok()) __builtin_trap();
  const bool client_v4 = (data[0] & 0x7) == MODE_CLIENT && ((data[0] >> 3) & 0x7) == NTP_VERSION;
  if (r->has_value() != client_v4) __builtin_trap();
  if (client_v4) {
    const auto& reply = **r;
    if (reply[0] != 0x24 || reply[2] != 3) __builtin_trap();
    if (std::memcmp(reply.data() + 24, data + 40, 8) != 0) __builtin_trap();
  }
  return 0;
}
