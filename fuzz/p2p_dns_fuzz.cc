// The DNS packet parser and the discovery response reader on arbitrary bytes: whatever parses
// stays within the caps, and a re-encoding of it parses to the same names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/crypto/keys.h"
#include "p2p/discovery/dns.h"
#include "p2p/discovery/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::p2p;
  using namespace quorvane::p2p::discovery;
  auto m = ParseDnsMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  const std::size_t n =
      m->questions.size() + m->answers.size() + m->authorities.size() + m->additionals.size();
  if (n > kMaxDnsRecords) std::abort();
  static const PeerId self = PeerId::FromPublicKeyProto(std::string(37, '\x01'));
  MdnsReadCounters counters;
  for (const auto& p : ReadMdnsResponse(*m, "quorvane.local", "ours", self, &counters)) {
    if (p.id.empty() || p.id == self || p.addrs.empty() || p.addrs.size() > kMaxAddrsPerPeer) {
      std::abort();
    }
  }
  (void)AsksFor(*m, "quorvane.local");
  auto encoded = EncodeDnsMessage(*m);
  if (!encoded) return 0;  // e.g. an empty label the parser took from a pointer chain
  auto again = ParseDnsMessage(*encoded);
  if (!again || again->questions.size() != m->questions.size() ||
      again->answers.size() != m->answers.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < m->answers.size(); ++i) {
    if (again->answers[i].name != m->answers[i].name ||
        again->answers[i].ptr != m->answers[i].ptr) {
      std::abort();
    }
  }
  return 0;
}
