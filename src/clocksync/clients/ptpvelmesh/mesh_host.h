// The peer-to-peer host as the mesh sees it. The agent's adapter sits over p2p::Host; tests run
// the mesh over an in-memory network of fakes. Every operation is safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "p2p/discovery/mdns.h"
#include "p2p/encoding/multiaddr.h"
#include "p2p/encoding/peer_id.h"
#include "p2p/host/peer_store.h"
#include "p2p/pubsub/router.h"

namespace quorvane::p2p {
class Host;
}

namespace quorvane::velmesh {

using p2p::Bytes;
using p2p::BytesView;

// The IPs of the two ends of the connection a stream ran on, from this node's point of view.
struct StreamAddrs {
  std::string local_ip;
  std::string remote_ip;
};

class MeshHost {
 public:
  // `from` is the connection's authenticated peer.
  using OneShotHandler =
      std::function<void(const p2p::PeerId& from, const Bytes& message, const StreamAddrs& addrs)>;
  // Builds the message once the stream is open, from the connection's local and remote IPs.
  using BuildMessage =
      std::function<Bytes(const std::string& local_ip, const std::string& remote_ip)>;
  using Deadline = std::chrono::steady_clock::time_point;

  virtual ~MeshHost() = default;

  virtual const p2p::PeerId& id() const = 0;
  virtual Result<Bytes> Sign(BytesView data) const = 0;

  // One message on a new stream (dialling first when needed); false when the peer cannot be
  // reached, does not speak `protocol` or the deadline passes.
  virtual bool SendOneShot(const p2p::PeerId& peer, const std::string& protocol, BuildMessage build,
                           Deadline deadline) = 0;
  // Handlers run on the host's workers: they must not wait for anything slow.
  virtual void HandleOneShot(const std::string& protocol, OneShotHandler handler) = 0;

  virtual Status Subscribe(const std::string& topic, p2p::pubsub::Validator validator,
                           p2p::pubsub::Handler handler) = 0;
  virtual Status Publish(const std::string& topic, Bytes data) = 0;

  // Counted per tag; Unprotect answers whether the peer is still protected by any tag.
  virtual void Protect(const p2p::PeerId& peer, const std::string& tag) = 0;
  virtual bool Unprotect(const p2p::PeerId& peer, const std::string& tag) = 0;

  virtual p2p::Connectedness GetConnectedness(const p2p::PeerId& peer) const = 0;
  virtual std::vector<p2p::PeerId> ConnectedPeers() const = 0;
  virtual std::vector<p2p::PeerId> Peers() const = 0;
  // The peer's first address to dial; empty when none is known.
  virtual p2p::Multiaddr Addrs(const p2p::PeerId& peer) const = 0;
  virtual std::vector<std::string> PeerProtocols(const p2p::PeerId& peer) const = 0;

  // Remembers the peer's addresses for `ttl` (none: for ever) in the host's bounded peer store;
  // false when the store has no room for the peer.
  virtual bool AddAddrs(const p2p::PeerId& peer, const std::vector<p2p::Multiaddr>& addrs,
                        std::optional<std::chrono::nanoseconds> ttl) = 0;
  // Connects to the peer at its remembered addresses (nothing to do when connected); refused
  // inside the back-off of a failed dial.
  virtual Status Dial(const p2p::PeerId& peer, Deadline deadline) = 0;
  // The peer with every unexpired address it is known by.
  virtual p2p::discovery::PeerInfo GetPeerInfo(const p2p::PeerId& peer) const = 0;

  using OnPeer = std::function<void(const p2p::discovery::PeerInfo&)>;
  // mDNS under the mesh's service name; each find goes to `on_peer` on mDNS's own delivery
  // thread, which may block (the socket reader never waits).
  virtual Status StartMdns(OnPeer on_peer) = 0;
  // The Kademlia DHT, in client or server mode, with its one bootstrap.
  virtual Status StartDht(bool client_mode) = 0;
  // Advertises us under `ns` and keeps it fresh; blocks for one round.
  virtual Status Advertise(const std::string& ns) = 0;
  // Peers advertised under `ns`, each handed to `each` as it arrives; returns when the search ends.
  virtual Status FindPeers(const std::string& ns, const OnPeer& each) = 0;
};

// The agent's host; `host` outlives the adapter.
std::unique_ptr<MeshHost> NewP2PMeshHost(p2p::Host& host);

}  // namespace quorvane::velmesh
