// libFuzzer target for the first step of every received PTP datagram: the 34-byte header and its
// version check. Built by scripts/fuzz.sh (clang only); the unit build replays the seeds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "clocksync/clients/ptp/common/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::ptp;
  std::span<const uint8_t> in(data, size);
  auto h = DecodeHeader(in);
  if (h.has_value() != (size >= HeaderField::kEncodedSize)) __builtin_trap();
  if (!h) return 0;
  if (h->ValidateHeader().ok() != h->VersionValid()) __builtin_trap();
  (void)h->PacketsPerSeconds();
  (void)h->CorrectionNs();
  (void)PTP_MESSAGE_TYPES[h->GetType()];
  // Re-encoding what was decoded gives the 34 bytes back.
  std::array<uint8_t, HeaderField::kEncodedSize> out{};
  ByteWriter w(out);
  Write(w, *h);
  if (!w.ok()) __builtin_trap();
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != data[i]) __builtin_trap();
  }
  return 0;
}
