/*
 * Keeps known peers in buckets by how many leading hash bits they share with the local node, and
 * keeps expiring provider records by key. Add, Seen and Replace maintain each bucket in order of
 * last contact, so the front is the candidate for eviction; Closest ignores that order and ranks
 * all peers by XOR distance. In the store, Add and Get take the current time from the caller, and
 * Sweep frees what has expired. Running totals are kept beside both containers and must change
 * together with them.
 */
#include "p2p/kad/routing_table.h"

#include <algorithm>
#include <bit>

#include "p2p/crypto/primitives.h"

namespace quorvane::p2p::kad {

KadId KadIdOf(BytesView bytes) {
  const auto h = Sha256(bytes);
  KadId out{};
  std::copy(h.begin(), h.end(), out.begin());
  return out;
}

int CommonPrefixLength(const KadId& a, const KadId& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::uint8_t x = a[i] ^ b[i];
    // Example: if the first bytes are equal and the second bytes differ by XOR 0x10, the result is
    // 8 + 3 = 11 shared bits.
    if (x != 0) return static_cast<int>(i * 8) + std::countl_zero(x);
  }
  return 256;
}

bool Closer(const KadId& a, const KadId& b, const KadId& target) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    // The first differing byte decides, as in comparing big-endian numbers. With target 0x04, 0x05
    // is at distance 1 and 0x03 at distance 7, so 0x05 is closer.
    const std::uint8_t da = a[i] ^ target[i];
    const std::uint8_t db = b[i] ^ target[i];
    if (da != db) return da < db;
  }
  // Equal distances must give false: the sorts and searches built on this need a strict ordering.
  return false;
}

// The id is hashed from the member, not from the moved-from parameter; this relies on self_ being
// declared before self_id_.
RoutingTable::RoutingTable(PeerId self) : self_(std::move(self)), self_id_(KadIdOf(self_)) {}

std::size_t RoutingTable::BucketOf(const KadId& id) const {
  // Equal ids share 256 bits, one past the last bucket index, hence the limit of 255.
  return static_cast<std::size_t>(std::min(CommonPrefixLength(self_id_, id), 255));
}

RoutingTable::AddResult RoutingTable::Add(const PeerId& peer, std::optional<PeerId>* oldest) {
  if (peer == self_) return AddResult::kSelf;
  std::lock_guard lk(mu_);
  auto& b = buckets_[BucketOf(KadIdOf(peer))];
  auto it = std::find(b.begin(), b.end(), peer);
  if (it != b.end()) {
    // Moving the peer to the back marks it as most recently seen; size_ stays as it is.
    b.erase(it);
    b.push_back(peer);
    return AddResult::kRefreshed;
  }
  if (b.size() >= kBucketSize) {
    if (oldest) *oldest = b.front();
    return AddResult::kBucketFull;
  }
  b.push_back(peer);
  ++size_;
  return AddResult::kAdded;
}

void RoutingTable::Seen(const PeerId& peer) {
  std::lock_guard lk(mu_);
  auto& b = buckets_[BucketOf(KadIdOf(peer))];
  auto it = std::find(b.begin(), b.end(), peer);
  if (it == b.end()) return;
  b.erase(it);
  b.push_back(peer);
}

// If the stale peer is already gone, the newcomer is not added. The two may belong to different
// buckets; then the stale one is still removed, and the newcomer joins its own bucket if it is
// absent there and there is room.
void RoutingTable::Replace(const PeerId& stale, const PeerId& newcomer) {
  if (newcomer == self_) return;
  std::lock_guard lk(mu_);
  auto& b = buckets_[BucketOf(KadIdOf(stale))];
  auto it = std::find(b.begin(), b.end(), stale);
  if (it == b.end()) return;
  b.erase(it);
  --size_;
  auto& nb = buckets_[BucketOf(KadIdOf(newcomer))];
  if (std::find(nb.begin(), nb.end(), newcomer) != nb.end() || nb.size() >= kBucketSize) return;
  nb.push_back(newcomer);
  ++size_;
}

void RoutingTable::Remove(const PeerId& peer) {
  std::lock_guard lk(mu_);
  auto& b = buckets_[BucketOf(KadIdOf(peer))];
  auto it = std::find(b.begin(), b.end(), peer);
  if (it == b.end()) return;
  b.erase(it);
  --size_;
}

bool RoutingTable::Contains(const PeerId& peer) const {
  std::lock_guard lk(mu_);
  const auto& b = buckets_[BucketOf(KadIdOf(peer))];
  return std::find(b.begin(), b.end(), peer) != b.end();
}

std::vector<PeerId> RoutingTable::Closest(const KadId& target, std::size_t n) const {
  std::vector<std::pair<KadId, PeerId>> all;
  {
    // The peers are copied under the lock and sorted after it is released, so a lookup does not
    // hold up updates for the length of the sort.
    std::lock_guard lk(mu_);
    all.reserve(size_);
    for (const auto& b : buckets_) {
      for (const auto& p : b) all.emplace_back(KadIdOf(p), p);
    }
  }
  const std::size_t keep = std::min(n, all.size());
  // Only the first keep places need ordering, and keep is limited to the number of peers, so an n
  // larger than the table is fine.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(),
                    [&](const auto& x, const auto& y) { return Closer(x.first, y.first, target); });
  std::vector<PeerId> out;
  for (std::size_t i = 0; i < keep; ++i) out.push_back(all[i].second);
  return out;
}

std::size_t RoutingTable::size() const {
  std::lock_guard lk(mu_);
  return size_;
}

bool ProviderStore::Add(const Bytes& key, const PeerId& id, std::vector<Multiaddr> addrs,
                        Clock::time_point now) {
  std::lock_guard lk(mu_);
  // This creates an empty list for an unknown key, which the refusal path below has to erase again
  // so that refused keys leave nothing behind.
  auto& list = by_key_[key];
  for (auto& r : list) {
    if (r.id != id) continue;
    // A refresh comes before the capacity test, so a known provider can renew even when the key or
    // the store is full. An empty address list keeps the old addresses.
    r.expires = now + kTtl;
    if (!addrs.empty()) r.addrs = std::move(addrs);
    return true;
  }
  // Expired records count towards both limits until Sweep removes them.
  if (list.size() >= kPerKey || total_ >= kTotal) {
    ++dropped_;
    if (list.empty()) by_key_.erase(key);
    return false;
  }
  list.push_back({id, std::move(addrs), now + kTtl});
  ++total_;
  return true;
}

std::vector<ProviderRecord> ProviderStore::Get(const Bytes& key, Clock::time_point now,
                                               std::size_t n) const {
  std::vector<ProviderRecord> out;
  std::lock_guard lk(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return out;
  for (const auto& r : it->second) {
    // A record is dead from the exact moment it expires, the same test as in Sweep. It is passed
    // over here but not removed, and does not count towards n.
    if (r.expires <= now) continue;
    if (out.size() >= n) break;
    out.push_back(r);
  }
  return out;
}

void ProviderStore::Sweep(Clock::time_point now) {
  std::lock_guard lk(mu_);
  for (auto it = by_key_.begin(); it != by_key_.end();) {
    auto& list = it->second;
    const auto before = list.size();
    std::erase_if(list, [&](const ProviderRecord& r) { return r.expires <= now; });
    total_ -= before - list.size();
    // Erasing a map entry invalidates its iterator, so the walk continues from the one erase
    // returns.
    it = list.empty() ? by_key_.erase(it) : std::next(it);
  }
}

std::size_t ProviderStore::size() const {
  std::lock_guard lk(mu_);
  return total_;
}

std::uint64_t ProviderStore::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

}  // namespace quorvane::p2p::kad
