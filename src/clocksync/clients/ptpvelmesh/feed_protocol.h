// The feed protocol over the peer tables: the event loop that takes every authenticated setup
// message from the node and dispatches it by command (request, grant, acknowledgement, cancel,
// keepalives), the handshake that makes a feed, the cancel that ends one, and the keepalive loop
// by which a server holds its clients' feeds.
//
// A grant is taken only in answer to a request of ours that is still waiting for it (at most four
// wait, 30 s each), so no peer can push a server onto this node. Every answer sent from the event
// loop has the send deadline (5 s), so a dead peer stalls negotiation that long at most; the
// acknowledgement, the session starts, the keepalive answers and every feed's end run on the
// worker pool. Keepalive requests are sent from a copy of the client table, without the handler's
// lock, several at once, each with the send deadline: a client that does not answer holds up
// nobody else.
//
// Locks: `pending_mu_` is a leaf; no lock of this class is held while the handler's lock is
// taken or a message is sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "clocksync/clients/ptpvelmesh/node.h"
#include "clocksync/clients/ptpvelmesh/peer_handler.h"
#include "clocksync/clients/ptpvelmesh/scores.h"
#include "clocksync/clients/ptpvelmesh/state.h"
#include "common/clock.h"
#include "common/stop_signal.h"
#include "common/worker_pool.h"

namespace quorvane::velmesh {

inline constexpr std::chrono::seconds kKeepaliveInterval{5};
inline constexpr std::chrono::seconds kPendingRequestLifetime{30};
inline constexpr std::size_t kMaxPendingRequests = 4;
inline constexpr int kMaxKeepalivesInFlight = 8;

struct FeedCounters {
  uint64_t unasked_grants = 0;    // grants that answered no request of ours
  uint64_t malformed = 0;         // requests and grants without what a feed needs
  uint64_t ignored_commands = 0;  // codes this node does not act on
};

class FeedProtocol {
 public:
  struct Options {
    // Deadline of every send: dialling, stream negotiation and the write.
    std::chrono::milliseconds send_timeout = kSendDeadline;
  };

  // Every collaborator outlives the protocol; `pool` is stopped before the protocol goes (its
  // jobs reach it). `clock` paces the keepalives and the pending requests' lifetimes.
  FeedProtocol(State& state, Node& node, PeerHandler& handler, ScoreStore& scores, WorkerPool& pool,
               Clock& clock, Options options);
  FeedProtocol(State& state, Node& node, PeerHandler& handler, ScoreStore& scores, WorkerPool& pool,
               Clock& clock)
      : FeedProtocol(state, node, handler, scores, pool, clock, Options{}) {}
  ~FeedProtocol() { Stop(); }
  FeedProtocol(const FeedProtocol&) = delete;
  FeedProtocol& operator=(const FeedProtocol&) = delete;

  // Starts the event loop and the keepalive loop (first tick 5 s from now); both end when `done`
  // fires or at Stop. Once.
  void Start(const StopSignal& done);
  // Ends and joins both loops. Idempotent.
  void Stop();

  // Asks `peer` for a feed. True when the request went out; it then waits 30 s for its grant.
  bool SendRequestFeed(const p2p::PeerId& peer);
  // Ends the feed with `peer`, in either role: out of its table at once, CANCEL_FEED sent, the
  // session stopped on the pool.
  void SendCancelFeed(const p2p::PeerId& peer);

  // One received message, as the event loop hands it on (tests and the fuzz target call it).
  void processEvent(const PeerMessage& pm);
  // One keepalive pass over the client table; returns when every request of the pass is done.
  void KeepaliveTick();

  FeedCounters counters() const;
  // Keepalive passes completed.
  uint64_t keepalive_ticks() const { return ticks_.load(); }
  std::size_t pending_requests() const;

 private:
  struct Pending {
    p2p::PeerId peer;
    std::string id;
    Clock::Mono expires;
  };

  void processRequestFeed(const PeerMessage& pm, const p2p::PeerId& from);
  void processGrantFeed(const PeerMessage& pm, const p2p::PeerId& from);
  void processAckGrantFeed(const PeerMessage& pm, const p2p::PeerId& from);
  void processCancelFeed(const p2p::PeerId& from);
  void processRequestKeepalive(const PeerMessage& pm, const p2p::PeerId& from);
  void processReponseKeepalive(const PeerMessage& pm, const p2p::PeerId& from);

  void SendResponse(const std::string& id, const p2p::PeerId& peer,
                    const std::shared_ptr<ConnectedPeer>& granted);
  void SendGrantAck(const std::string& id, const p2p::PeerId& peer, const std::string& local_ip);
  void SendAckCancelFeed(const p2p::PeerId& peer);
  void SendKeepaliveRequest(const std::shared_ptr<ConnectedPeer>& peer);
  void SendResponseKeepalive(const std::shared_ptr<ConnectedPeer>& peer);

  // Consumes the request of ours that (peer, id) answers; false when none waits for it.
  bool TakePending(const p2p::PeerId& peer, const std::string& id);
  void ForgetPending(const p2p::PeerId& peer, const std::string& id);
  // Runs `job` on the pool, or here when the pool refuses it (full or stopped).
  void Background(std::function<void()> job);
  // This node's offered quality with a root distance fit to send.
  UpstreamQuality OurQuality() const;
  // Our address for a feed's session: the connection's local address without a configured
  // interface, else the node's own.
  ptp::IPAddress LocalAddress(const std::string& conn_local_ip) const;
  MeshHost::Deadline SendDeadline() const;
  bool SendTo(const p2p::PeerId& peer, std::string_view protocol, PTPSetupPeerMessage m,
              std::string_view sign_line, std::string_view send_line);

  State& state_;
  Node& node_;
  PeerHandler& handler_;
  ScoreStore& scores_;
  WorkerPool& pool_;
  Clock& clock_;
  const Options options_;
  const logging::Logger& logger_;

  mutable std::mutex pending_mu_;
  std::deque<Pending> pending_;

  std::atomic<uint64_t> unasked_grants_{0}, malformed_{0}, ignored_{0}, ticks_{0};
  StopSignal stop_;
  std::optional<std::stop_callback<std::function<void()>>> on_done_;
  std::jthread events_;
  std::jthread keepalives_;
};

// The 16-byte form of an address text (IPv4 as IPv4-mapped); empty when it is not an address.
Bytes AddressBytes(std::string_view text);

}  // namespace quorvane::velmesh
