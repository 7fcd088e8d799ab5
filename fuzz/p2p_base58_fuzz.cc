// libFuzzer target: Base58 text and the peer identities written in it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2p/encoding/base58.h"
#include "p2p/encoding/peer_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::p2p;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto raw = Base58Decode(in); raw.ok()) {
    if (Base58Encode(*raw) != in) __builtin_trap();  // the alphabet has one spelling per value
  }
  if (auto id = PeerId::Parse(in); id.ok()) {
    if (id->ToString() != in) __builtin_trap();
    (void)id->InlinePublicKey();
  }
  if (auto id = PeerId::FromBytes(in); id.ok()) {
    auto back = PeerId::Parse(id->ToString());
    if (!back.ok() || *back != *id) __builtin_trap();
  }
  // Encoding arbitrary bytes always decodes back.
  if (size <= kMaxBase58Text / 2 && size > 0) {
    auto back = Base58Decode(Base58Encode(in));
    if (!back.ok() || *back != in) __builtin_trap();
  }
  return 0;
}
