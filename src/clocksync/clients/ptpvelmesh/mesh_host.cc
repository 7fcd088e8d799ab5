/*
 * Passes the mesh's networking calls on to a p2p::Host, so that the mesh depends on the MeshHost
 * interface alone. The adapter keeps nothing but a reference to the host; connections,
 * subscriptions and stored peers live there. Most calls go through unchanged, while stream
 * addresses, discovery options and the result of a peer search are converted between the two
 * sides' types on the way.
 */
#include "clocksync/clients/ptpvelmesh/mesh_host.h"

#include "p2p/host/host.h"

namespace quorvane::velmesh {
namespace {

// Hidden in the unnamed namespace, so outside code gets one through NewP2PMeshHost and sees only a
// MeshHost.
class P2PMeshHost final : public MeshHost {
 public:
  explicit P2PMeshHost(p2p::Host& h) : h_(h) {}

  const p2p::PeerId& id() const override { return h_.id(); }
  Result<Bytes> Sign(BytesView data) const override { return h_.Sign(data); }
  bool SendOneShot(const p2p::PeerId& peer, const std::string& protocol, BuildMessage build,
                   Deadline deadline) override {
    return h_.SendOneShot(peer, protocol, std::move(build), deadline);
  }
  void HandleOneShot(const std::string& protocol, OneShotHandler handler) override {
    // The lambda owns the handler, because messages arrive long after this call has returned. Each
    // message's two IPs are copied into the mesh's own StreamAddrs, which keeps the host's
    // ConnAddrs out of the handlers' signature.
    h_.HandleOneShot(protocol,
                     [handler = std::move(handler)](const p2p::PeerId& from, const Bytes& message,
                                                    const p2p::ConnAddrs& addrs) {
                       handler(from, message, StreamAddrs{addrs.local_ip, addrs.remote_ip});
                     });
  }
  Status Subscribe(const std::string& topic, p2p::pubsub::Validator validator,
                   p2p::pubsub::Handler handler) override {
    return h_.Subscribe(topic, std::move(validator), std::move(handler));
  }
  Status Publish(const std::string& topic, Bytes data) override {
    return h_.Publish(topic, std::move(data));
  }
  void Protect(const p2p::PeerId& peer, const std::string& tag) override { h_.Protect(peer, tag); }
  bool Unprotect(const p2p::PeerId& peer, const std::string& tag) override {
    return h_.Unprotect(peer, tag);
  }
  p2p::Connectedness GetConnectedness(const p2p::PeerId& peer) const override {
    return h_.GetConnectedness(peer);
  }
  std::vector<p2p::PeerId> ConnectedPeers() const override { return h_.ConnectedPeers(); }
  std::vector<p2p::PeerId> Peers() const override { return h_.Peers(); }
  p2p::Multiaddr Addrs(const p2p::PeerId& peer) const override { return h_.Addrs(peer); }
  std::vector<std::string> PeerProtocols(const p2p::PeerId& peer) const override {
    return h_.PeerProtocols(peer);
  }
  bool AddAddrs(const p2p::PeerId& peer, const std::vector<p2p::Multiaddr>& addrs,
                std::optional<std::chrono::nanoseconds> ttl) override {
    return h_.AddAddrs(peer, addrs, ttl);
  }
  Status Dial(const p2p::PeerId& peer, Deadline deadline) override {
    return h_.Dial(peer, deadline);
  }
  p2p::discovery::PeerInfo GetPeerInfo(const p2p::PeerId& peer) const override {
    return h_.GetPeerInfo(peer);
  }
  Status StartMdns(OnPeer on_peer) override {
    // Only the callback is set; the other mDNS options keep their defaults.
    p2p::discovery::MdnsOptions o;
    o.on_peer = std::move(on_peer);
    return h_.StartMdns(std::move(o));
  }
  Status StartDht(bool client_mode) override {
    p2p::kad::DhtOptions o;
    o.client_mode = client_mode;
    return h_.StartDht(o);
  }
  Status Advertise(const std::string& ns) override { return h_.Advertise(ns); }
  Status FindPeers(const std::string& ns, const OnPeer& each) override {
    auto r = h_.FindPeers(ns, each);
    // Peers have already gone to `each` during the search, so just the error is passed on and a
    // successful result's value is dropped.
    if (!r) return r.error();
    return OkStatus();
  }

 private:
  // Not owned: destroying the adapter leaves the host running.
  p2p::Host& h_;
};

}  // namespace

std::unique_ptr<MeshHost> NewP2PMeshHost(p2p::Host& host) {
  return std::make_unique<P2PMeshHost>(host);
}

}  // namespace quorvane::velmesh
