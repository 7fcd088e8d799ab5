// The peer-to-peer host: TCP connections upgraded to Noise and Yamux, Identify and Ping, one-shot
// streams by protocol id and a connection manager. One reactor thread owns every socket, session
// and timer; calls from other threads are posted to it and wait with a deadline. One-shot
// handlers run on a small worker pool behind a bounded queue.
//
// The mesh uses this interface and nothing else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "p2p/crypto/keys.h"
#include "p2p/discovery/mdns.h"
#include "p2p/encoding/multiaddr.h"
#include "p2p/encoding/peer_id.h"
#include "p2p/host/peer_store.h"
#include "p2p/kad/dht.h"
#include "p2p/pubsub/router.h"

namespace quorvane::p2p {

inline constexpr char kPingProtocolId[] = "/ipfs/ping/1.0.0";

// The two ends of the connection a one-shot stream ran on.
struct ConnAddrs {
  std::string local_ip;
  std::string remote_ip;
  Multiaddr local;
  Multiaddr remote;
};

struct HostOptions {
  PrivateKey identity;
  // Where to listen, e.g. "/ip4/0.0.0.0/tcp/0"; none: dial only.
  std::vector<std::string> listen;
  std::string agent_version = "quorvane";

  // Connection manager: above `high_water` connections, the least recently used unprotected
  // ones older than `grace` are closed down to `low_water`.
  std::size_t low_water = 12;
  std::size_t high_water = 24;
  std::chrono::milliseconds grace{60'000};
  std::chrono::milliseconds trim_interval{10'000};

  std::size_t max_connections = 256;
  std::size_t max_handshakes = 32;
  std::size_t max_connections_per_peer = 2;
  std::size_t max_inbound_streams = 256;
  std::size_t max_inbound_streams_per_protocol = 32;
  std::chrono::milliseconds upgrade_timeout{10'000};

  // One-shot streams: largest message, time to receive it, linger of the sender after its FIN.
  std::size_t max_one_shot_bytes = 64 * 1024;
  std::chrono::milliseconds one_shot_receive_timeout{10'000};
  std::chrono::milliseconds one_shot_linger{5'000};
  std::size_t workers = 2;
  std::size_t handler_queue = 64;

  PeerStoreLimits peer_store;
  // The time of the peer store: address expiry and dial back-off. Null: the system clock.
  quorvane::Clock* clock = nullptr;
  pubsub::RouterOptions pubsub;
  // Pubsub checks (signatures, validators) and deliveries to subscribers run here.
  std::size_t pubsub_queue = 512;
};

struct HostCounters {
  std::uint64_t connections_opened = 0;
  std::uint64_t connections_refused = 0;  // over a cap
  std::uint64_t handshake_failures = 0;   // security negotiation, Noise handshake or decryption
  std::uint64_t mux_errors = 0;           // closed: a malformed Yamux frame (GoAway 1 sent)
  std::uint64_t connections_trimmed = 0;
  std::uint64_t one_shot_received = 0;
  std::uint64_t one_shot_oversize = 0;           // reset: message over the cap
  std::uint64_t one_shot_queue_full = 0;         // reset: handler queue full
  std::uint64_t streams_refused = 0;             // over a per-connection cap
  std::uint64_t streams_failed_negotiation = 0;  // reset: protocol selection on a stream failed
  std::uint64_t kad_resets = 0;             // DHT streams reset: oversize, undecodable, refused
  std::uint64_t pubsub_frames_skipped = 0;  // over the 1 MiB cap: dropped, the stream goes on
};

class Host {
 public:
  using OneShotHandler =
      std::function<void(const PeerId& from, const Bytes& message, const ConnAddrs& addrs)>;
  // Builds the message once the stream is open, from the connection's local and remote IPs.
  using BuildMessage =
      std::function<Bytes(const std::string& local_ip, const std::string& remote_ip)>;
  using Deadline = std::chrono::steady_clock::time_point;

  // Starts the reactor and the workers and opens the listeners.
  static Result<std::unique_ptr<Host>> Start(HostOptions options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const PeerId& id() const;
  // The bound listen addresses (port 0 replaced by the port taken).
  std::vector<Multiaddr> ListenAddrs() const;

  // Connects to `peer` at one of `addrs` (remembered for later dials, without expiry) unless a
  // connection is open. Fails when no address answers with that identity before `deadline`.
  Status Connect(const PeerId& peer, const std::vector<Multiaddr>& addrs, Deadline deadline);
  // Remembers `addrs` of `peer` for `ttl` (none: for ever); an address known already keeps the
  // later expiry. An address naming another peer is ignored. False when the bounded peer store
  // is full of peers it must keep.
  bool AddAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs,
                std::optional<std::chrono::nanoseconds> ttl);
  // Connects to `peer` at its remembered, unexpired addresses unless a connection is open.
  // Refused inside the back-off of a failed dial, and when no address is known.
  Status Dial(const PeerId& peer, Deadline deadline);
  // The peer with every unexpired address it is known by, in the order they are dialled.
  discovery::PeerInfo GetPeerInfo(const PeerId& peer) const;

  // Opens a stream for `protocol` (dialling first when needed), writes build's message and
  // closes it. False when the peer does not speak `protocol`, cannot be reached or the deadline
  // passes.
  bool SendOneShot(const PeerId& peer, const std::string& protocol, BuildMessage build,
                   Deadline deadline);
  // Registers `handler` for one-shot streams of `protocol`; peers learn it through Identify.
  void HandleOneShot(const std::string& protocol, OneShotHandler handler);

  // Follows `topic` over floodsub and gossipsub. `validator` (null: accept all) sees every
  // message before it is delivered or forwarded; `handler` gets those that passed, our own
  // publications included (received from ourselves). Both run on a pubsub thread, never on the
  // reactor.
  Status Subscribe(const std::string& topic, pubsub::Validator validator, pubsub::Handler handler);
  // Signs `data` with our key and sends it to every peer that follows `topic`.
  Status Publish(const std::string& topic, Bytes data);
  pubsub::RouterCounters pubsub_counters() const;

  // Round trip of one ping to a connected peer.
  Result<std::chrono::nanoseconds> Ping(const PeerId& peer, Deadline deadline);

  Result<Bytes> Sign(BytesView data) const;
  // Verifies `signature` of `data` by `peer`, whose key comes from its identity or, for hashed
  // identities, from a connection's handshake.
  bool Verify(const PeerId& peer, BytesView data, BytesView signature) const;

  // Protection is counted per tag: a peer is protected while any tag's count is above zero.
  void Protect(const PeerId& peer, const std::string& tag);
  // True while the peer is still protected by any tag.
  bool Unprotect(const PeerId& peer, const std::string& tag);

  Connectedness GetConnectedness(const PeerId& peer) const;
  // Every peer the store knows, sorted.
  std::vector<PeerId> Peers() const;
  // The peer's first address to dial; empty when none is known.
  Multiaddr Addrs(const PeerId& peer) const;
  PeerStore::Counters peer_store_counters() const;
  std::vector<PeerId> ConnectedPeers() const;
  std::size_t ConnectionCount() const;
  // What the peer's Identify listed (empty until it arrived).
  std::vector<std::string> PeerProtocols(const PeerId& peer) const;
  std::string PeerAgent(const PeerId& peer) const;
  HostCounters counters() const;

  // Starts mDNS discovery under `options.service_name`: our listen addresses are announced and
  // each found peer goes to `options.on_peer` on a thread of its own (it may block), which
  // decides how long to remember its addresses (AddAddrs). `self` and `addrs` are filled in here.
  // Fails when the socket cannot be had or discovery already runs.
  Status StartMdns(discovery::MdnsOptions options);
  discovery::MdnsCounters mdns_counters() const;

  // Starts the Kademlia DHT on kad::kProtocolId. In server mode it answers requests and is listed
  // in Identify; peers enter its routing table once their Identify lists the protocol. Then one
  // bootstrap lookup (which succeeds at once without peers).
  Status StartDht(kad::DhtOptions options);
  // Advertises us under the namespace `ns` (its rendezvous key) now and keeps the advertisement
  // fresh until the host stops. Blocks for one round.
  Status Advertise(const std::string& ns);
  // Peers advertised under `ns`, each handed to `each` as it arrives; returns when the search
  // ends. Their addresses are not remembered: the caller stores them (AddAddrs) for as long as
  // it wants them.
  Result<std::vector<discovery::PeerInfo>> FindPeers(
      const std::string& ns, const std::function<void(const discovery::PeerInfo&)>& each = nullptr);
  kad::DhtCounters dht_counters() const;

  // Idempotent: no new connections, GoAway on every session, sockets closed, threads joined.
  void Stop();

  struct Impl;

 private:
  explicit Host(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::p2p
