// libFuzzer target: public- and private-key protos of every key type (DER for ECDSA and RSA).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2p/crypto/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::p2p;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto pub = PublicKey::FromProto(in); pub.ok()) {
    if (pub->ToProto() != in) __builtin_trap();  // only canonical encodings are accepted
    (void)pub->ToPeerId();
    (void)pub->Verify("message", "signature");
  }
  if (auto priv = PrivateKey::FromProto(in); priv.ok()) {
    auto sig = priv->Sign("message");
    if (!sig.ok() || !priv->Public().Verify("message", *sig)) __builtin_trap();
  }
  return 0;
}
