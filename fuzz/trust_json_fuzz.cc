// libFuzzer target for the trust material as the proxy sends it: any bytes as a trust anchor and
// as a trusted-time profile, decoded, validated and, when valid, framed into the receiver's
// assistance messages. Every frame produced carries a correct checksum and a payload of 36
// (Merkle root), 72 (public key) or 24 (time) bytes.
// Built by scripts/fuzz.sh (clang only; not part of the default build).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clocksync/clients/gnss/ubx/frame.h"
#include "clocksync/clients/gnss/ubx/mga.h"
#include "clocksync/clients/osnma/trust_material.h"
#include "common/clock.h"

namespace ubx = quorvane::gnss::ubx;
namespace osnma = quorvane::osnma;

namespace {

void CheckFrame(const quorvane::Result<ubx::Bytes>& frame, std::size_t payload) {
  if (!frame.ok()) return;
  auto f = ubx::ParseFrame(*frame);
  if (!f.ok() || !f->checksum_valid || f->payload.size() != payload || f->size != frame->size())
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quorvane::ManualClock clock(
      std::chrono::system_clock::time_point(std::chrono::seconds(1780000000)));
  static osnma::TrustMaterial tm(osnma::TrustSettings{}, clock,
                                 quorvane::logging::Logger("OSNMA/TrustBridge"), "/nonexistent");
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto a = osnma::DecodeTrustAnchor(text); a.ok()) {
    // The cache form decodes back to the same cache form.
    const std::string cached = osnma::EncodeTrustAnchor(*a);
    auto again = osnma::DecodeTrustAnchor(cached);
    if (!again.ok() || osnma::EncodeTrustAnchor(*again) != cached) __builtin_trap();
    if (tm.ValidateTrustAnchor(*a).ok()) {
      auto root = osnma::DecodeHex(a->MerkleRootData);
      if (!root.ok() || root->size() != 32) __builtin_trap();
      CheckFrame(ubx::BuildMGAGalOSNMAMerkleRoot(*root, ubx::MerkleApplicabilityCurrent),
                 ubx::kMGAGalMerkleLength);
      if (!a->PublicKeyPoint.empty()) {
        auto point = osnma::DecodeHex(a->PublicKeyPoint);
        if (!point.ok()) __builtin_trap();
        const uint8_t type =
            point->size() == 67 ? ubx::PubKeyTypeECDSA_P521 : ubx::PubKeyTypeECDSA_P256;
        CheckFrame(ubx::BuildMGAGalOSNMAPublicKey(*point, a->PKID.value_or(0), type),
                   ubx::kMGAGalPubKeyLength);
      }
    }
  }
  if (auto t = osnma::DecodeTrustedTime(text); t.ok() && tm.ValidateTrustedTime(*t).ok()) {
    CheckFrame(
        ubx::BuildMGAINITimeUTC(clock.WallNow(), 18, static_cast<uint16_t>(t->AccuracySeconds)),
        ubx::kMGAIniTimeUTCLength);
  }
  return 0;
}
