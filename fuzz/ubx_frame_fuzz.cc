// libFuzzer target for the UBX readers: any bytes as a received frame, as a finished frame handed
// over for sending, and as the payload of every report reader. Readers never read past the
// payload (ASan sees the exactly sized copy) and accept only the lengths their layout and counts
// give; a parsed frame with a good checksum rebuilds to the same bytes.
// Built by scripts/fuzz.sh (clang only; not part of the default build).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "clocksync/clients/gnss/ubx/frame.h"
#include "clocksync/clients/gnss/ubx/payloads.h"

namespace ubx = quorvane::gnss::ubx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);  // exactly sized for ASan
  const ubx::ByteView view(bytes);

  if (auto f = ubx::ParseFrame(view); f.ok()) {
    if (f->size != ubx::kFrameOverhead + f->payload.size() || f->size > size) __builtin_trap();
    if (f->checksum_valid) {
      auto rebuilt = ubx::BuildFrame(f->header.Class, f->header.ID, f->payload);
      if (!rebuilt.ok() || *rebuilt != std::vector<uint8_t>(data, data + f->size)) __builtin_trap();
    }
  }
  if (auto raw = ubx::NewRawUBXMessage(view); raw.ok()) {
    if (raw->ToBytes() != bytes || size < ubx::kFrameOverhead) __builtin_trap();
  } else if (size >= ubx::kFrameOverhead && data[0] == 0xB5 && data[1] == 0x62) {
    __builtin_trap();
  }

  auto exact = [&](bool ok, std::size_t want) {
    if (ok != (size == want)) __builtin_trap();
  };
  exact(ubx::ReadMGAAck(view).ok(), ubx::kMGAAckLength);
  exact(ubx::ReadNavPvt(view).ok(), ubx::kNavPvtLength);
  exact(ubx::ReadNavTimeUTC(view).ok(), ubx::kNavTimeUTCLength);
  exact(ubx::ReadNavTimeTrusted(view).ok(), ubx::kNavTimeTrustedLength);
  exact(ubx::ReadTimTp(view).ok(), ubx::kTimTpLength);
  exact(ubx::ReadTimSvin(view).ok(), ubx::kTimSvinLength);
  if (auto s = ubx::ReadNavSig(view); s.ok()) {
    if (s->Sigs.size() != s->NumSigs || size != ubx::kNavSigHead + ubx::kNavSigBlock * s->NumSigs)
      __builtin_trap();
  }
  if (auto r = ubx::ReadRxmRawx(view); r.ok()) {
    if (r->Meas.size() != r->NumMeas || size != ubx::kRawxHead + ubx::kRawxBlock * r->NumMeas)
      __builtin_trap();
    (void)ubx::RawxEpochTime(&*r);
  }
  if (auto s = ubx::ReadSecSig(view); s.ok()) {
    if (s->CenterFreqs.size() != s->NumCentFreqs) __builtin_trap();
  }
  if (auto l = ubx::ReadSecSiglog(view); l.ok()) {
    if (l->Events.size() != l->NumEvents) __builtin_trap();
  }
  return 0;
}
