// The DHT node: routing table, provider store, request handling, lookups, and rendezvous
// advertise and find. The network is handed in as functions (the host's streams), so this class
// knows nothing of connections.
//
// Threads: requests are handled on the caller's thread (the host's workers); lookups run on the
// caller's thread plus two helpers; one refresh thread re-advertises and sweeps the provider
// store. Lock order: the routing table's and the provider store's mutexes are leaves; mu_ is never
// held while calling the network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/stop_signal.h"
#include "p2p/kad/handler.h"
#include "p2p/kad/lookup.h"
#include "p2p/kad/message.h"
#include "p2p/kad/routing_table.h"

namespace quorvane::p2p::kad {

struct DhtNetwork {
  // Sends one framed request on a new stream to `peer`; with `want_reply` returns the answer's
  // body (one frame), else nothing once the request is written.
  std::function<Result<std::optional<Bytes>>(const Candidate& peer, const Bytes& frame,
                                             bool want_reply, Clock::time_point deadline)>
      send;
  std::function<std::vector<Multiaddr>(const PeerId&)> addrs_of;
  std::function<std::vector<Multiaddr>()> self_addrs;
};

struct DhtOptions {
  // Client mode only asks; server mode also answers and is listed in Identify.
  bool client_mode = false;
  LookupOptions lookup;
  std::size_t max_lookups = 4;
  // After the routing table first holds a peer, advertisements are repeated once after this,
  // then every `readvertise_interval`.
  std::chrono::milliseconds first_readvertise{10'000};
  std::chrono::milliseconds readvertise_interval{3'600'000};
};

struct DhtCounters {
  HandlerCounters handler;
  std::uint64_t bad_requests = 0;  // undecodable: the stream is reset
  std::uint64_t lookups = 0;
  std::uint64_t lookups_refused = 0;  // over the concurrent-lookup cap until the deadline
  std::uint64_t providers_found = 0;
  std::uint64_t pings_failed = 0;
};

struct FoundProvider {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

class Dht {
 public:
  Dht(PeerId self, DhtOptions options, DhtNetwork net);
  ~Dht();
  Dht(const Dht&) = delete;
  Dht& operator=(const Dht&) = delete;

  bool server() const { return !opts_.client_mode; }

  // One inbound request (a frame's body). Undecodable input resets the stream.
  Handler::Answer HandleRequest(const PeerId& from, BytesView body);
  // Identify told us `peer`'s protocols: it enters the routing table when it speaks the DHT. A
  // full bucket pings its least recently seen entry and keeps it when it answers.
  void OnPeerIdentified(const PeerId& peer, bool speaks_dht);

  // One lookup of ourselves; with no peers yet it succeeds at once.
  Status Bootstrap();
  // Provides `key` now (the 20 closest peers and our own store) and keeps it provided.
  Status Advertise(const Bytes& key);
  // Providers of `key` as they arrive (deduplicated, ours included, never ourselves); returns
  // when the lookup ends.
  Result<std::vector<FoundProvider>> FindProviders(
      const Bytes& key, const std::function<void(const FoundProvider&)>& each = nullptr);

  RoutingTable& table() { return table_; }
  ProviderStore& providers() { return providers_; }
  DhtCounters counters() const;
  void Stop();

 private:
  Result<Message> Ask(const Candidate& peer, const Message& request, Clock::time_point deadline);
  std::vector<Candidate> Seeds(const Bytes& key) const;
  bool AcquireLookup();
  void ReleaseLookup();
  void AdvertiseOnce(const Bytes& key);
  void RefreshLoop();

  PeerId self_;
  DhtOptions opts_;
  DhtNetwork net_;
  RoutingTable table_;
  ProviderStore providers_;
  Handler handler_;

  mutable std::mutex mu_;
  std::condition_variable lookup_cv_;
  std::size_t running_lookups_ = 0;              // guarded by mu_
  std::set<Bytes> advertised_;                   // guarded by mu_
  std::optional<Clock::time_point> first_peer_;  // guarded by mu_
  DhtCounters counters_;                         // guarded by mu_ (handler counters apart)
  StopSignal stop_;
  std::thread refresher_;
};

}  // namespace quorvane::p2p::kad
