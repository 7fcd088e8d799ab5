// The dnsaddr TXT string parser on arbitrary bytes: what it accepts names a peer and prints back
// as the text it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/discovery/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::p2p;
  auto ma = discovery::ParseDnsaddr(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!ma) return 0;
  if (!ma->PeerIdComponent()) std::abort();
  auto again = Multiaddr::Parse(ma->ToString());
  if (!again || *again != *ma) std::abort();
  return 0;
}
