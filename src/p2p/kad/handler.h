// What a DHT server answers, apart from any stream: FIND_NODE and GET_PROVIDERS from the routing
// table and the provider store, ADD_PROVIDER stored for the sender only, PING echoed, and the
// value requests (which this node does not serve) refused with a stream reset.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "p2p/kad/message.h"
#include "p2p/kad/routing_table.h"

namespace quorvane::p2p::kad {

struct HandlerCounters {
  std::uint64_t requests = 0;
  std::uint64_t providers_added = 0;
  std::uint64_t providers_ignored = 0;  // entries for another peer, or without an address
  std::uint64_t resets = 0;             // value requests
};

class Handler {
 public:
  // Known addresses of a peer (for closer-peer entries); entries without one are left out.
  using AddrsOf = std::function<std::vector<Multiaddr>(const PeerId&)>;

  Handler(RoutingTable& table, ProviderStore& providers, AddrsOf addrs_of)
      : table_(table), providers_(providers), addrs_of_(std::move(addrs_of)) {}

  enum class Outcome { kReply, kNoReply, kReset };
  struct Answer {
    Outcome outcome = Outcome::kNoReply;
    Message reply;
  };
  Answer Handle(const PeerId& sender, const Message& request, Clock::time_point now);

  HandlerCounters counters() const;

  // Entries for peers as a message carries them.
  static KadPeer ToKadPeer(const PeerId& id, const std::vector<Multiaddr>& addrs);

 private:
  std::vector<KadPeer> CloserPeers(const Bytes& key, const PeerId& sender) const;

  RoutingTable& table_;
  ProviderStore& providers_;
  AddrsOf addrs_of_;
  mutable std::mutex mu_;
  HandlerCounters counters_;
};

}  // namespace quorvane::p2p::kad
