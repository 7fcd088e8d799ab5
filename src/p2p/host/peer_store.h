// What the host knows about other peers: addresses (each with an expiry), the protocols, key and
// agent that Identify told, when the peer was last seen and how its last dial went. Bounded: when
// full, the least recently seen peer that is neither connected nor protected makes room; with no
// such peer the newcomer is dropped and counted. Thread-safe (one mutex, a leaf).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/crypto/keys.h"
#include "p2p/encoding/multiaddr.h"
#include "p2p/encoding/peer_id.h"

namespace quorvane::p2p {

enum class Connectedness {
  kNotConnected,   // never connected, never dialled
  kConnected,      // an open connection
  kCanConnect,     // had a connection, none open now
  kCannotConnect,  // the last dial failed
};
const char* ConnectednessName(Connectedness c);

struct PeerStoreLimits {
  std::size_t max_peers = 1000;
  std::size_t max_addrs = 16;  // per peer, newest kept
  std::size_t max_protocols = 200;
  // After a failed dial the peer is left alone this long, doubling up to the maximum.
  std::chrono::milliseconds first_backoff{60'000};
  std::chrono::milliseconds max_backoff{600'000};
};

class PeerStore {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  // No expiry.
  static constexpr std::optional<Clock::duration> kForever = std::nullopt;

  struct Addr {
    Multiaddr addr;  // without /p2p/
    std::optional<TimePoint> expires;
  };
  struct Peer {
    std::vector<Addr> addrs;  // oldest first
    std::vector<std::string> protocols;
    std::optional<PublicKey> key;
    std::string agent;
    Connectedness state = Connectedness::kNotConnected;
    bool protected_ = false;
    TimePoint last_seen{};
    std::optional<TimePoint> last_dial_failure;
    std::chrono::milliseconds backoff{0};  // the current back-off after failures in a row
  };

  struct Counters {
    std::uint64_t dropped_newcomers = 0;  // full of connected or protected peers
    std::uint64_t evicted = 0;
    std::uint64_t addrs_expired = 0;
  };

  explicit PeerStore(PeerStoreLimits limits = {}) : limits_(limits) {}

  // Adds addresses (a trailing /p2p/ is dropped; one naming another peer is ignored) with a
  // time to live; known ones get the later expiry. False when the peer could not be stored.
  bool AddAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs,
                std::optional<Clock::duration> ttl, TimePoint now);
  // What Identify told: replaces the listed parts (empty optionals leave them as they are).
  // Identify's addresses are kept for as long as the peer stays connected (no expiry).
  bool SetIdentify(const PeerId& peer, const std::optional<std::vector<Multiaddr>>& addrs,
                   const std::optional<std::vector<std::string>>& protocols,
                   const std::optional<std::string>& agent, TimePoint now);
  bool SetKey(const PeerId& peer, const PublicKey& key, TimePoint now);

  void SetConnected(const PeerId& peer, bool connected, TimePoint now);
  void SetProtected(const PeerId& peer, bool on);
  void DialFailed(const PeerId& peer, TimePoint now);
  // True while the peer is in its back-off after a failed dial.
  bool InBackoff(const PeerId& peer, TimePoint now) const;

  // Addresses to dial, unexpired: non-loopback first unless `local` (the peer is on this host).
  std::vector<Multiaddr> DialAddrs(const PeerId& peer, TimePoint now, bool local = false) const;
  // The first address to show: the first dial address.
  std::optional<Multiaddr> FirstAddr(const PeerId& peer, TimePoint now) const;

  std::optional<Peer> Get(const PeerId& peer) const;
  std::vector<PeerId> Peers() const;
  std::size_t size() const;
  Connectedness State(const PeerId& peer) const;
  Counters counters() const;

  // Drops expired addresses (the host calls it every minute).
  void Sweep(TimePoint now);

 private:
  // The peer's entry, made room for when new; null when the store is full of peers it must keep.
  Peer* Entry(const PeerId& peer, TimePoint now);
  void AddAddrLocked(Peer& p, const Multiaddr& a, std::optional<TimePoint> expires);

  PeerStoreLimits limits_;
  mutable std::mutex mu_;
  std::unordered_map<PeerId, Peer> peers_;
  Counters counters_;
};

}  // namespace quorvane::p2p
