// The pubsub router: floodsub and GossipSub v1.1 peers side by side. A state machine driven by
// one thread (the host's reactor): it is told of peers, fed their RPC frames and ticked by the
// heartbeat, and hands frames to send, jobs to run elsewhere and deliveries to its environment.
//
// Receive pipeline for every published message: size caps (the decoder) → seen cache by id
// (invalid messages are marked seen too) → signature checks and the topic's validator (off the
// router's thread) → only then local delivery and forwarding. A peer that sends more than 10
// invalid messages within a minute is disconnected.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "p2p/crypto/keys.h"
#include "p2p/encoding/peer_id.h"
#include "p2p/pubsub/rpc.h"

namespace quorvane::p2p::pubsub {

enum class PeerProto { kFloodsub, kMeshsub };

// A message that passed the checks, as the subscriber sees it.
struct Received {
  PeerId author;
  PeerId received_from;  // the neighbour it came from; ourselves for our own publications
  std::string topic;
  Bytes data;
  Bytes seqno;
};
// True: accept. Runs before any delivery or forwarding, off the router's thread.
using Validator = std::function<bool(const Received&)>;
using Handler = std::function<void(const Received&)>;

struct RouterOptions {
  std::size_t d = 6, d_lo = 4, d_hi = 12, d_lazy = 6, d_out = 2;
  std::chrono::milliseconds heartbeat{1000};
  std::size_t mcache_windows = 5, mcache_gossip = 3;
  std::chrono::milliseconds seen_ttl{120'000};
  std::chrono::milliseconds prune_backoff{60'000};
  std::chrono::milliseconds graft_flood{10'000};
  std::chrono::milliseconds iwant_followup{3'000};
  std::size_t max_ihave_ids = 5000;
  std::size_t max_ihave_per_heartbeat = 10;
  std::size_t max_iwant_serves = 3;
  std::size_t max_invalid_per_minute = 10;
  std::size_t seen_cap = 100'000;
  std::size_t validation_queue = 256;
  std::size_t max_topics_per_peer = 64;
};

struct RouterCounters {
  std::uint64_t frames_bad = 0;
  std::uint64_t messages_oversize = 0;
  std::uint64_t messages_duplicate = 0;
  std::uint64_t messages_unsubscribed = 0;  // for a topic we do not follow
  std::uint64_t messages_invalid = 0;       // signature checks failed
  std::uint64_t messages_rejected = 0;      // the validator said no
  std::uint64_t messages_delivered = 0;
  std::uint64_t messages_forwarded = 0;  // sends, one per peer
  std::uint64_t validation_queue_full = 0;
  std::uint64_t subscriptions_over_cap = 0;
  std::uint64_t peers_disconnected = 0;  // too many invalid messages
  std::uint64_t grafts_in_backoff = 0;
  std::uint64_t iwant_served = 0;
  std::uint64_t iwant_refused = 0;     // unknown id or served too often
  std::uint64_t iwant_unanswered = 0;  // asked for and not received within the follow-up
};

class Router {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  struct Env {
    // A framed RPC for the peer's outbound stream.
    std::function<void(const PeerId&, Bytes frame)> send;
    // Ends every connection to the peer.
    std::function<void(const PeerId&)> disconnect;
    // Runs the job elsewhere; false when it cannot be queued. Unset: inline.
    std::function<bool(std::function<void()>)> offload;
    // Brings a finished job back to the router's thread. Unset: inline.
    std::function<void(std::function<void()>)> post;
    // Hands a delivery to the subscriber. Unset: inline.
    std::function<void(std::function<void()>)> deliver;
    std::function<TimePoint()> now;  // unset: the steady clock
  };

  Router(PrivateKey identity, Env env, RouterOptions options = {});

  const PeerId& self() const { return self_; }

  // Our stream to the peer is open under `proto`: it learns our subscriptions.
  void AddPeer(const PeerId& peer, PeerProto proto, bool outbound);
  // The peer's connections are gone.
  void RemovePeer(const PeerId& peer);
  // One RPC body from the peer's inbound stream.
  void HandleFrame(const PeerId& from, PeerProto proto, BytesView body);

  Status Subscribe(const std::string& topic, Validator validator, Handler handler);
  // Signs and sends a message to every peer subscribed to the topic, and delivers it here when
  // we are subscribed.
  Status Publish(const std::string& topic, Bytes data);

  // Mesh upkeep, gossip, cache windows and expiry; the owner calls it every heartbeat.
  void Heartbeat();

  std::vector<PeerId> MeshPeers(const std::string& topic) const;
  std::vector<PeerId> TopicPeers(const std::string& topic) const;
  const RouterCounters& counters() const { return counters_; }
  std::size_t pending_validations() const { return pending_; }

 private:
  struct PeerState {
    PeerProto proto = PeerProto::kFloodsub;
    bool can_send = false;  // our outbound stream is open
    bool outbound = false;  // we dialled the connection
    std::set<std::string> topics;
    std::deque<TimePoint> invalid;  // within the last minute
    std::size_t ihaves_this_beat = 0;
    std::map<std::string, TimePoint> backoff;  // topic -> no GRAFT before
  };
  struct Topic {
    Validator validator;
    Handler handler;
    std::set<PeerId> mesh;
  };
  struct Cached {
    Message msg;
    std::map<PeerId, std::size_t> served;
  };

  TimePoint Now() const;
  void Send(const PeerId& peer, const Rpc& rpc);
  void HandleMessage(const PeerId& from, Message m);
  void Accept(const PeerId& from, const Message& m, const Bytes& id, Result<PeerId> author,
              bool valid);
  void Forward(const PeerId& from, const PeerId& author, const Message& m);
  void HandleControl(const PeerId& from, PeerState& ps, const Control& c);
  void Invalid(const PeerId& from);
  bool MarkSeen(const Bytes& id);
  void Graft(const std::string& topic, const PeerId& peer);
  std::vector<PeerId> Candidates(const std::string& topic, const std::set<PeerId>& exclude,
                                 bool for_mesh);

  PrivateKey identity_;
  PeerId self_;
  Env env_;
  RouterOptions opts_;
  RouterCounters counters_;
  std::uint64_t seqno_;
  std::mt19937_64 rng_;
  std::map<PeerId, PeerState> peers_;
  std::map<std::string, Topic> topics_;
  std::unordered_set<Bytes> seen_;
  std::deque<std::pair<TimePoint, Bytes>> seen_order_;
  std::deque<std::vector<Bytes>> mcache_windows_;
  std::unordered_map<Bytes, Cached> mcache_;
  std::unordered_map<Bytes, std::pair<PeerId, TimePoint>> promises_;  // IWANT sent, awaited
  std::size_t pending_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorvane::p2p::pubsub
