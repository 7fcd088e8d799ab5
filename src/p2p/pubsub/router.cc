/*
 * Spreads signed topic messages between peers. Frames enter through HandleFrame, which updates the
 * sender's topics, passes publications to HandleMessage and hands the control data of meshsub
 * peers to HandleControl. HandleMessage drops repeats and starts verification, possibly on another
 * thread; Accept takes the result, caches and delivers the message and calls Forward. Publish
 * caches and delivers our own messages without that verification. These paths share the topic
 * meshes, the seen set, the message cache and the backoffs without locks, so they must run on one
 * thread, with Heartbeat called regularly to repair and expire that state.
 */
#include "p2p/pubsub/router.h"

#include <time.h>

#include <algorithm>

#include "p2p/crypto/primitives.h"
#include "p2p/pubsub/sign.h"
#include "zell/logp.h"

namespace quorvane::p2p::pubsub {

namespace {

void LogDebug(const std::string& msg) {
  if (zell::LogEnabled(zell::Level::kDebug, "pubsub"))
    zell::Log(zell::Level::kDebug, "pubsub", msg);
}

// Sequence numbers start at the wall clock in nanoseconds, so a restarted node does not reuse
// the ids of its previous life (read only; this never sets the clock).
std::uint64_t InitialSeqno() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Widening before the multiplication keeps the arithmetic in unsigned 64 bits: 2 s and 5 ns give
  // 2,000,000,005.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t RandomSeed() {
  std::uint64_t s = 0;
  RandomBytes(reinterpret_cast<std::uint8_t*>(&s), sizeof s);
  return s;
}

}  // namespace

// self_ is derived from identity_ after the move, which works because identity_ is declared, and
// so initialized, before it.
Router::Router(PrivateKey identity, Env env, RouterOptions options)
    : identity_(std::move(identity)),
      self_(identity_.ToPeerId()),
      env_(std::move(env)),
      opts_(options),
      seqno_(InitialSeqno()),
      rng_(RandomSeed()) {
  // Accept and Publish write to mcache_windows_.front(), so the deque must not be empty. Heartbeat
  // keeps it that way as long as the mcache_windows option is at least 1.
  mcache_windows_.emplace_back();
}

Router::TimePoint Router::Now() const { return env_.now ? env_.now() : Clock::now(); }

// Drops the RPC without an error when it is empty, when no send callback is set or when our stream
// to the peer is not open. HandleControl relies on this to pass a reply it may not have filled in.
void Router::Send(const PeerId& peer, const Rpc& rpc) {
  if (rpc.empty() || !env_.send) return;
  auto it = peers_.find(peer);
  if (it == peers_.end() || !it->second.can_send) return;
  env_.send(peer, FrameRpc(rpc));
}

void Router::AddPeer(const PeerId& peer, PeerProto proto, bool outbound) {
  // The entry may already exist because HandleFrame creates one for an unknown sender. Reusing it
  // keeps the topics the peer has announced so far.
  PeerState& ps = peers_[peer];
  ps.proto = proto;
  ps.can_send = true;
  ps.outbound = outbound;
  Rpc hello;
  for (const auto& [t, topic] : topics_) hello.subscriptions.push_back({true, t});
  Send(peer, hello);
}

void Router::RemovePeer(const PeerId& peer) {
  peers_.erase(peer);
  for (auto& [t, topic] : topics_) topic.mesh.erase(peer);
}

void Router::HandleFrame(const PeerId& from, PeerProto proto, BytesView body) {
  std::size_t oversize = 0;
  auto rpc = DecodeRpc(body, &oversize);
  // Counted before the result is checked, so the number is kept even if the rest of the frame
  // fails to decode.
  counters_.messages_oversize += oversize;
  // A peer's first frame can arrive before AddPeer. The new entry has can_send false, so its
  // topics are recorded but nothing is sent to it yet.
  auto [it, fresh] = peers_.try_emplace(from);
  if (fresh) it->second.proto = proto;
  if (!rpc) {
    ++counters_.frames_bad;
    LogDebug("frame from " + from.ToString() + ": " + rpc.message());
    // A frame that does not decode counts towards the same per-minute limit as an invalid message.
    Invalid(from);
    return;
  }
  for (const auto& s : rpc->subscriptions) {
    auto p = peers_.find(from);
    if (p == peers_.end()) return;  // disconnected meanwhile
    PeerState& ps = p->second;
    if (s.subscribe) {
      // At the cap only new topics are refused; repeating a subscription already held is harmless.
      // With the default of 64, the 65th distinct topic is skipped and the rest of the frame is
      // still handled.
      if (ps.topics.size() >= opts_.max_topics_per_peer && !ps.topics.count(s.topic)) {
        ++counters_.subscriptions_over_cap;
        continue;
      }
      ps.topics.insert(s.topic);
    } else {
      ps.topics.erase(s.topic);
      if (auto t = topics_.find(s.topic); t != topics_.end()) t->second.mesh.erase(from);
    }
  }
  for (auto& m : rpc->publish) {
    // Without offload and post, HandleMessage finishes inline and may remove the sender through
    // Invalid, so the peer is looked up again before each message.
    if (!peers_.count(from)) return;
    HandleMessage(from, std::move(m));
  }
  if (!rpc->control.empty()) {
    auto p = peers_.find(from);
    if (p != peers_.end() && p->second.proto == PeerProto::kMeshsub) {
      HandleControl(from, p->second, rpc->control);
    }
  }
}

// Returns false for an id already known. A new id goes into seen_ and to the back of seen_order_,
// whose age order lets both the cap here and the expiry in Heartbeat evict from the front.
bool Router::MarkSeen(const Bytes& id) {
  if (!seen_.insert(id).second) return false;
  seen_order_.emplace_back(Now(), id);
  while (seen_.size() > opts_.seen_cap) {
    seen_.erase(seen_order_.front().second);
    seen_order_.pop_front();
  }
  return true;
}

// The topic lookup, the duplicate check and the queue limit come before the signature check, so
// repeats and unfollowed topics cost no verification.
void Router::HandleMessage(const PeerId& from, Message m) {
  auto t = topics_.find(m.topic);
  if (t == topics_.end()) {
    ++counters_.messages_unsubscribed;
    return;
  }
  const Bytes id = MessageId(m);
  if (id.empty()) {
    // No author key to name it by: nothing can vouch for it.
    ++counters_.messages_invalid;
    Invalid(from);
    return;
  }
  // The promise is settled by any copy of the message, even a duplicate or one that later fails
  // its checks, so Heartbeat will not count it as unanswered.
  promises_.erase(id);
  if (!MarkSeen(id)) {
    ++counters_.messages_duplicate;
    return;
  }
  if (pending_ >= opts_.validation_queue) {
    // Forget it so that a later copy gets its chance.
    seen_.erase(id);
    ++counters_.validation_queue_full;
    return;
  }
  // Raised before the job starts because Accept lowers it again, and with inline execution that
  // happens before this method returns.
  ++pending_;
  // The job moves `m` on into `done`, so it must run only once. The validator is copied in, so a
  // later Subscribe that replaces it does not affect messages already being checked.
  auto job = [this, alive = std::weak_ptr<bool>(alive_), from, m = std::move(m), id,
              validator = t->second.validator]() mutable {
    auto v = VerifySigned(m);
    bool valid = false;
    // Starting as an error lets Accept tell a failed signature check (no author) from a
    // validator's refusal (author known, `valid` false).
    Result<PeerId> author = Error{v ? "" : v.message()};
    if (v) {
      author = v->author;
      Received r{v->author, from, m.topic, m.data.value_or(Bytes()), *m.seqno};
      valid = !validator || validator(r);
    }
    auto done = [this, alive, from, m = std::move(m), id, author = std::move(author),
                 valid]() mutable {
      // If the router is gone by the time a posted job runs, `this` dangles; the weak pointer is
      // tested before any member is used.
      if (alive.expired()) return;
      Accept(from, m, id, std::move(author), valid);
    };
    // When offload is set, post must be set too; otherwise Accept would change router state on the
    // worker's thread.
    if (env_.post) {
      env_.post(std::move(done));
    } else {
      done();
    }
  };
  if (env_.offload) {
    // The job owns copies of what it needs; it only touches the router again through `post`,
    // and the owner keeps the router alive until its offloaded work has drained.
    auto shared = std::make_shared<decltype(job)>(std::move(job));
    // The job will not run, so Accept will not either: the pending count and the seen mark have to
    // be undone here.
    if (!env_.offload([shared] { (*shared)(); })) {
      --pending_;
      seen_.erase(id);
      ++counters_.validation_queue_full;
    }
  } else {
    job();
  }
}

// Second half of HandleMessage, back on the router's thread. The pending slot is freed first, so
// every early return below leaves the count right.
void Router::Accept(const PeerId& from, const Message& m, const Bytes& id, Result<PeerId> author,
                    bool valid) {
  if (pending_ > 0) --pending_;
  if (!author) {
    ++counters_.messages_invalid;
    LogDebug("message from " + from.ToString() + " refused: " + author.message());
    Invalid(from);
    return;
  }
  if (!valid) {
    ++counters_.messages_rejected;
    Invalid(from);
    return;
  }
  // Looked up afresh because the topic map may have changed during validation. The handler used is
  // therefore the current one, not the one set when the message arrived.
  auto t = topics_.find(m.topic);
  if (t == topics_.end()) return;  // unsubscribed meanwhile
  mcache_[id] = Cached{m, {}};
  mcache_windows_.front().push_back(id);
  ++counters_.messages_delivered;
  if (t->second.handler) {
    Received r{*author, from, m.topic, m.data.value_or(Bytes()), *m.seqno};
    auto call = [h = t->second.handler, r = std::move(r)] { h(r); };
    if (env_.deliver) {
      env_.deliver(std::move(call));
    } else {
      call();
    }
  }
  Forward(from, *author, m);
}

// Skips the neighbour that sent the message and its author, since both have it. Floodsub peers get
// every message of a topic they follow; meshsub peers only if they are in our mesh, the others
// learning of it through IHAVE gossip.
void Router::Forward(const PeerId& from, const PeerId& author, const Message& m) {
  Rpc rpc;
  rpc.publish.push_back(m);
  // Encoded once and reused for each recipient, which is why this calls env_.send directly instead
  // of Send.
  const Bytes frame = FrameRpc(rpc);
  auto t = topics_.find(m.topic);
  for (const auto& [id, ps] : peers_) {
    if (id == from || id == author || !ps.can_send || !ps.topics.count(m.topic)) continue;
    const bool to_it =
        ps.proto == PeerProto::kFloodsub || (t != topics_.end() && t->second.mesh.count(id) != 0);
    if (!to_it) continue;
    ++counters_.messages_forwarded;
    if (env_.send) env_.send(id, frame);
  }
}

// Keeps a sliding one-minute window of offences per peer. With the default limit of 10, the
// eleventh within a minute disconnects. The peer's entry may be erased on return, so callers must
// not go on using references or iterators to it.
void Router::Invalid(const PeerId& from) {
  auto it = peers_.find(from);
  if (it == peers_.end()) return;
  const auto now = Now();
  auto& q = it->second.invalid;
  while (!q.empty() && now - q.front() >= std::chrono::minutes(1)) q.pop_front();
  q.push_back(now);
  if (q.size() > opts_.max_invalid_per_minute) {
    ++counters_.peers_disconnected;
    LogDebug("disconnecting " + from.ToString() + ": too many invalid messages");
    // The peer's state is removed before the callback, so a disconnect handler that calls
    // RemovePeer again finds nothing left to do.
    RemovePeer(from);
    if (env_.disconnect) env_.disconnect(from);
  }
}

// Answers to the whole control block are gathered in one RPC and sent at the end.
void Router::HandleControl(const PeerId& from, PeerState& ps, const Control& c) {
  const auto now = Now();
  Rpc reply;
  // IHAVE: ask for what we have not seen, within the per-heartbeat budget.
  ControlIWant want;
  for (const auto& h : c.ihave) {
    if (!topics_.count(h.topic)) continue;
    // Only IHAVEs for topics we follow use up the budget, which Heartbeat resets. With the default
    // of 10, the eleventh and later ones in a beat are ignored.
    if (ps.ihaves_this_beat >= opts_.max_ihave_per_heartbeat) break;
    ++ps.ihaves_this_beat;
    for (const auto& id : h.ids) {
      if (want.ids.size() >= opts_.max_ihave_ids) break;
      // An id already requested from one peer is not requested from another until Heartbeat
      // expires the promise.
      if (seen_.count(id) || promises_.count(id)) continue;
      want.ids.push_back(id);
      promises_[id] = {from, now + opts_.iwant_followup};
    }
  }
  if (!want.ids.empty()) reply.control.iwant.push_back(std::move(want));
  // IWANT: serve from the cache, each id at most a few times per peer.
  for (const auto& w : c.iwant) {
    for (const auto& id : w.ids) {
      auto it = mcache_.find(id);
      // The count per peer lives in the cache entry and vanishes with it. With the default of 3, a
      // fourth request for the same id is refused.
      if (it == mcache_.end() || it->second.served[from] >= opts_.max_iwant_serves) {
        ++counters_.iwant_refused;
        continue;
      }
      ++it->second.served[from];
      ++counters_.iwant_served;
      reply.publish.push_back(it->second.msg);
    }
  }
  // GRAFT: join the peer to our mesh unless it is in backoff or we do not follow the topic.
  for (const auto& g : c.graft) {
    auto t = topics_.find(g.topic);
    if (t == topics_.end()) {
      // PRUNE carries seconds while the option is in milliseconds: 60,000 becomes 60.
      reply.control.prune.push_back(
          {g.topic, static_cast<std::uint64_t>(opts_.prune_backoff.count() / 1000)});
      continue;
    }
    auto b = ps.backoff.find(g.topic);
    if (b != ps.backoff.end() && now < b->second) {
      ++counters_.grafts_in_backoff;
      // A GRAFT right after our PRUNE is flooding: the backoff starts again.
      ps.backoff[g.topic] = now + opts_.prune_backoff;
      reply.control.prune.push_back(
          {g.topic, static_cast<std::uint64_t>(opts_.prune_backoff.count() / 1000)});
      continue;
    }
    // Acceptance is silent; only a refusal gets a reply. Heartbeat later drops the peer if it does
    // not follow the topic, or trims the mesh if it has grown too large.
    t->second.mesh.insert(from);
  }
  // PRUNE: leave the peer's mesh and keep off it for the backoff it asks for.
  for (const auto& p : c.prune) {
    auto t = topics_.find(p.topic);
    if (t != topics_.end()) t->second.mesh.erase(from);
    const auto backoff = p.backoff_s ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::seconds(*p.backoff_s))
                                     : opts_.prune_backoff;
    ps.backoff[p.topic] = now + std::min(backoff, std::chrono::milliseconds(3'600'000));
  }
  Send(from, reply);
}

// Gossipsub peers of the topic outside `exclude`, shuffled; for the mesh, none in backoff.
std::vector<PeerId> Router::Candidates(const std::string& topic, const std::set<PeerId>& exclude,
                                       bool for_mesh) {
  // The result is a copy, so callers can graft peers, and thereby change the mesh passed as
  // `exclude`, while walking it.
  const auto now = Now();
  std::vector<PeerId> out;
  for (const auto& [id, ps] : peers_) {
    if (!ps.can_send || !ps.topics.count(topic) || exclude.count(id)) continue;
    if (ps.proto != PeerProto::kMeshsub) continue;
    auto b = ps.backoff.find(topic);
    if (for_mesh && b != ps.backoff.end() && now < b->second) continue;
    out.push_back(id);
  }
  std::shuffle(out.begin(), out.end(), rng_);
  return out;
}

void Router::Graft(const std::string& topic, const PeerId& peer) {
  topics_[topic].mesh.insert(peer);
  Rpc rpc;
  rpc.control.graft.push_back({topic});
  Send(peer, rpc);
}

// Subscribing again only replaces the validator and handler. The first time, the subscription is
// announced to the peers before any GRAFT, and the mesh is filled up to d from peers not in
// backoff.
Status Router::Subscribe(const std::string& topic, Validator validator, Handler handler) {
  if (topic.empty() || topic.size() > kMaxTopicBytes) return Error{"pubsub: bad topic"};
  const bool fresh = !topics_.count(topic);
  Topic& t = topics_[topic];
  t.validator = std::move(validator);
  t.handler = std::move(handler);
  if (!fresh) return OkStatus();
  Rpc rpc;
  rpc.subscriptions.push_back({true, topic});
  for (const auto& [id, ps] : peers_) Send(id, rpc);
  for (const auto& p : Candidates(topic, {}, true)) {
    if (t.mesh.size() >= opts_.d) break;
    Graft(topic, p);
  }
  return OkStatus();
}

Status Router::Publish(const std::string& topic, Bytes data) {
  if (topic.empty() || topic.size() > kMaxTopicBytes) return Error{"pubsub: bad topic"};
  if (data.size() > kMaxDataBytes) return Error{"pubsub: message over 64 KiB"};
  // The sequence number advances even if signing fails, so a number is not used twice.
  auto m = MakeSigned(identity_, topic, std::move(data), seqno_++);
  if (!m) return Error{m.message()};
  const Bytes id = MessageId(*m);
  // Marking our own message as seen makes copies that neighbours send back count as duplicates
  // instead of being delivered again.
  MarkSeen(id);
  mcache_[id] = Cached{*m, {}};
  mcache_windows_.front().push_back(id);
  // Flood publishing: every peer that follows the topic gets our own messages.
  Rpc rpc;
  rpc.publish.push_back(*m);
  const Bytes frame = FrameRpc(rpc);
  for (const auto& [pid, ps] : peers_) {
    if (!ps.can_send || !ps.topics.count(topic)) continue;
    if (env_.send) env_.send(pid, frame);
  }
  // Publishing does not require a subscription; without one, only the local delivery is left out.
  auto t = topics_.find(topic);
  if (t != topics_.end() && t->second.handler) {
    Received r{self_, self_, topic, m->data.value_or(Bytes()), *m->seqno};
    auto call = [h = t->second.handler, r = std::move(r)] { h(r); };
    if (env_.deliver) {
      env_.deliver(std::move(call));
    } else {
      call();
    }
  }
  return OkStatus();
}

// The order matters: meshes are repaired before gossip so that IHAVEs go to peers outside the
// final mesh, and the cache windows shift only after gossip has read them.
void Router::Heartbeat() {
  const auto now = Now();
  for (auto& [id, ps] : peers_) {
    ps.ihaves_this_beat = 0;
    std::erase_if(ps.backoff, [&](const auto& b) { return b.second <= now; });
  }
  for (auto& [name, topic] : topics_) {
    // Drop mesh members that left the topic or went away.
    std::erase_if(topic.mesh, [&, &name = name](const PeerId& p) {
      auto it = peers_.find(p);
      return it == peers_.end() || !it->second.topics.count(name);
    });
    // The gap between the limits avoids constant change. With the defaults, a mesh of 3 is filled
    // to 6, sizes 4 to 12 are left alone, and 13 is cut to 6.
    if (topic.mesh.size() < opts_.d_lo) {
      for (const auto& p : Candidates(name, topic.mesh, true)) {
        if (topic.mesh.size() >= opts_.d) break;
        Graft(name, p);
      }
    } else if (topic.mesh.size() > opts_.d_hi) {
      std::vector<PeerId> members(topic.mesh.begin(), topic.mesh.end());
      std::shuffle(members.begin(), members.end(), rng_);
      // Keep d_out of the peers we dialled, so an eclipse by inbound peers cannot take over.
      std::stable_partition(members.begin(), members.end(), [&](const PeerId& p) {
        auto it = peers_.find(p);
        return it != peers_.end() && it->second.outbound;
      });
      std::size_t outbound_kept = 0;
      std::vector<PeerId> keep;
      for (const auto& p : members) {
        if (outbound_kept >= opts_.d_out) break;
        // The partition put dialled peers first, so the first inbound one ends the search. Members
        // without an entry in peers_ were erased above, so operator[] creates none here.
        if (!peers_[p].outbound) break;
        keep.push_back(p);
        ++outbound_kept;
      }
      // Fills up in the same order, so dialled peers still come first. Of 13 members with 5
      // dialled, the loop above keeps 2, and this one adds the other 3 and one inbound peer; 7 are
      // pruned.
      for (const auto& p : members) {
        if (keep.size() >= opts_.d) break;
        if (std::find(keep.begin(), keep.end(), p) == keep.end()) keep.push_back(p);
      }
      for (const auto& p : members) {
        if (std::find(keep.begin(), keep.end(), p) != keep.end()) continue;
        topic.mesh.erase(p);
        // Our own backoff for the pruned peer stops us from grafting it again and lets
        // HandleControl refuse its early GRAFT.
        peers_[p].backoff[name] = now + opts_.prune_backoff;
        Rpc rpc;
        rpc.control.prune.push_back(
            {name, static_cast<std::uint64_t>(opts_.prune_backoff.count() / 1000)});
        Send(p, rpc);
      }
    }
    // Gossip the recent message ids to a few peers outside the mesh.
    ControlIHave ihave;
    ihave.topic = name;
    // Window 0 is the newest. With the defaults, a message is advertised in the three heartbeats
    // after it is cached and leaves the cache at the fifth, so peers have time to ask for it.
    for (std::size_t w = 0; w < std::min(opts_.mcache_gossip, mcache_windows_.size()); ++w) {
      for (const auto& id : mcache_windows_[w]) {
        auto c = mcache_.find(id);
        if (c != mcache_.end() && c->second.msg.topic == name &&
            ihave.ids.size() < opts_.max_ihave_ids) {
          ihave.ids.push_back(id);
        }
      }
    }
    if (!ihave.ids.empty()) {
      std::size_t sent = 0;
      // Backoff is ignored here because it only bars a peer from the mesh, not from gossip.
      for (const auto& p : Candidates(name, topic.mesh, false)) {
        if (sent++ >= opts_.d_lazy) break;
        Rpc rpc;
        rpc.control.ihave.push_back(ihave);
        Send(p, rpc);
      }
    }
  }
  // Cache windows shift; the oldest leaves the cache.
  mcache_windows_.emplace_front();
  while (mcache_windows_.size() > opts_.mcache_windows) {
    for (const auto& id : mcache_windows_.back()) mcache_.erase(id);
    mcache_windows_.pop_back();
  }
  // Entries are in order of arrival, so the loop can stop at the first one that is still young
  // enough.
  while (!seen_order_.empty() && now - seen_order_.front().first >= opts_.seen_ttl) {
    seen_.erase(seen_order_.front().second);
    seen_order_.pop_front();
  }
  // An expired promise only raises a counter; erasing it allows the id to be requested again when
  // another IHAVE names it.
  for (auto it = promises_.begin(); it != promises_.end();) {
    if (it->second.second <= now) {
      ++counters_.iwant_unanswered;
      it = promises_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<PeerId> Router::MeshPeers(const std::string& topic) const {
  auto t = topics_.find(topic);
  if (t == topics_.end()) return {};
  return {t->second.mesh.begin(), t->second.mesh.end()};
}

std::vector<PeerId> Router::TopicPeers(const std::string& topic) const {
  std::vector<PeerId> out;
  for (const auto& [id, ps] : peers_) {
    if (ps.topics.count(topic)) out.push_back(id);
  }
  return out;
}

}  // namespace quorvane::p2p::pubsub
