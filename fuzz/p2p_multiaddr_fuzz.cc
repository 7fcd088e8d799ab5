// libFuzzer target: multiaddrs in binary and text form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2p/encoding/multiaddr.h"

// Tries the same bytes first as binary, then as text, and traps when an accepted address does not
// survive conversion to the other form and back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::p2p;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto m = Multiaddr::FromBytes(in); m.ok()) {
    (void)m->Components();
    (void)m->TcpEndpoint();
    (void)m->PeerIdComponent();
    (void)m->WithoutPeerId();
    // Binary → text → binary is the identity.
    auto again = Multiaddr::Parse(m->ToString());
    if (!again.ok() || again->bytes() != m->bytes()) __builtin_trap();
  }
  if (auto m = Multiaddr::Parse(in); m.ok()) {
    auto again = Multiaddr::FromBytes(m->bytes());
    if (!again.ok()) __builtin_trap();
    auto text = Multiaddr::Parse(again->ToString());
    // Bytes are compared, not the text with the input, so a spelling other than the one ToString
    // prints passes if it encodes the same.
    if (!text.ok() || text->bytes() != m->bytes()) __builtin_trap();
  }
  return 0;
}
