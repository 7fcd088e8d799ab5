// Capacity announcements and foreign seats. A node with free server seats publishes a signed
// announcement on the gossip topic "announcement" every 10 s: its free seats, the quality of the
// time it passes on and, per domain, the lowest preference score that still gets a seat. Every
// node keeps the announcing peers whose seats it may use (the foreign seats), ranked by root
// distance, and the controller picks its next server from that ranking.
//
// What arrives is checked in the gossip router's validator, before the router delivers or
// forwards it: it must decode, be signed by the key it carries, name the gossip message's signed
// author as its node, and carry a finite root distance. Only such malformed or unauthentic
// messages are refused there (the router counts each against the neighbour that sent it); the
// table's own rules (domains, scores, free seats, admission, blacklist) apply afterwards, so an
// honest neighbour is never counted for forwarding an announcement we merely do not want.
//
// Locks: the table and its ranking are guarded by the state's `lock`, which comes before the
// peer handler's lock (the best-server search asks the handler for servers and clients while
// holding it). The sender takes the handler's lock and then the score store's; no mesh lock is
// held while a message is published.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clocksync/clients/ptpvelmesh/messages.h"
#include "clocksync/clients/ptpvelmesh/node.h"
#include "clocksync/clients/ptpvelmesh/peer_handler.h"
#include "clocksync/clients/ptpvelmesh/scores.h"
#include "clocksync/clients/ptpvelmesh/state.h"
#include "clocksync/servo/offsets/timers.h"
#include "common/clock.h"
#include "common/result.h"
#include "common/stop_signal.h"
#include "logging/logger.h"
#include "p2p/pubsub/router.h"

namespace quorvane::velmesh {

inline constexpr std::chrono::seconds kAnnouncePeriod{10};
inline constexpr std::size_t kMaxForeignSeats = 20;
inline constexpr std::chrono::seconds kForeignSeatLifetime{30};
inline constexpr int BLACKOUT_PERIODS = 10;
// Above this root distance a node has no time worth passing on; exactly this much still counts.
inline constexpr float kMaxAnnouncedRootDistance = 1e9f;
// Each kind of refusal is reported at most once per author within this time.
inline constexpr std::chrono::seconds kRefusalLogInterval{10};

// Whether the capability list holds one of `type` (any parameter).
bool HasCapability(const std::vector<Capability>& caps, const std::string& type);

// One foreign seat: the latest accepted announcement of a peer, the timer that removes the entry
// 30 s after it, and the announcements still to come before a blacklisted peer is used again.
struct ForeignQuorvane {
  std::shared_ptr<const PTPSetupCapacityAnnounceMessage> announceMessage;
  servo::offsets::TimerService::Id timer = 0;
  int blacklisted = 0;
};

// A copy of one entry, for the commands.
struct ForeignSeatView {
  p2p::PeerId peer;
  std::shared_ptr<const PTPSetupCapacityAnnounceMessage> announceMessage;
  int blacklisted = 0;
};

class ForeignSeats {
 public:
  // All collaborators outlive the table, and the timer service is stopped before the table goes
  // (an entry's expiry reaches it).
  ForeignSeats(State& state, const PeerHandler& handler, servo::offsets::TimerService& timers);
  ~ForeignSeats();
  ForeignSeats(const ForeignSeats&) = delete;
  ForeignSeats& operator=(const ForeignSeats&) = delete;

  // Applies one authenticated announcement. Dropped without a word: a node id that does not
  // decode, no upstream quality, no free seat, a root distance above 1e9, no domain of ours whose
  // minimum score we reach, a full table whose worst ranked entry is no worse, or an entry whose
  // timer has just fired.
  void processAnnounceMessage(const PTPSetupCapacityAnnounceMessage& m);

  // The best ranked peer that is neither our server nor our client and announces a capability,
  // with its announced root distance (Key, Value). Without `allowRootless` one offering
  // "utcsource" is looked for first, and the search is repeated without that demand when none
  // does. Errors: "No peers available. Can't get min root distance." for an empty ranking, "No
  // peer available that are not already a client or a server" when every candidate is skipped.
  Result<Pair> GetBestServerAvailable(bool allowRootless);

  // Takes the peer out of the ranking for the next 10 of its announcements (the entry stays).
  void BlacklistPeer(const p2p::PeerId& peer);

  // Snapshots under the state's lock.
  std::vector<ForeignSeatView> Entries() const;
  PairList Ranking() const;
  std::size_t size() const;

 private:
  using Entry = std::shared_ptr<ForeignQuorvane>;
  // The caller holds the state's lock.
  void CalculateRootDistanceOrder();
  Result<Pair> GetMaximumRootDistance() const;
  servo::offsets::TimerService::Id ArmExpiry(const p2p::PeerId& peer, const Entry& entry);
  void Expire(const p2p::PeerId& peer, const ForeignQuorvane* entry);
  Result<Pair> FindBest(bool allowRootless, bool& empty);

  State& state_;
  const PeerHandler& handler_;
  servo::offsets::TimerService& timers_;
  // Under state_.lock.
  std::map<p2p::PeerId, Entry> foreignSeats_;
  PairList peerIDRootDistanceOrdered_;
};

struct AnnouncementCounters {
  uint64_t undecodable = 0;
  uint64_t unauthentic = 0;
  uint64_t wrong_author = 0;     // authentic, but not the gossip message's author
  uint64_t without_quality = 0;  // no upstream quality, or a root distance that is no number
  uint64_t accepted = 0;
  uint64_t published = 0;
};

// The announcement service of one node: the validator and handler on the gossip topic, and the
// sender that runs every 10 s once started.
class CapacityAnnouncementProtocol {
 public:
  // Joins "announcement" on the node's host. Null when the topic cannot be joined: the error is
  // logged and the mesh runs on without announcements. Every collaborator outlives the protocol,
  // and the host stops delivering before it goes.
  static std::unique_ptr<CapacityAnnouncementProtocol> New(Node& node, State& state,
                                                           PeerHandler& handler, ScoreStore& scores,
                                                           ForeignSeats& seats, Clock& clock);
  ~CapacityAnnouncementProtocol();
  CapacityAnnouncementProtocol(const CapacityAnnouncementProtocol&) = delete;
  CapacityAnnouncementProtocol& operator=(const CapacityAnnouncementProtocol&) = delete;

  // Publishes our free seats with the quality we advertise. Errors (nothing is sent): "We have no
  // capabilities. Not distributing capacity.", "We have too high a root distance score. Not
  // distributing capacity.", a signing failure (also logged as "failed to sign pb data") or the
  // host's publish error.
  Status SendAnnounce(int64_t availableSeats);

  // One period of the sender: recomputes our advertised quality and announces the free seats,
  // if any. Its errors only mean that nothing went out this period.
  void SendTick();

  // Runs the sender on a thread of its own, the first period 10 s from now, until `done` fires or
  // Stop. Announcements that arrive after either are not applied.
  void Start(const StopSignal& done);
  void Stop();

  AnnouncementCounters counters() const;

 private:
  CapacityAnnouncementProtocol(Node& node, State& state, PeerHandler& handler, ScoreStore& scores,
                               ForeignSeats& seats, Clock& clock);
  bool Validate(const p2p::pubsub::Received& r);
  void OnAnnouncement(const p2p::pubsub::Received& r);
  // Whether a refusal of `kind` from `author` may be reported now.
  bool MayReport(int kind, const p2p::PeerId& author);

  Node& node_;
  State& state_;
  PeerHandler& handler_;
  ScoreStore& scores_;
  ForeignSeats& seats_;
  Clock& clock_;
  const logging::Logger logger_;
  const logging::Logger node_logger_;

  std::mutex report_mu_;
  std::map<std::pair<int, p2p::PeerId>, Clock::Mono> last_report_;

  StopSignal stop_;
  std::atomic<bool> stopped_{false};
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_done_;
  std::jthread sender_;

  std::atomic<uint64_t> undecodable_{0}, unauthentic_{0}, wrong_author_{0}, without_quality_{0},
      accepted_{0}, published_{0};
};

}  // namespace quorvane::velmesh
