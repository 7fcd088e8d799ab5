// The peer tables: every negotiated feed is one ConnectedPeer on each side, a server peer on the
// fed side and a client peer on the feeding side. The handler adds and removes records, starts and
// stops each feed's unicast PTP session through the engine, and ends a feed whose keepalives stop
// for 15 s.
//
// Locks, in order: the state's `lock`, then the handler's `mu_`, then a record's `mu_`, the score
// store's lock or a reservation's lock. A record's lock is never held while the handler's lock is
// taken, and no mesh lock is held during an engine call or a network send.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clocksync/clients/ptp/common/origin.h"
#include "clocksync/clients/ptpvelmesh/feed_engine.h"
#include "clocksync/clients/ptpvelmesh/mesh_host.h"
#include "clocksync/clients/ptpvelmesh/messages.h"
#include "clocksync/clients/ptpvelmesh/scores.h"
#include "clocksync/clients/ptpvelmesh/state.h"
#include "clocksync/servo/offsets/timers.h"
#include "common/result.h"
#include "logging/logger.h"

namespace quorvane::velmesh {

inline constexpr std::chrono::seconds CONNECTED_PEER_DEADTIMER{15};
inline constexpr int64_t kKeepaliveCounterStep = 5;
inline constexpr char kProtectTag[] = "ptp";

inline constexpr int UNKNOWN_PEER = 0;
inline constexpr int SERVER_PEER = 1;
inline constexpr int CLIENT_PEER = 2;

class PeerHandler;

// A feed's origin as the engine's load events show it.
struct VelmeshOrigin : ptp::CommonOrigin {};

// What the negotiation knows of a feed when it makes the record.
struct PeerInit {
  p2p::PeerId peerID;
  Bytes addr;  // as received: 16 bytes
  std::vector<uint32_t> domain;
  ptp::PortIDField remotePortID;
  uint16_t localPortNumber = 0;  // from the state's allocator; freed when the record ends
  int64_t preferenceScore = 0;
  std::string friendlyName;
  std::optional<UpstreamQuality> upstreamQuality;
};

class ConnectedPeer : public std::enable_shared_from_this<ConnectedPeer> {
 public:
  const p2p::PeerId peerID;
  const Bytes addr;
  const std::vector<uint32_t> domain;
  const uint16_t localPortNumber;
  const int64_t preferenceScore;
  const std::string friendlyName;

  // Re-arms the dead timer and adds 5 to the counter, only while the timer has not fired: a
  // record whose timer fired is not revived. False when it had fired.
  bool ResetTimer();
  // The other end's port identity; its port number is 0 on the feeding side until the
  // acknowledgement of the grant names it.
  ptp::PortIDField remotePortID() const;
  void set_remote_port_number(uint16_t port);
  // Ends the feed once: stops its session, takes the record out of its table when the table
  // still holds this very record, frees its port number and lifts its connection protection.
  void Delete();

  float GetRemoteDistance() const;
  // The session's error of source (1e9 without a session or when it is not a finite number).
  float GetLocalErrorOfSource();
  float GetRemoteDistancePlusLocalErrorOfSource();

  std::string AddrText() const;
  bool monitor_only() const;
  void set_monitor_only(bool on);
  std::optional<UpstreamQuality> upstream_quality() const;
  void set_upstream_quality(UpstreamQuality q);
  int64_t counter() const;
  void set_counter(int64_t c);
  float reputation_score() const;
  void set_reputation_score(float r);
  std::shared_ptr<FeedSession> session() const;
  Reservation* reservation() const;
  bool started() const;
  bool deleted() const { return deleted_.load(); }
  // The dead timer's id in the handler's timer service (0 once the record ended).
  servo::offsets::TimerService::Id dead_timer() const;

 private:
  friend class PeerHandler;
  ConnectedPeer(PeerHandler& handler, PeerInit init);
  // A record that never entered a table: timer cancelled, protection lifted, port freed at once.
  void Discard();
  void Release();  // frees the port number and lifts the protection, once

  PeerHandler& handler_;
  mutable std::mutex mu_;
  servo::offsets::TimerService::Id dead_timer_ = 0;
  ptp::PortIDField remote_port_id_;
  std::shared_ptr<FeedSession> session_;
  bool monitor_only_ = false;
  std::optional<UpstreamQuality> upstream_quality_;
  int64_t counter_ = 0;
  Reservation* reservation_ = nullptr;
  float reputation_score_ = -1;
  float total_root_distance_ = kNoUpstream;
  float local_error_of_source_ = kNoUpstream;
  bool started_ = false;
  std::atomic<bool> deleted_{false};
  std::atomic<bool> released_{false};
};

class PeerHandler {
 public:
  // All collaborators outlive the handler.
  PeerHandler(State& state, MeshHost& host, FeedEngine& engine, ScoreStore& scores,
              servo::offsets::TimerService& timers);
  // The timer service must be stopped before the handler goes: a dead timer reaches it.
  ~PeerHandler() = default;
  PeerHandler(const PeerHandler&) = delete;
  PeerHandler& operator=(const PeerHandler&) = delete;

  // Makes a record with its dead timer running and its connection protected under "ptp".
  std::shared_ptr<ConnectedPeer> NewConnectedPeer(PeerInit init);

  Status addServer(const std::shared_ptr<ConnectedPeer>& peer);
  Status updateServer(const p2p::PeerId& peer);
  Status removeServer(const p2p::PeerId& peer);
  Status addClient(const std::shared_ptr<ConnectedPeer>& peer);
  Status removeClient(const p2p::PeerId& peer);

  // SERVER_PEER or CLIENT_PEER with the record; -1 and "Peer %s is neither server or client".
  struct PeerType {
    int role = -1;
    std::shared_ptr<ConnectedPeer> peer;
  };
  Result<PeerType> getPeerType(const p2p::PeerId& peer) const;
  bool IsServer(const p2p::PeerId& peer) const;
  bool IsClient(const p2p::PeerId& peer) const;
  int NumberOfServers() const;
  int NumberOfClients() const;
  // Copies of the tables' records, taken under the handler's lock.
  std::vector<std::shared_ptr<ConnectedPeer>> ServerPeers() const;
  std::vector<std::shared_ptr<ConnectedPeer>> ClientPeers() const;

  // Starts the feed's session. A client feed beyond the concurrent sources is monitor-only, and a
  // monitor-only feed uses the monitor intervals. False when the engine refuses it or the
  // configured interface is gone (with an error line); the caller ends the feed.
  bool StartPTPClient(const std::shared_ptr<ConnectedPeer>& peer, ptp::PTPVelmeshConfig request);
  // Stops the session and takes this record out of its table (another record of the same peer
  // stays).
  void StopPTPClient(const std::shared_ptr<ConnectedPeer>& peer,
                     const ptp::PTPVelmeshConfig& request);

  // Recomputes the score store's orderings from the server table.
  void RecalculateScores();
  // Recomputes the quality this node advertises from the servers' current errors of source,
  // under the handler's lock (the orderings stay).
  void CalculateHopDistance();

  const logging::Logger& logger() const { return logger_; }

 private:
  friend class ConnectedPeer;
  // Removes `record` from whichever table holds exactly it; releases its seat for a client.
  void RemoveRecord(const std::shared_ptr<ConnectedPeer>& record);
  void RecalculateScoresLocked();
  std::vector<ServerScore> ServerScoresLocked() const;
  Status RemoveClientLocked(const p2p::PeerId& peer, const ConnectedPeer* only);

  State& state_;
  MeshHost& host_;
  FeedEngine& engine_;
  ScoreStore& scores_;
  servo::offsets::TimerService& timers_;
  const logging::Logger logger_;
  mutable std::mutex mu_;
  std::map<p2p::PeerId, std::shared_ptr<ConnectedPeer>> serverPeers_;
  std::map<p2p::PeerId, std::shared_ptr<ConnectedPeer>> clientPeers_;
};

// The text of a received address: dotted for IPv4 (plain or IPv4-mapped), else IPv6.
std::string AddressText(BytesView addr);

}  // namespace quorvane::velmesh
