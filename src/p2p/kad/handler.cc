/*
 * Turns one decoded request from a known sender into an outcome and, for replies, a message to
 * send back. Handle switches on the request type; both lookup requests share CloserPeers, which
 * takes ids from the routing table and addresses from the callback, and ToKadPeer puts a peer into
 * message form. The mutex guards just the counters and is not held while the table, the store or
 * the callback is called.
 */
#include "p2p/kad/handler.h"

namespace quorvane::p2p::kad {

KadPeer Handler::ToKadPeer(const PeerId& id, const std::vector<Multiaddr>& addrs) {
  KadPeer p;
  p.id = id.bytes();
  for (const auto& a : addrs) {
    if (p.addrs.size() >= kMaxAddrsPerPeer) break;
    // The id already travels in its own field, so the address goes out without its peer id part.
    p.addrs.push_back(a.WithoutPeerId().bytes());
  }
  return p;
}

std::vector<KadPeer> Handler::CloserPeers(const Bytes& key, const PeerId& sender) const {
  std::vector<KadPeer> out;
  // One more than needed: the asker itself is left out of its own answer.
  for (const auto& id : table_.Closest(KadIdOf(key), kBucketSize + 1)) {
    // If the asker is among the 21 ids, skipping it leaves 20; if it is not, the size test drops
    // the 21st.
    if (id == sender || out.size() >= kBucketSize) continue;
    const auto addrs = addrs_of_ ? addrs_of_(id) : std::vector<Multiaddr>{};
    // A peer dropped here is not replaced by a farther one, so the answer can hold fewer than 20
    // entries, and none at all when no callback was given.
    if (addrs.empty()) continue;
    out.push_back(ToKadPeer(id, addrs));
  }
  return out;
}

Handler::Answer Handler::Handle(const PeerId& sender, const Message& req, Clock::time_point now) {
  {
    // This lock must end before the switch: some branches lock mu_ again, and std::mutex is not
    // recursive.
    std::lock_guard lk(mu_);
    ++counters_.requests;
  }
  Answer a;
  switch (req.type) {
    case MessageType::kPutValue:
    case MessageType::kGetValue: {
      std::lock_guard lk(mu_);
      ++counters_.resets;
      a.outcome = Outcome::kReset;
      return a;
    }
    case MessageType::kPing:
      a.outcome = Outcome::kReply;
      a.reply.type = MessageType::kPing;
      return a;
    case MessageType::kFindNode:
      a.outcome = Outcome::kReply;
      a.reply.type = MessageType::kFindNode;
      a.reply.key = req.key;
      a.reply.closer = CloserPeers(req.key, sender);
      return a;
    case MessageType::kGetProviders: {
      a.outcome = Outcome::kReply;
      a.reply.type = MessageType::kGetProviders;
      a.reply.key = req.key;
      // The store may hold up to 64 records for a key, but a decoder keeps 20 provider entries, so
      // no more are sent.
      for (const auto& r : providers_.Get(req.key, now, kMaxPeersUsed)) {
        a.reply.providers.push_back(ToKadPeer(r.id, r.addrs));
      }
      a.reply.closer = CloserPeers(req.key, sender);
      return a;
    }
    case MessageType::kAddProvider: {
      std::uint64_t added = 0, ignored = 0;
      for (const auto& p : req.providers) {
        auto id = PeerId::FromBytes(p.id);
        std::vector<Multiaddr> addrs;
        for (const auto& b : p.addrs) {
          if (auto m = Multiaddr::FromBytes(b); m && m->TcpEndpoint()) {
            addrs.push_back(m->WithoutPeerId());
          }
        }
        // Only the sender may name itself a provider, and only with somewhere to reach it.
        if (!id || *id != sender || addrs.empty() || req.key.empty()) {
          ++ignored;
          continue;
        }
        if (providers_.Add(req.key, sender, std::move(addrs), now)) {
          ++added;
        } else {
          ++ignored;
        }
      }
      // Tallied locally and added once here, so mu_ is never held together with the store's own
      // lock.
      std::lock_guard lk(mu_);
      counters_.providers_added += added;
      counters_.providers_ignored += ignored;
      a.outcome = Outcome::kNoReply;
      return a;
    }
  }
  return a;
}

HandlerCounters Handler::counters() const {
  std::lock_guard lk(mu_);
  return counters_;
}

}  // namespace quorvane::p2p::kad
