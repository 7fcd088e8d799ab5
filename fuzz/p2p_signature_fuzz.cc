// libFuzzer target: signatures (DER for Secp256k1 and ECDSA, 64 bytes for Ed25519) checked
// against fixed keys.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2p/crypto/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::p2p;
  static const PrivateKey secp = PrivateKey::Secp256k1FromBytes(Bytes(32, '\x11')).value();
  static const PrivateKey ed = PrivateKey::Ed25519FromSeed(Bytes(32, '\x22')).value();
  static const Bytes good = secp.Sign("quorvane test vector").value();
  const std::string_view sig(reinterpret_cast<const char*>(data), size);
  const bool ok = secp.Public().Verify("quorvane test vector", sig);
  // Only the signature itself or its high-S twin can verify.
  if (ok && sig.size() > 72) __builtin_trap();
  (void)ed.Public().Verify("quorvane test vector", sig);
  (void)good;
  return 0;
}
