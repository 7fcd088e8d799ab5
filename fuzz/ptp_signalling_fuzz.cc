// libFuzzer target for the TLV walks: the TLVs of a Signalling message (unicast negotiation) and
// of an Announce (power profile, alternate time offset), each decoded by its type. Built by
// scripts/fuzz.sh (clang only); the unit build replays the seeds.
#include <cstddef>
#include <cstdint>
#include <span>

#include "clocksync/clients/ptp/common/message.h"

namespace {

using namespace quorvane::ptp;

void WalkFrom(std::span<const uint8_t> in, size_t offset) {
  TLVReader r(in, offset);
  TLV t;
  size_t last_end = offset;
  size_t steps = 0;
  while (r.Next(t)) {
    // Every TLV lies inside the datagram, after the previous one, and the walk moves on.
    if (t.Bytes.data() < in.data() + last_end) __builtin_trap();
    if (t.Bytes.data() + t.Bytes.size() > in.data() + in.size()) __builtin_trap();
    if (t.Bytes.size() != kTLVHeadSize + t.TlvLength) __builtin_trap();
    last_end = static_cast<size_t>(t.Bytes.data() - in.data()) + t.Bytes.size();
    if (++steps > in.size()) __builtin_trap();
    switch (t.TlvType) {
      case TLV_REQUEST_UNICAST_TRANSMISSION:
        (void)Decode<RequestUnicastTransmissionTLV>(t.Bytes);
        break;
      case TLV_GRANT_UNICAST_TRANSMISSION:
        if (auto g = Decode<GrantUnicastTransmissionTLV>(t.Bytes)) {
          (void)GetMessageTypeForTLV(TypeOfUnicastTLV(g->MessageType));
        }
        break;
      case TLV_CANCEL_UNICAST_TRANSMISSION:
        (void)Decode<CancelUnicastTransmissionTLV>(t.Bytes);
        break;
      case TLV_ACKNOWLEDGE_CANCEL_UNICAST_TRANSMISSION:
        (void)Decode<AcknowledgeCancelUnicastTransmissionTLV>(t.Bytes);
        break;
      case ORGANIZATION_EXTENSION:
        (void)Decode<C37238OrganizationExtensionTLV>(t.Bytes);
        break;
      case TLV_ALTERNATE_TIME_OFFSET_INDICATOR:
        if (auto a = DecodeAlternateTimeOffsetIndicatorTLV(t.Bytes)) {
          // What decodes serialises again without reading past the name.
          if (a->Serialize().size() != a->EncodedSize()) __builtin_trap();
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)Decode<SignallingMessage>(in);
  WalkFrom(in, SignallingMessage::kEncodedSize);
  (void)Decode<AnnounceMessage>(in);
  WalkFrom(in, AnnounceMessage::kEncodedSize);
  return 0;
}
