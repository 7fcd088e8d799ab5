/*
 * Keeps one record per peer in a hash map behind a single mutex, and works on the time its callers
 * pass in rather than reading a clock. Writers that may add a peer go through Entry, which evicts
 * when the store is full and returns null when nothing may be evicted; readers and SetProtected
 * never create a record. Address lists run from oldest to newest, so trimming cuts the front and
 * dialling reads from the back. Expired addresses are skipped when dialling and removed by Sweep.
 */
#include "p2p/host/peer_store.h"

#include <algorithm>

namespace quorvane::p2p {

const char* ConnectednessName(Connectedness c) {
  switch (c) {
    case Connectedness::kNotConnected:
      return "NotConnected";
    case Connectedness::kConnected:
      return "Connected";
    case Connectedness::kCanConnect:
      return "CanConnect";
    case Connectedness::kCannotConnect:
      return "CannotConnect";
  }
  // Reached only by a value outside the enumerators; having no default label lets compilers warn
  // when a new enumerator is not handled.
  return "NotConnected";
}

namespace {

bool IsLoopback(const Multiaddr& a) {
  auto ep = a.TcpEndpoint();
  if (!ep) {
    const auto comps = a.Components();
    if (comps.empty()) return false;
    const auto& c = comps.front();
    if (c.protocol == MultiaddrProtocol::kIp4)
      return !c.value.empty() && uint8_t(c.value[0]) == 127;
    if (c.protocol == MultiaddrProtocol::kIp6) {
      return c.value.size() == 16 && c.value.substr(0, 15) == std::string(15, '\0') &&
             c.value[15] == 1;
    }
    return false;
  }
  if (!ep->v6) return ep->addr[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ep->addr[i] != 0) return false;
  }
  return ep->addr[15] == 1;
}

// The expiry instant itself counts as expired; an address without expiry never does.
bool Expired(const PeerStore::Addr& a, PeerStore::TimePoint now) {
  return a.expires && *a.expires <= now;
}

}  // namespace

// Caller holds mu_. The pointer stays good until that record is erased, as growth of an
// unordered_map does not move its elements. An existing record keeps its last_seen, so callers for
// whom the call is a sign of life set it themselves.
PeerStore::Peer* PeerStore::Entry(const PeerId& peer, TimePoint now) {
  if (auto it = peers_.find(peer); it != peers_.end()) return &it->second;
  if (peers_.size() >= limits_.max_peers) {
    auto victim = peers_.end();
    // Linear scan for the smallest last_seen, run just when a new peer meets a full store.
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (it->second.state == Connectedness::kConnected || it->second.protected_) continue;
      if (victim == peers_.end() || it->second.last_seen < victim->second.last_seen) victim = it;
    }
    if (victim == peers_.end()) {
      ++counters_.dropped_newcomers;
      return nullptr;
    }
    peers_.erase(victim);
    ++counters_.evicted;
  }
  Peer& p = peers_[peer];
  p.last_seen = now;
  return &p;
}

// Caller holds mu_. The position in the list is the address's age, so a repeated address has to
// move to the back.
void PeerStore::AddAddrLocked(Peer& p, const Multiaddr& a, std::optional<TimePoint> expires) {
  auto it =
      std::find_if(p.addrs.begin(), p.addrs.end(), [&](const Addr& x) { return x.addr == a; });
  if (it != p.addrs.end()) {
    // Known: it becomes the newest, with the later expiry ("forever" wins).
    Addr known = *it;
    // The copy above must come first, since erasing invalidates the iterator.
    p.addrs.erase(it);
    if (!known.expires || !expires) {
      known.expires.reset();
    } else {
      known.expires = std::max(*known.expires, *expires);
    }
    p.addrs.push_back(std::move(known));
    return;
  }
  p.addrs.push_back({a, expires});
  if (p.addrs.size() > limits_.max_addrs) {
    // Cuts from the front whatever the expiry: with a limit of 16, a 17th address pushes out the
    // oldest even if that one was permanent.
    p.addrs.erase(p.addrs.begin(), p.addrs.begin() + (p.addrs.size() - limits_.max_addrs));
  }
}

// True means the peer has a record, not that an address was added: a list whose entries are all
// skipped still returns true.
bool PeerStore::AddAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs,
                         std::optional<Clock::duration> ttl, TimePoint now) {
  std::lock_guard lk(mu_);
  Peer* p = Entry(peer, now);
  if (!p) return false;
  const std::optional<TimePoint> expires =
      ttl ? std::optional<TimePoint>(now + *ttl) : std::nullopt;
  for (const auto& a : addrs) {
    if (auto id = a.PeerIdComponent(); id && *id != peer) continue;
    const Multiaddr plain = a.WithoutPeerId();
    // An address made of nothing but the peer id is empty once that is removed.
    if (plain.empty()) continue;
    AddAddrLocked(*p, plain, expires);
  }
  return true;
}

// An engaged but empty list differs from an absent one: it clears the protocols or the permanent
// addresses.
bool PeerStore::SetIdentify(const PeerId& peer, const std::optional<std::vector<Multiaddr>>& addrs,
                            const std::optional<std::vector<std::string>>& protocols,
                            const std::optional<std::string>& agent, TimePoint now) {
  std::lock_guard lk(mu_);
  Peer* p = Entry(peer, now);
  if (!p) return false;
  p->last_seen = now;
  if (protocols) {
    p->protocols = *protocols;
    if (p->protocols.size() > limits_.max_protocols) p->protocols.resize(limits_.max_protocols);
  }
  if (agent) p->agent = *agent;
  if (addrs) {
    // The peer's own list replaces the permanent addresses; what discovery found stays until it
    // expires.
    std::erase_if(p->addrs, [](const Addr& a) { return !a.expires; });
    // Runs after the erase so that the old permanent entries are gone. A listed address that
    // survived with an expiry becomes permanent here, and the last one listed ends up newest.
    for (const auto& a : *addrs) {
      if (auto id = a.PeerIdComponent(); id && *id != peer) continue;
      AddAddrLocked(*p, a.WithoutPeerId(), std::nullopt);
    }
  }
  return true;
}

bool PeerStore::SetKey(const PeerId& peer, const PublicKey& key, TimePoint now) {
  std::lock_guard lk(mu_);
  Peer* p = Entry(peer, now);
  if (!p) return false;
  p->key = key;
  return true;
}

// Both directions refresh last_seen, so after a disconnect the eviction age counts from that
// moment. Connecting clears the back-off, and the next failure starts again at first_backoff.
void PeerStore::SetConnected(const PeerId& peer, bool connected, TimePoint now) {
  std::lock_guard lk(mu_);
  Peer* p = Entry(peer, now);
  if (!p) return;
  p->last_seen = now;
  if (connected) {
    p->state = Connectedness::kConnected;
    p->last_dial_failure.reset();
    p->backoff = std::chrono::milliseconds(0);
  } else if (p->state == Connectedness::kConnected) {
    p->state = Connectedness::kCanConnect;
  }
}

// An unknown peer is ignored and gets no record.
void PeerStore::SetProtected(const PeerId& peer, bool on) {
  std::lock_guard lk(mu_);
  if (auto it = peers_.find(peer); it != peers_.end()) it->second.protected_ = on;
}

// With the default limits, failures in a row wait 60, 120, 240, 480 and then 600 s, as 960 is
// capped. A failure during an open connection leaves the state alone, but its back-off applies if
// the connection closes before it ends.
void PeerStore::DialFailed(const PeerId& peer, TimePoint now) {
  std::lock_guard lk(mu_);
  Peer* p = Entry(peer, now);
  if (!p) return;
  if (p->state != Connectedness::kConnected) p->state = Connectedness::kCannotConnect;
  p->last_dial_failure = now;
  p->backoff = p->backoff.count() == 0 ? limits_.first_backoff
                                       : std::min(p->backoff * 2, limits_.max_backoff);
}

// The end is exclusive: after a failure at 0 s with a 60 s back-off, a dial at exactly 60 s is
// allowed.
bool PeerStore::InBackoff(const PeerId& peer, TimePoint now) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end() || !it->second.last_dial_failure) return false;
  if (it->second.state == Connectedness::kConnected) return false;
  return now < *it->second.last_dial_failure + it->second.backoff;
}

std::vector<Multiaddr> PeerStore::DialAddrs(const PeerId& peer, TimePoint now, bool local) const {
  std::vector<Multiaddr> near, far;
  std::lock_guard lk(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return {};
  // Newest first: a fresh address is likelier to answer.
  for (auto a = it->second.addrs.rbegin(); a != it->second.addrs.rend(); ++a) {
    if (Expired(*a, now)) continue;
    (IsLoopback(a->addr) ? near : far).push_back(a->addr);
  }
  auto& first = local ? near : far;
  auto& second = local ? far : near;
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Takes no lock itself: DialAddrs locks mu_, which is not recursive.
std::optional<Multiaddr> PeerStore::FirstAddr(const PeerId& peer, TimePoint now) const {
  auto all = DialAddrs(peer, now);
  if (all.empty()) return std::nullopt;
  return all.front();
}

// Returns a copy, usable without the lock; it may still hold expired addresses that Sweep has not
// removed.
std::optional<PeerStore::Peer> PeerStore::Get(const PeerId& peer) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::vector<PeerId> PeerStore::Peers() const {
  std::lock_guard lk(mu_);
  std::vector<PeerId> out;
  out.reserve(peers_.size());
  for (const auto& [id, p] : peers_) out.push_back(id);
  // Hash map order is unspecified, so sorting gives callers a stable list.
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t PeerStore::size() const {
  std::lock_guard lk(mu_);
  return peers_.size();
}

Connectedness PeerStore::State(const PeerId& peer) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? Connectedness::kNotConnected : it->second.state;
}

PeerStore::Counters PeerStore::counters() const {
  std::lock_guard lk(mu_);
  return counters_;
}

// Removes addresses only. A peer left with none keeps its record until Entry evicts it.
void PeerStore::Sweep(TimePoint now) {
  std::lock_guard lk(mu_);
  for (auto& [id, p] : peers_) {
    counters_.addrs_expired +=
        std::erase_if(p.addrs, [&](const Addr& a) { return Expired(a, now); });
  }
}

}  // namespace quorvane::p2p
