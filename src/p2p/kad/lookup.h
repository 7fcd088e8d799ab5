// An iterative Kademlia lookup: ask the closest known peers, α at a time, for peers closer to the
// target; finished when the 20 closest seen have all answered or failed, or at the deadline.
// The network is a function, so the walk runs against real streams or a simulated network.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "common/result.h"
#include "p2p/kad/message.h"
#include "p2p/kad/routing_table.h"

namespace quorvane::p2p::kad {

inline constexpr std::size_t kAlpha = 3;
inline constexpr std::chrono::seconds kRpcTimeout{10};
inline constexpr std::chrono::seconds kLookupTimeout{30};

struct Candidate {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

struct LookupOptions {
  std::size_t alpha = kAlpha;
  std::chrono::milliseconds rpc_timeout = kRpcTimeout;
  std::chrono::milliseconds lookup_timeout = kLookupTimeout;
};

struct LookupResult {
  std::vector<Candidate> closest;  // the closest peers that answered, closest first
  std::size_t queried = 0;
  std::size_t failed = 0;
  bool timed_out = false;
};

// Sends `request` to a peer and returns its answer, by `deadline`.
using QueryFn = std::function<Result<Message>(const Candidate& peer, const Message& request,
                                              Clock::time_point deadline)>;
// Each answer as it arrives (for provider records); called from the lookup's threads, one at a
// time.
using AnswerFn = std::function<void(const Candidate& from, const Message& answer)>;

// Runs on the calling thread plus alpha - 1 helpers; returns when finished.
LookupResult RunLookup(const PeerId& self, const Message& request, std::vector<Candidate> seeds,
                       const QueryFn& query, const AnswerFn& on_answer,
                       const LookupOptions& options = {});

// Candidates taken from the closer-peer entries of an answer (bad ids and addresses dropped).
std::vector<Candidate> CandidatesOf(const std::vector<KadPeer>& entries);

}  // namespace quorvane::p2p::kad
