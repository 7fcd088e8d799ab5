// libFuzzer target for the fixed-size PTP message and TLV decoders. The first input byte picks
// the record, the rest is the datagram. Built by scripts/fuzz.sh (clang only); the unit build
// replays the seeds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "clocksync/clients/ptp/common/message.h"

namespace {

using namespace quorvane::ptp;

// Decodes `in` as T; what decodes must encode back to the same leading bytes.
template <typename T>
void Check(std::span<const uint8_t> in) {
  auto v = Decode<T>(in);
  if (v.has_value() != (in.size() >= T::kEncodedSize)) __builtin_trap();
  if (!v) return;
  std::array<uint8_t, T::kEncodedSize> out{};
  ByteWriter w(out);
  Write(w, *v);
  if (!w.ok() || w.Offset() != T::kEncodedSize) __builtin_trap();
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != in[i]) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 18) {
    case 0:
      Check<SyncMessage>(in);
      break;
    case 1:
      Check<DelayRequestMessage>(in);
      break;
    case 2:
      Check<PDelayRequestMessage>(in);
      break;
    case 3:
      Check<PDelayResponseMessage>(in);
      break;
    case 4:
      Check<FollowUpMessage>(in);
      break;
    case 5:
      Check<DelayResponseMessage>(in);
      break;
    case 6:
      Check<PDelayResponseFollowUpMessage>(in);
      break;
    case 7:
      Check<AnnounceMessage>(in);
      break;
    case 8:
      Check<SignallingMessage>(in);
      break;
    case 9:
      Check<RequestUnicastTransmissionTLV>(in);
      break;
    case 10:
      Check<GrantUnicastTransmissionTLV>(in);
      break;
    case 11:
      Check<CancelUnicastTransmissionTLV>(in);
      break;
    case 12:
      Check<AcknowledgeCancelUnicastTransmissionTLV>(in);
      break;
    case 13:
      Check<C37238OrganizationExtensionTLV>(in);
      break;
    case 14:
      Check<HeaderField>(in);
      break;
    case 15:
      Check<TimestampField>(in);
      break;
    case 16:
      Check<PortIDField>(in);
      break;
    case 17: {
      // Timestamps of any value convert without overflow.
      if (auto t = Decode<TimestampField>(in)) (void)t->Time();
      break;
    }
  }
  return 0;
}
