/*
 * Walks towards a key by asking peers and merging the closer peers they name into one list sorted
 * by distance. Each worker loops: pick a peer with next, mark it as being asked, query it with the
 * lock released, then record the outcome and insert the new candidates. The list, the in-flight
 * count and the result are shared under one mutex, and the condition variable wakes idle workers
 * when an answer or failure may have opened more work. After all threads have joined, the closest
 * peers that answered become the result.
 */
#include "p2p/kad/lookup.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace quorvane::p2p::kad {

std::vector<Candidate> CandidatesOf(const std::vector<KadPeer>& entries) {
  std::vector<Candidate> out;
  for (const auto& e : entries) {
    // The cap counts kept candidates, so entries with an unreadable id do not use it up.
    if (out.size() >= kMaxPeersUsed) break;
    auto id = PeerId::FromBytes(e.id);
    if (!id) continue;
    Candidate c{*id, {}};
    for (const auto& a : e.addrs) {
      auto m = Multiaddr::FromBytes(a);
      if (m && m->TcpEndpoint() && c.addrs.size() < kMaxAddrsPerPeer) {
        c.addrs.push_back(m->WithoutPeerId());
      }
    }
    // A candidate without any usable address is still kept; insert can fill in addresses if
    // another answer supplies them.
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

enum class State { kNew, kAsking, kAnswered, kFailed };

struct Entry {
  Candidate c;
  KadId kid;
  State state = State::kNew;
};

}  // namespace

LookupResult RunLookup(const PeerId& self, const Message& request, std::vector<Candidate> seeds,
                       const QueryFn& query, const AnswerFn& on_answer,
                       const LookupOptions& options) {
  const KadId target = KadIdOf(request.key);
  const auto deadline = Clock::now() + options.lookup_timeout;
  std::mutex mu;
  std::condition_variable cv;
  std::mutex answer_mu;        // on_answer is called one at a time
  std::vector<Entry> entries;  // sorted closest first
  std::size_t in_flight = 0;
  LookupResult result;

  // Once the workers run, this must be called with mu held. It drops the local node, and a known
  // peer keeps its state, so hearing of it again does not cause a second query.
  auto insert = [&](Candidate c) {
    if (c.id == self || c.id.empty()) return;
    for (auto& e : entries) {
      if (e.c.id == c.id) {
        if (e.c.addrs.empty()) e.c.addrs = std::move(c.addrs);
        return;
      }
    }
    Entry e{std::move(c), {}, State::kNew};
    e.kid = KadIdOf(e.c.id);
    // Closer is a strict order on the XOR distance to the target, so inserting at the lower bound
    // keeps the list sorted without a full sort.
    auto pos = std::lower_bound(
        entries.begin(), entries.end(), e,
        [&](const Entry& a, const Entry& b) { return Closer(a.kid, b.kid, target); });
    entries.insert(pos, std::move(e));
  };
  for (auto& s : seeds) insert(std::move(s));

  // Under mu: the next peer to ask among the closest K not yet done, or none.
  auto next = [&]() -> Entry* {
    std::size_t considered = 0;
    for (auto& e : entries) {
      if (considered >= kBucketSize) break;
      // Failed peers do not count towards the 20, so each failure lets one farther peer in. With
      // 20 closer peers of which one failed, the 21st entry becomes eligible. Peers still being
      // asked do count, which holds the walk back from farther ones until they finish.
      if (e.state == State::kFailed) continue;
      ++considered;
      if (e.state == State::kNew) return &e;
    }
    return nullptr;
  };

  auto worker = [&] {
    std::unique_lock lk(mu);
    for (;;) {
      if (Clock::now() >= deadline) {
        result.timed_out = true;
        cv.notify_all();
        return;
      }
      Entry* e = next();
      if (e == nullptr) {
        // Nothing to ask and nobody asking means no new candidate can appear, so the walk is over.
        // While a query is in flight, its answer could still add work, so the worker waits
        // instead.
        if (in_flight == 0) {
          cv.notify_all();
          return;
        }
        cv.wait_until(lk, deadline);
        continue;
      }
      e->state = State::kAsking;
      // Copied because other workers may insert into or shrink the vector while mu is released,
      // which would leave the pointer dangling.
      const Candidate who = e->c;
      ++in_flight;
      ++result.queried;
      lk.unlock();
      // With the default limits, a query started 25 seconds into the lookup gets the remaining 5
      // seconds, not 10.
      const auto rpc_deadline = std::min(deadline, Clock::now() + options.rpc_timeout);
      auto answer = query(who, request, rpc_deadline);
      if (answer && on_answer) {
        // Runs without mu, so a slow callback does not block the others' bookkeeping. The query
        // still counts as in flight, so the walk cannot be judged complete before the callback
        // returns.
        std::lock_guard alk(answer_mu);
        on_answer(who, *answer);
      }
      lk.lock();
      --in_flight;
      // Found again by id, since its position may have changed; it may also have been cut from the
      // list, and then there is no state to update.
      for (auto& x : entries) {
        if (x.c.id != who.id) continue;
        x.state = answer ? State::kAnswered : State::kFailed;
        break;
      }
      if (answer) {
        for (auto& c : CandidatesOf(answer->closer)) insert(std::move(c));
      } else {
        ++result.failed;
      }
      // Keep the list bounded: far entries will never be asked.
      if (entries.size() > 4 * kBucketSize) entries.resize(4 * kBucketSize);
      cv.notify_all();
    }
  };

  std::vector<std::thread> helpers;
  // The caller is worker number one, so an alpha of 3 starts two helpers, and 0 or 1 starts none.
  for (std::size_t i = 1; i < std::max<std::size_t>(1, options.alpha); ++i) {
    helpers.emplace_back(worker);
  }
  worker();
  for (auto& t : helpers) t.join();

  // No lock is needed after the joins. Peers never asked, or that failed, are passed over.
  for (const auto& e : entries) {
    if (e.state == State::kAnswered && result.closest.size() < kBucketSize) {
      result.closest.push_back(e.c);
    }
  }
  return result;
}

}  // namespace quorvane::p2p::kad
