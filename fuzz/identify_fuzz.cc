// The Identify stream decoder on arbitrary bytes; what it accepts must re-encode and decode the
// same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/mux/identify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::p2p;
  auto m = DecodeIdentifyStream(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  if (m->listen_addrs.size() > kMaxIdentifyAddrs || m->protocols.size() > kMaxIdentifyProtocols) {
    std::abort();
  }
  auto again = DecodeIdentify(EncodeIdentify(*m));
  if (!again || again->protocols != m->protocols || again->listen_addrs != m->listen_addrs) {
    std::abort();
  }
  return 0;
}
