// An in-memory network of mesh hosts with real identity keys: one-shot streams and gossip are
// delivered at once on the sender's thread, connectedness is whatever the test says (connected
// by default), and sends can be failed or held up per destination. Addresses live in a real peer
// store on the host's clock (the system clock unless the test sets one); a dial succeeds when an
// unexpired address is known and the destination is not failed, and makes the peer connected.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clocksync/clients/ptpvelmesh/mesh_host.h"
#include "common/clock.h"
#include "p2p/crypto/keys.h"

namespace quorvane::velmesh::testing {

class FakeMeshNetwork;

class FakeMeshHost final : public MeshHost {
 public:
  FakeMeshHost(FakeMeshNetwork& net, p2p::PrivateKey key, std::string ip)
      : net_(net), key_(std::move(key)), id_(key_.ToPeerId()), ip_(std::move(ip)) {}

  const p2p::PeerId& id() const override { return id_; }
  const p2p::PrivateKey& key() const { return key_; }
  const std::string& ip() const { return ip_; }
  Result<Bytes> Sign(BytesView data) const override { return key_.Sign(data); }

  inline bool SendOneShot(const p2p::PeerId& peer, const std::string& protocol, BuildMessage build,
                          Deadline deadline) override;
  void HandleOneShot(const std::string& protocol, OneShotHandler handler) override {
    std::lock_guard lk(mu_);
    handlers_[protocol] = std::move(handler);
  }
  Status Subscribe(const std::string& topic, p2p::pubsub::Validator validator,
                   p2p::pubsub::Handler handler) override {
    std::lock_guard lk(mu_);
    if (fail_subscribe_) return Error{"pubsub: not running"};
    subs_[topic] = {std::move(validator), std::move(handler)};
    return {};
  }
  inline Status Publish(const std::string& topic, Bytes data) override;

  void Protect(const p2p::PeerId& peer, const std::string& tag) override {
    std::lock_guard lk(mu_);
    ++protection_[peer][tag];
  }
  bool Unprotect(const p2p::PeerId& peer, const std::string& tag) override {
    std::lock_guard lk(mu_);
    auto& tags = protection_[peer];
    if (auto it = tags.find(tag); it != tags.end() && --it->second <= 0) tags.erase(it);
    return !tags.empty();
  }
  int ProtectCount(const p2p::PeerId& peer, const std::string& tag) const {
    std::lock_guard lk(mu_);
    auto p = protection_.find(peer);
    if (p == protection_.end()) return 0;
    auto t = p->second.find(tag);
    return t == p->second.end() ? 0 : t->second;
  }

  p2p::Connectedness GetConnectedness(const p2p::PeerId& peer) const override {
    std::lock_guard lk(mu_);
    auto it = connectedness_.find(peer);
    return it == connectedness_.end() ? p2p::Connectedness::kConnected : it->second;
  }
  void SetConnectedness(const p2p::PeerId& peer, p2p::Connectedness c) {
    std::lock_guard lk(mu_);
    connectedness_[peer] = c;
  }
  inline std::vector<p2p::PeerId> ConnectedPeers() const override;
  inline std::vector<p2p::PeerId> Peers() const override;
  // The address the test gave the peer; none by default.
  p2p::Multiaddr Addrs(const p2p::PeerId& peer) const override {
    std::lock_guard lk(mu_);
    auto it = addrs_.find(peer);
    return it == addrs_.end() ? p2p::Multiaddr() : it->second;
  }
  void SetAddrs(const p2p::PeerId& peer, p2p::Multiaddr addr) {
    std::lock_guard lk(mu_);
    addrs_[peer] = std::move(addr);
  }
  std::vector<std::string> PeerProtocols(const p2p::PeerId&) const override { return {}; }

  bool AddAddrs(const p2p::PeerId& peer, const std::vector<p2p::Multiaddr>& addrs,
                std::optional<std::chrono::nanoseconds> ttl) override {
    return store_.AddAddrs(peer, addrs, ttl, clock().Now());
  }
  inline Status Dial(const p2p::PeerId& peer, Deadline deadline) override;
  p2p::discovery::PeerInfo GetPeerInfo(const p2p::PeerId& peer) const override {
    return {peer, store_.DialAddrs(peer, clock().Now())};
  }
  // The time of the peer store; set before the host is used.
  void SetClock(quorvane::Clock& c) {
    std::lock_guard lk(mu_);
    clock_ = &c;
  }
  Status StartMdns(OnPeer on_peer) override {
    std::lock_guard lk(mu_);
    on_mdns_peer_ = std::move(on_peer);
    return mdns_status_;
  }
  Status StartDht(bool client_mode) override {
    std::lock_guard lk(mu_);
    dht_mode_ = client_mode;
    return dht_status_;
  }
  Status Advertise(const std::string& ns) override {
    std::lock_guard lk(mu_);
    advertised_.push_back(ns);
    return {};
  }
  Status FindPeers(const std::string& ns, const OnPeer& each) override {
    std::vector<p2p::discovery::PeerInfo> found;
    {
      std::lock_guard lk(mu_);
      ++find_calls_;
      found = providers_[ns];
    }
    for (const auto& p : found) each(p);
    return {};
  }
  // What the next StartMdns / StartDht answer.
  void SetStartStatus(Status mdns, Status dht) {
    std::lock_guard lk(mu_);
    mdns_status_ = std::move(mdns);
    dht_status_ = std::move(dht);
  }
  // A find of mDNS, delivered on the caller's thread as mDNS's delivery thread would (it may
  // block there); false when mDNS was not started.
  bool MdnsFinds(const p2p::discovery::PeerInfo& p) {
    OnPeer on_peer;
    {
      std::lock_guard lk(mu_);
      on_peer = on_mdns_peer_;
    }
    if (!on_peer) return false;
    on_peer(p);
    return true;
  }
  // The DHT's mode once started (true: client).
  std::optional<bool> DhtMode() const {
    std::lock_guard lk(mu_);
    return dht_mode_;
  }
  std::vector<std::string> Advertised() const {
    std::lock_guard lk(mu_);
    return advertised_;
  }
  // The providers FindPeers reports under `ns`.
  void SetProviders(const std::string& ns, std::vector<p2p::discovery::PeerInfo> peers) {
    std::lock_guard lk(mu_);
    providers_[ns] = std::move(peers);
  }
  int FindCalls() const {
    std::lock_guard lk(mu_);
    return find_calls_;
  }

  // Every Dial call, in order.
  std::vector<p2p::PeerId> Dials() const {
    std::lock_guard lk(mu_);
    return dials_;
  }
  // Runs at the start of each Dial (on the caller's thread): a test may block it.
  void SetBeforeDial(std::function<void(const p2p::PeerId&)> fn) {
    std::lock_guard lk(mu_);
    before_dial_ = std::move(fn);
  }

  // Sends to `peer` fail (false) while set.
  void FailSendsTo(const p2p::PeerId& peer, bool fail) {
    std::lock_guard lk(mu_);
    if (fail) {
      failing_[peer] = true;
    } else {
      failing_.erase(peer);
    }
  }
  // Sends to `peer` hang until their deadline and fail, as to a peer that stopped answering
  // while its connection looks up.
  void Blackhole(const p2p::PeerId& peer, bool on) {
    std::lock_guard lk(mu_);
    if (on) {
      blackholed_.insert(peer);
    } else {
      blackholed_.erase(peer);
    }
  }
  // Subscriptions fail while set.
  void FailSubscribe(bool fail) {
    std::lock_guard lk(mu_);
    fail_subscribe_ = fail;
  }
  // Runs before each send is delivered (on the sender's thread): a test may block it.
  void SetBeforeSend(std::function<void(const p2p::PeerId&, const std::string&)> fn) {
    std::lock_guard lk(mu_);
    before_send_ = std::move(fn);
  }

  // The receiving end, called by the network.
  bool Deliver(const std::string& protocol, const p2p::PeerId& from, const std::string& from_ip,
               const Bytes& message) {
    OneShotHandler h;
    {
      std::lock_guard lk(mu_);
      auto it = handlers_.find(protocol);
      if (it == handlers_.end()) return false;
      h = it->second;
    }
    h(from, message, StreamAddrs{ip_, from_ip});
    return true;
  }
  // As the router does: the validator first, the handler only for what it accepts. False when
  // nobody follows the topic or the validator refused the message.
  bool DeliverGossip(const std::string& topic, const p2p::pubsub::Received& r) {
    Sub s;
    {
      std::lock_guard lk(mu_);
      auto it = subs_.find(topic);
      if (it == subs_.end()) return false;
      s = it->second;
    }
    if (s.validator && !s.validator(r)) return false;
    if (s.handler) s.handler(r);
    return true;
  }

 private:
  struct Sub {
    p2p::pubsub::Validator validator;
    p2p::pubsub::Handler handler;
  };
  FakeMeshNetwork& net_;
  const p2p::PrivateKey key_;
  const p2p::PeerId id_;
  const std::string ip_;
  mutable std::mutex mu_;
  std::map<std::string, OneShotHandler> handlers_;
  std::map<std::string, Sub> subs_;
  std::map<p2p::PeerId, std::map<std::string, int>> protection_;
  std::map<p2p::PeerId, p2p::Connectedness> connectedness_;
  std::map<p2p::PeerId, p2p::Multiaddr> addrs_;
  std::map<p2p::PeerId, bool> failing_;
  std::set<p2p::PeerId> blackholed_;
  bool fail_subscribe_ = false;
  std::function<void(const p2p::PeerId&, const std::string&)> before_send_;
  quorvane::Clock& clock() const {
    std::lock_guard lk(mu_);
    return *clock_;
  }
  quorvane::Clock* clock_ = &quorvane::SystemClock();
  p2p::PeerStore store_;  // its own lock
  std::vector<p2p::PeerId> dials_;
  std::function<void(const p2p::PeerId&)> before_dial_;
  OnPeer on_mdns_peer_;
  Status mdns_status_, dht_status_;
  std::optional<bool> dht_mode_;
  std::vector<std::string> advertised_;
  std::map<std::string, std::vector<p2p::discovery::PeerInfo>> providers_;
  int find_calls_ = 0;
};

class FakeMeshNetwork {
 public:
  // A host at `ip` with a new Secp256k1 identity (or the given one).
  FakeMeshHost& Add(std::string ip, p2p::PrivateKey key = {}) {
    if (!key.valid()) key = *p2p::PrivateKey::GenerateSecp256k1();
    std::lock_guard lk(mu_);
    hosts_.push_back(std::make_unique<FakeMeshHost>(*this, std::move(key), std::move(ip)));
    return *hosts_.back();
  }
  FakeMeshHost* Find(const p2p::PeerId& id) {
    std::lock_guard lk(mu_);
    for (auto& h : hosts_) {
      if (h->id() == id) return h.get();
    }
    return nullptr;
  }
  std::vector<FakeMeshHost*> Hosts() {
    std::lock_guard lk(mu_);
    std::vector<FakeMeshHost*> out;
    for (auto& h : hosts_) out.push_back(h.get());
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<FakeMeshHost>> hosts_;
};

bool FakeMeshHost::SendOneShot(const p2p::PeerId& peer, const std::string& protocol,
                               BuildMessage build, Deadline deadline) {
  std::function<void(const p2p::PeerId&, const std::string&)> before;
  bool blackholed = false;
  {
    std::lock_guard lk(mu_);
    if (failing_.count(peer) != 0) return false;
    before = before_send_;
    blackholed = blackholed_.count(peer) != 0;
  }
  if (blackholed) {
    std::this_thread::sleep_until(deadline);
    return false;
  }
  if (before) before(peer, protocol);
  if (std::chrono::steady_clock::now() > deadline) return false;
  FakeMeshHost* to = net_.Find(peer);
  if (to == nullptr) return false;
  const Bytes message = build(ip_, to->ip());
  return to->Deliver(protocol, id_, ip_, message);
}

Status FakeMeshHost::Publish(const std::string& topic, Bytes data) {
  p2p::pubsub::Received r;
  r.author = id_;
  r.topic = topic;
  r.data = std::move(data);
  for (FakeMeshHost* h : net_.Hosts()) {
    r.received_from = id_;
    h->DeliverGossip(topic, r);
  }
  return {};
}

Status FakeMeshHost::Dial(const p2p::PeerId& peer, Deadline deadline) {
  std::function<void(const p2p::PeerId&)> before;
  {
    std::lock_guard lk(mu_);
    dials_.push_back(peer);
    before = before_dial_;
  }
  if (before) before(peer);
  if (GetConnectedness(peer) == p2p::Connectedness::kConnected) return {};
  if (store_.DialAddrs(peer, clock().Now()).empty()) return Error{"no address known"};
  if (std::chrono::steady_clock::now() > deadline) return Error{"dial timed out"};
  {
    std::lock_guard lk(mu_);
    if (failing_.count(peer) != 0) return Error{"no address answered"};
  }
  if (net_.Find(peer) == nullptr) return Error{"no address answered"};
  SetConnectedness(peer, p2p::Connectedness::kConnected);
  return {};
}

std::vector<p2p::PeerId> FakeMeshHost::ConnectedPeers() const {
  std::vector<p2p::PeerId> out;
  for (const p2p::PeerId& p : Peers()) {
    if (GetConnectedness(p) == p2p::Connectedness::kConnected) out.push_back(p);
  }
  return out;
}

std::vector<p2p::PeerId> FakeMeshHost::Peers() const {
  std::vector<p2p::PeerId> out;
  for (FakeMeshHost* h : net_.Hosts()) {
    if (h != this) out.push_back(h->id());
  }
  return out;
}

}  // namespace quorvane::velmesh::testing
