// The Kademlia routing table and provider store. Distances are the XOR of SHA-256 digests (of
// peer ID bytes, or of a key's bytes). Each class has one mutex; neither is held across a call
// out.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "p2p/encoding/multiaddr.h"
#include "p2p/encoding/peer_id.h"

namespace quorvane::p2p::kad {

using KadId = std::array<std::uint8_t, 32>;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kBucketSize = 20;  // K
inline constexpr std::size_t kBuckets = 256;

KadId KadIdOf(BytesView bytes);  // SHA-256
inline KadId KadIdOf(const PeerId& p) { return KadIdOf(p.bytes()); }
// Number of leading bits `a` and `b` share (256 when equal).
int CommonPrefixLength(const KadId& a, const KadId& b);
// True when `a` is closer to `target` than `b`.
bool Closer(const KadId& a, const KadId& b, const KadId& target);

class RoutingTable {
 public:
  explicit RoutingTable(PeerId self);

  enum class AddResult { kAdded, kRefreshed, kBucketFull, kSelf };
  // Adds or refreshes `peer`. With its bucket full, nothing changes and `*oldest` names the
  // least recently seen entry: the caller pings it and then calls Replace or Seen.
  AddResult Add(const PeerId& peer, std::optional<PeerId>* oldest = nullptr);
  // `peer` answered: it becomes the most recently seen of its bucket.
  void Seen(const PeerId& peer);
  // Puts `newcomer` in place of `stale` (which did not answer its ping).
  void Replace(const PeerId& stale, const PeerId& newcomer);
  void Remove(const PeerId& peer);
  bool Contains(const PeerId& peer) const;

  // The `n` known peers closest to `target`, closest first.
  std::vector<PeerId> Closest(const KadId& target, std::size_t n = kBucketSize) const;
  std::size_t size() const;

 private:
  std::size_t BucketOf(const KadId& id) const;

  PeerId self_;
  KadId self_id_;
  mutable std::mutex mu_;
  // Least recently seen first.
  std::array<std::deque<PeerId>, kBuckets> buckets_;
  std::size_t size_ = 0;
};

struct ProviderRecord {
  PeerId id;
  std::vector<Multiaddr> addrs;
  Clock::time_point expires;
};

class ProviderStore {
 public:
  static constexpr std::size_t kPerKey = 64;
  static constexpr std::size_t kTotal = 10'000;
  static constexpr std::chrono::hours kTtl{48};

  // Adds or refreshes; a newcomer to a full key (or a full store) is dropped and counted.
  bool Add(const Bytes& key, const PeerId& id, std::vector<Multiaddr> addrs, Clock::time_point now);
  // The live providers of `key`, at most `n`.
  std::vector<ProviderRecord> Get(const Bytes& key, Clock::time_point now,
                                  std::size_t n = kPerKey) const;
  void Sweep(Clock::time_point now);
  std::size_t size() const;
  std::uint64_t dropped() const;

 private:
  mutable std::mutex mu_;
  std::map<Bytes, std::vector<ProviderRecord>> by_key_;
  std::size_t total_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace quorvane::p2p::kad
