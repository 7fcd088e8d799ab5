/*
 * Runs a Kademlia node over network functions supplied by its owner. Bootstrap, advertising and
 * provider search share one path: take a lookup slot, seed from the routing table, run the lookup
 * with Ask as its query, and give the slot back. Ask also maintains the table, refreshing peers
 * that answer and removing those it cannot reach. A background thread repeats advertisements and
 * sweeps the provider store until Stop joins it. mu_ guards the counters, slots and advertised
 * keys, and is released before any network call.
 */
#include "p2p/kad/dht.h"

#include <algorithm>
#include <map>

namespace quorvane::p2p::kad {

// The handler is built from table_ and providers_, so both must stay declared before it. It takes
// addrs_of from net_ because the parameter has been moved from by then.
Dht::Dht(PeerId self, DhtOptions options, DhtNetwork net)
    : self_(self),
      opts_(std::move(options)),
      net_(std::move(net)),
      table_(self),
      handler_(table_, providers_, net_.addrs_of) {
  // Started in the body, once every member the loop uses exists.
  refresher_ = std::thread([this] { RefreshLoop(); });
}

Dht::~Dht() { Stop(); }

// The order matters: the refresh thread may be waiting for a lookup slot, so the stop signal is
// set and waiters are woken before the join. The join lasts until a round already under way ends.
void Dht::Stop() {
  stop_.Stop();
  lookup_cv_.notify_all();
  if (refresher_.joinable()) refresher_.join();
}

Handler::Answer Dht::HandleRequest(const PeerId& from, BytesView body) {
  auto m = DecodeMessage(body);
  if (!m) {
    std::lock_guard lk(mu_);
    ++counters_.bad_requests;
    return {Handler::Outcome::kReset, {}};
  }
  return handler_.Handle(from, *m, Clock::now());
}

// Can block on a ping with a deadline of rpc_timeout when the bucket is full.
void Dht::OnPeerIdentified(const PeerId& peer, bool speaks_dht) {
  if (!speaks_dht) {
    table_.Remove(peer);
    return;
  }
  std::optional<PeerId> oldest;
  const auto r = table_.Add(peer, &oldest);
  if (r == RoutingTable::AddResult::kAdded) {
    std::lock_guard lk(mu_);
    // Set once and never reset; RefreshLoop times the first repeat from it.
    if (!first_peer_) first_peer_ = Clock::now();
  }
  if (r != RoutingTable::AddResult::kBucketFull || !oldest) return;
  Message ping;
  ping.type = MessageType::kPing;
  const Candidate c{*oldest, net_.addrs_of ? net_.addrs_of(*oldest) : std::vector<Multiaddr>{}};
  // Any decodable reply counts as alive, whatever its type.
  if (Ask(c, ping, Clock::now() + opts_.lookup.rpc_timeout)) {
    table_.Seen(*oldest);
    return;
  }
  {
    std::lock_guard lk(mu_);
    ++counters_.pings_failed;
  }
  table_.Replace(*oldest, peer);
}

// Only a failed send removes the peer from the table. An empty or undecodable reply is an error
// too, but leaves the entry in place without refreshing it.
Result<Message> Dht::Ask(const Candidate& peer, const Message& request,
                         Clock::time_point deadline) {
  if (!net_.send) return Error{"kad: no network"};
  auto body = net_.send(peer, FrameMessage(request), true, deadline);
  if (!body) {
    // A peer that no longer answers leaves the table; it comes back with its next Identify.
    table_.Remove(peer.id);
    return body.error();
  }
  if (!body->has_value()) return Error{"kad: no answer"};
  auto m = DecodeMessage(**body);
  if (!m) return m.error();
  table_.Seen(peer.id);
  return m;
}

std::vector<Candidate> Dht::Seeds(const Bytes& key) const {
  std::vector<Candidate> out;
  for (const auto& id : table_.Closest(KadIdOf(key), kBucketSize)) {
    out.push_back({id, net_.addrs_of ? net_.addrs_of(id) : std::vector<Multiaddr>{}});
  }
  return out;
}

// Waits up to lookup_timeout for a free slot: with max_lookups at 4, a fifth caller waits until
// one of the four finishes. Each true result must be paired with one ReleaseLookup, or the slot is
// lost.
bool Dht::AcquireLookup() {
  std::unique_lock lk(mu_);
  const auto deadline = Clock::now() + opts_.lookup.lookup_timeout;
  // The predicate also holds on stop, so stopped() is tested again to tell a shutdown from a free
  // slot; both timeout and stop count as refused.
  if (!lookup_cv_.wait_until(
          lk, deadline, [&] { return running_lookups_ < opts_.max_lookups || stop_.stopped(); }) ||
      stop_.stopped()) {
    ++counters_.lookups_refused;
    return false;
  }
  ++running_lookups_;
  ++counters_.lookups;
  return true;
}

void Dht::ReleaseLookup() {
  {
    std::lock_guard lk(mu_);
    --running_lookups_;
  }
  // One slot came free, so one waiter is enough.
  lookup_cv_.notify_one();
}

Status Dht::Bootstrap() {
  if (table_.size() == 0) return OkStatus();
  if (!AcquireLookup()) return Error{"kad: too many lookups"};
  Message req;
  req.type = MessageType::kFindNode;
  req.key = self_.bytes();
  const QueryFn query = [this](const Candidate& c, const Message& m, Clock::time_point d) {
    return Ask(c, m, d);
  };
  (void)RunLookup(self_, req, Seeds(req.key), query, nullptr, opts_.lookup);
  ReleaseLookup();
  return OkStatus();
}

void Dht::AdvertiseOnce(const Bytes& key) {
  const auto now = Clock::now();
  const auto self_addrs = net_.self_addrs ? net_.self_addrs() : std::vector<Multiaddr>{};
  // Stored locally before the checks below, so our own store has the record even with no peers to
  // tell.
  providers_.Add(key, self_, self_addrs, now);
  if (table_.size() == 0 || self_addrs.empty()) return;
  if (!AcquireLookup()) return;
  Message find;
  find.type = MessageType::kFindNode;
  find.key = key;
  const QueryFn query = [this](const Candidate& c, const Message& m, Clock::time_point d) {
    return Ask(c, m, d);
  };
  auto r = RunLookup(self_, find, Seeds(key), query, nullptr, opts_.lookup);
  // The slot goes back before the sends, which run one after another with a deadline each and
  // would otherwise hold up other lookups.
  ReleaseLookup();
  Message add;
  add.type = MessageType::kAddProvider;
  add.key = key;
  add.providers.push_back(Handler::ToKadPeer(self_, self_addrs));
  const Bytes frame = FrameMessage(add);
  for (const auto& c : r.closest) {
    // Best effort: a failed send is not retried before the next round and, as it bypasses Ask,
    // does not remove the peer from the table.
    if (net_.send) (void)net_.send(c, frame, false, Clock::now() + opts_.lookup.rpc_timeout);
  }
}

Status Dht::Advertise(const Bytes& key) {
  {
    std::lock_guard lk(mu_);
    // Registered before the first round, so RefreshLoop repeats the key even if this round reaches
    // nobody.
    advertised_.insert(key);
  }
  AdvertiseOnce(key);
  return OkStatus();
}

Result<std::vector<FoundProvider>> Dht::FindProviders(
    const Bytes& key, const std::function<void(const FoundProvider&)>& each) {
  std::vector<FoundProvider> found;
  std::set<PeerId> seen = {self_};
  auto report = [&](const PeerId& id, std::vector<Multiaddr> addrs) {
    // Addresses are checked before the id is marked as seen, so a provider first named without any
    // can still be reported from a later answer.
    if (addrs.empty() || !seen.insert(id).second) return;
    FoundProvider p{id, std::move(addrs)};
    if (each) each(p);
    found.push_back(std::move(p));
  };
  for (const auto& r : providers_.Get(key, Clock::now())) report(r.id, r.addrs);
  if (table_.size() == 0) return found;
  // `each` may already have received providers from our own store when this error is returned.
  if (!AcquireLookup()) return Error{"kad: too many lookups"};
  Message req;
  req.type = MessageType::kGetProviders;
  req.key = key;
  const QueryFn query = [this](const Candidate& c, const Message& m, Clock::time_point d) {
    return Ask(c, m, d);
  };
  // Answers come one at a time (the lookup serialises them).
  const AnswerFn on_answer = [&](const Candidate&, const Message& a) {
    for (auto& c : CandidatesOf(a.providers)) report(c.id, std::move(c.addrs));
  };
  (void)RunLookup(self_, req, Seeds(key), query, on_answer, opts_.lookup);
  ReleaseLookup();
  std::lock_guard lk(mu_);
  counters_.providers_found += found.size();
  return found;
}

// With a first peer at 0 s and the default options, rounds start at about 10 s, then 3610 s, and
// so on hourly.
void Dht::RefreshLoop() {
  std::optional<Clock::time_point> next;
  for (;;) {
    const auto now = Clock::now();
    std::set<Bytes> keys;
    {
      std::lock_guard lk(mu_);
      // Works on a copy because AdvertiseOnce uses the network and locks mu_ itself through
      // AcquireLookup; holding it here would deadlock.
      keys = advertised_;
      if (!next && first_peer_) next = *first_peer_ + opts_.first_readvertise;
    }
    if (next && now >= *next) {
      for (const auto& k : keys) AdvertiseOnce(k);
      // Counted from the start of the round, so a slow round does not push later ones back.
      next = now + opts_.readvertise_interval;
    }
    providers_.Sweep(now);
    // Wake at least every second to notice the first peer.
    auto wake = now + std::chrono::seconds(1);
    if (next && *next < wake) wake = *next;
    if (!stop_.SleepUntil(wake)) return;
  }
}

DhtCounters Dht::counters() const {
  std::lock_guard lk(mu_);
  DhtCounters c = counters_;
  // The handler keeps its own counters; they are merged into the copy only.
  c.handler = handler_.counters();
  return c;
}

}  // namespace quorvane::p2p::kad
