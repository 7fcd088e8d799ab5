// The DHT message decoder and the request handlers on arbitrary bytes: decoded messages stay
// within the caps and re-encode to the same message, and handling one never breaks the store's
// bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "p2p/kad/handler.h"
#include "p2p/kad/message.h"
#include "p2p/kad/routing_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::p2p;
  using namespace quorvane::p2p::kad;
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto m = DecodeMessage(in);
  if (!m) return 0;
  if (m->closer.size() > kMaxPeersUsed || m->providers.size() > kMaxPeersUsed) std::abort();
  for (const auto* list : {&m->closer, &m->providers}) {
    for (const auto& p : *list) {
      if (p.addrs.size() > kMaxAddrsPerPeer) std::abort();
    }
  }
  auto again = DecodeMessage(EncodeMessage(*m));
  if (!again || again->type != m->type || again->key != m->key || again->closer != m->closer ||
      again->providers != m->providers) {
    std::abort();
  }
  static const PeerId self = PeerId::FromPublicKeyProto("fuzz-self");
  static RoutingTable table(self);
  static ProviderStore store;
  static Handler handler(table, store, [](const PeerId&) {
    return std::vector<Multiaddr>{*Multiaddr::Parse("/ip4/10.0.0.1/tcp/1")};
  });
  // The sender is whoever the first provider entry names, so ADD_PROVIDER can succeed.
  PeerId sender = PeerId::FromPublicKeyProto("fuzz-sender");
  if (!m->providers.empty()) {
    if (auto id = PeerId::FromBytes(m->providers[0].id); id) sender = *id;
  }
  table.Add(sender);
  auto a = handler.Handle(sender, *m, Clock::now());
  if (a.reply.closer.size() > kBucketSize || a.reply.providers.size() > kMaxPeersUsed) std::abort();
  if (store.size() > ProviderStore::kTotal) std::abort();
  if (store.Get(m->key, Clock::now()).size() > ProviderStore::kPerKey) std::abort();
  return 0;
}
