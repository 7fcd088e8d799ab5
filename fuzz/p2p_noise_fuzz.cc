// libFuzzer target: everything a peer can send during and after the Noise handshake, with fixed
// keys. The first byte picks the victim: the responder reading message 1 (and, if that works,
// message 3 from the rest), the initiator reading message 2, the payload decoder, or the
// transport decryptor.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2p/noise/noise.h"

namespace {
using namespace quorvane::p2p;

Key32 Fill(uint8_t v) {
  Key32 k{};
  k.fill(v);
  return k;
}

NoiseHandshake Make(NoiseHandshake::Role role, char id_fill, uint8_t key_fill) {
  NoiseHandshake::Options o;
  o.role = role;
  o.identity = PrivateKey::Secp256k1FromBytes(Bytes(32, id_fill)).value();
  o.static_private = Fill(key_fill);
  o.ephemeral_private = Fill(static_cast<uint8_t>(key_fill + 1));
  return NoiseHandshake::Create(std::move(o)).value();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  Bytes out;
  switch (data[0] % 4) {
    case 0: {  // responder: framed bytes as they come off the wire
      NoiseHandshake r = Make(NoiseHandshake::Role::kResponder, '\x11', 3);
      const std::size_t half = in.size() / 2;
      if (r.Feed(in.substr(0, half), out).ok()) (void)r.Feed(in.substr(half), out);
      if (r.complete()) (void)r.TakeLeftover();
      break;
    }
    case 1: {  // initiator reading message 2 after a genuine message 1
      NoiseHandshake i = Make(NoiseHandshake::Role::kInitiator, '\x22', 5);
      if (!i.Start(out).ok()) __builtin_trap();
      out.clear();
      (void)i.ReadMessage(in);
      break;
    }
    case 2:
      (void)DecodeNoisePayload(in);
      break;
    case 3: {  // transport frames after a genuine handshake
      NoiseHandshake i = Make(NoiseHandshake::Role::kInitiator, '\x22', 5);
      NoiseHandshake r = Make(NoiseHandshake::Role::kResponder, '\x11', 3);
      Bytes m1, m2, m3;
      if (!i.Start(m1).ok() || !r.Feed(m1, m2).ok() || !i.Feed(m2, m3).ok() ||
          !r.Feed(m3, out).ok() || !r.complete()) {
        __builtin_trap();
      }
      NoiseTransport t = r.TakeTransport();
      Bytes plain;
      (void)t.Decrypt(in, plain);
      if (t.buffered() > 2 + kNoiseMaxMessage) __builtin_trap();
      break;
    }
  }
  return 0;
}
