/*
 * Keeps a record for each server and client peer, ties it to a feed session and removes it when
 * its dead timer runs out. A record starts with an armed timer, is entered in a map by addServer
 * or addClient, and gets its session from StartPTPClient. ResetTimer postpones the end; Delete
 * stops the session, takes the record out of its map and gives back its port. The handler's lock
 * guards the two maps and is taken before a record's lock. Changes to the set of servers feed a
 * new score calculation.
 */
#include "clocksync/clients/ptpvelmesh/peer_handler.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>

#include <cmath>

namespace quorvane::velmesh {

std::string AddressText(BytesView addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.size() == 4) return inet_ntop(AF_INET, addr.data(), text, sizeof text);
  if (addr.size() != 16) return "";
  static constexpr char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xFF', '\xFF'};
  if (addr.substr(0, 12) == std::string_view(kMapped, 12)) {
    return inet_ntop(AF_INET, addr.data() + 12, text, sizeof text);
  }
  return inet_ntop(AF_INET6, addr.data(), text, sizeof text);
}

// ---- ConnectedPeer -------------------------------------------------------------------------

ConnectedPeer::ConnectedPeer(PeerHandler& handler, PeerInit init)
    : peerID(std::move(init.peerID)),
      addr(std::move(init.addr)),
      domain(std::move(init.domain)),
      localPortNumber(init.localPortNumber),
      preferenceScore(init.preferenceScore),
      friendlyName(std::move(init.friendlyName)),
      handler_(handler),
      remote_port_id_(init.remotePortID),
      upstream_quality_(std::move(init.upstreamQuality)) {}

// False means the record is ending or has ended: the timer fired, or Delete or Discard set its id
// to 0. Cancel runs under the record's lock, which the timer's callback also takes in Delete, so
// Cancel must not wait for a running callback.
bool ConnectedPeer::ResetTimer() {
  std::lock_guard lk(mu_);
  // Cancel answers whether the timer was still pending: a fired timer is never re-armed.
  if (dead_timer_ == 0 || !handler_.timers_.Cancel(dead_timer_)) return false;
  // The callback owns a reference, so the record lives at least until the timer fires or is
  // cancelled, even when no map holds it.
  dead_timer_ = handler_.timers_.Schedule(CONNECTED_PEER_DEADTIMER,
                                          [self = shared_from_this()] { self->Delete(); });
  counter_ += kKeepaliveCounterStep;
  return true;
}

void ConnectedPeer::Delete() {
  // Delete and Discard share this flag, so whichever comes first does the teardown and later calls
  // return at once. The timer and another caller may therefore race here.
  if (deleted_.exchange(true)) return;
  ptp::PTPVelmeshConfig request;
  {
    std::lock_guard lk(mu_);
    request.LocalPortNumber = localPortNumber;
    request.RemotePortID = remote_port_id_;
    if (dead_timer_ != 0) handler_.timers_.Cancel(dead_timer_);
    dead_timer_ = 0;
  }
  // The record's lock is dropped before this call, which takes the handler's lock. Elsewhere the
  // handler's lock is taken first, so holding both here in the opposite order could deadlock.
  handler_.StopPTPClient(shared_from_this(), request);
  // The port number goes back only after the engine was told to stop, so it is not handed to
  // another peer while the old feed still counts on it.
  Release();
}

// For a record that addServer or addClient refused. It has not entered a map through that call, so
// there is no engine stop and no map removal, unlike in Delete.
void ConnectedPeer::Discard() {
  if (deleted_.exchange(true)) return;
  {
    std::lock_guard lk(mu_);
    if (dead_timer_ != 0) handler_.timers_.Cancel(dead_timer_);
    dead_timer_ = 0;
  }
  Release();
}

void ConnectedPeer::Release() {
  if (released_.exchange(true)) return;
  // A local port number of 0 stands for no port to give back.
  if (localPortNumber != 0) handler_.state_.ReleasePortID(localPortNumber);
  handler_.host_.Unprotect(peerID, kProtectTag);
}

// Without an upstream quality the distance counts as 0, so the sum with the local error is then
// the local error alone.
float ConnectedPeer::GetRemoteDistance() const {
  std::lock_guard lk(mu_);
  return upstream_quality_ ? upstream_quality_->rootDistance : 0.0f;
}

// Without a session the error is 1e9, which makes the peer look very far away. An infinite or NaN
// value from the session is replaced by kNoUpstream, so the scores do not have to handle either.
// The result is also stored in the record.
float ConnectedPeer::GetLocalErrorOfSource() {
  std::shared_ptr<FeedSession> s = session();
  // Read outside the record's lock: the session takes its own.
  const double eos = s ? s->ErrorOfSource() : 1e9;
  std::lock_guard lk(mu_);
  local_error_of_source_ = std::isfinite(eos) ? static_cast<float>(eos) : kNoUpstream;
  return local_error_of_source_;
}

float ConnectedPeer::GetRemoteDistancePlusLocalErrorOfSource() {
  // Both getters take the record's lock themselves, so the sum is formed before the lock below. A
  // remote distance of 200 and a local error of 50 give 250; without a session, 200 is added to
  // 1e9.
  const float total = GetRemoteDistance() + GetLocalErrorOfSource();
  std::lock_guard lk(mu_);
  total_root_distance_ = total;
  return total;
}

ptp::PortIDField ConnectedPeer::remotePortID() const {
  std::lock_guard lk(mu_);
  return remote_port_id_;
}
// Changes the port number alone; the clock identity that addClient compares stays as it was.
void ConnectedPeer::set_remote_port_number(uint16_t port) {
  std::lock_guard lk(mu_);
  remote_port_id_.PortNumber = port;
}

std::string ConnectedPeer::AddrText() const { return AddressText(addr); }

bool ConnectedPeer::monitor_only() const {
  std::lock_guard lk(mu_);
  return monitor_only_;
}
void ConnectedPeer::set_monitor_only(bool on) {
  std::lock_guard lk(mu_);
  monitor_only_ = on;
}
std::optional<UpstreamQuality> ConnectedPeer::upstream_quality() const {
  std::lock_guard lk(mu_);
  return upstream_quality_;
}
void ConnectedPeer::set_upstream_quality(UpstreamQuality q) {
  std::lock_guard lk(mu_);
  upstream_quality_ = std::move(q);
}
int64_t ConnectedPeer::counter() const {
  std::lock_guard lk(mu_);
  return counter_;
}
void ConnectedPeer::set_counter(int64_t c) {
  std::lock_guard lk(mu_);
  counter_ = c;
}
float ConnectedPeer::reputation_score() const {
  std::lock_guard lk(mu_);
  return reputation_score_;
}
void ConnectedPeer::set_reputation_score(float r) {
  std::lock_guard lk(mu_);
  reputation_score_ = r;
}
std::shared_ptr<FeedSession> ConnectedPeer::session() const {
  std::lock_guard lk(mu_);
  return session_;
}
Reservation* ConnectedPeer::reservation() const {
  std::lock_guard lk(mu_);
  return reservation_;
}
servo::offsets::TimerService::Id ConnectedPeer::dead_timer() const {
  std::lock_guard lk(mu_);
  return dead_timer_;
}
bool ConnectedPeer::started() const {
  std::lock_guard lk(mu_);
  return started_;
}

// ---- PeerHandler ---------------------------------------------------------------------------

PeerHandler::PeerHandler(State& state, MeshHost& host, FeedEngine& engine, ScoreStore& scores,
                         servo::offsets::TimerService& timers)
    : state_(state),
      host_(host),
      engine_(engine),
      scores_(scores),
      timers_(timers),
      logger_("PTPVelmesh/PeerHandler") {}

// The record comes back with its timer running but in no map. A caller that gives up on it should
// call Discard, or the timer deletes it later.
std::shared_ptr<ConnectedPeer> PeerHandler::NewConnectedPeer(PeerInit init) {
  std::shared_ptr<ConnectedPeer> p(new ConnectedPeer(*this, std::move(init)));
  host_.Protect(p->peerID, kProtectTag);
  // Held across Schedule so that a timer firing at once waits in Delete until its id has been
  // stored.
  std::lock_guard lk(p->mu_);
  p->dead_timer_ = timers_.Schedule(CONNECTED_PEER_DEADTIMER, [p] { p->Delete(); });
  return p;
}

Status PeerHandler::addServer(const std::shared_ptr<ConnectedPeer>& peer) {
  {
    std::lock_guard lk(mu_);
    if (serverPeers_.count(peer->peerID) == 0) {
      {
        // Handler first, then record, is the lock order here and in ServerScoresLocked. Code
        // holding a record's lock must not go on to take the handler's.
        std::lock_guard plk(peer->mu_);
        peer->started_ = true;
      }
      serverPeers_[peer->peerID] = peer;
      // Runs after the insertion so that the new server is part of the calculation.
      RecalculateScoresLocked();
      return {};
    }
  }
  peer->Discard();
  return Error{"Server peer already exist"};
}

// Writes nothing to the record: new values have to be set on it beforehand, and this recalculates
// the scores from them.
Status PeerHandler::updateServer(const p2p::PeerId& peer) {
  std::lock_guard lk(mu_);
  if (serverPeers_.count(peer) == 0) return Error{"Not an exisiting server"};
  RecalculateScoresLocked();
  return {};
}

// Takes the peer out of the map and the scores only. The session, port and timer stay with the
// record until its Delete.
Status PeerHandler::removeServer(const p2p::PeerId& peer) {
  std::lock_guard lk(mu_);
  if (serverPeers_.erase(peer) == 0) return Error{"Server peer doesn't exist. Can't remove"};
  RecalculateScoresLocked();
  return {};
}

Status PeerHandler::addClient(const std::shared_ptr<ConnectedPeer>& peer) {
  // IsClient takes and drops the handler's lock, so it has to be called before the locked block
  // below.
  if (IsClient(peer->peerID)) {
    peer->Discard();
    return Error{"Client peer already exist"};
  }
  // A node that reappears under a new identity loses its old records and seats, but only when
  // the old identity is gone or is this same peer: a live node may not be pushed out by another
  // that merely claims its clock identity.
  std::vector<p2p::PeerId> stale;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, c] : clientPeers_) {
      if (c->remotePortID().ClockIdentity != peer->remotePortID().ClockIdentity) continue;
      if (id == peer->peerID || host_.GetConnectedness(id) != p2p::Connectedness::kConnected) {
        stale.push_back(id);
      }
    }
  }
  // The ids were collected first because removeClient takes the handler's lock and erases from the
  // map that the loop walks. It runs before ReserveSeat so that the seats it frees are available
  // to the new record.
  for (const p2p::PeerId& id : stale) (void)removeClient(id);

  Reservation* seat = state_.ReserveSeat(peer->peerID, peer->preferenceScore, peer->domain);
  if (seat == nullptr) {
    peer->Discard();
    return Error{"Unable to reserve seat in reservation"};
  }
  std::lock_guard lk(mu_);
  {
    std::lock_guard plk(peer->mu_);
    // The record remembers its seat so that RemoveClientLocked can give it back later.
    peer->reservation_ = seat;
    peer->started_ = true;
  }
  clientPeers_[peer->peerID] = peer;
  return {};
}

Status PeerHandler::removeClient(const p2p::PeerId& peer) {
  std::lock_guard lk(mu_);
  return RemoveClientLocked(peer, nullptr);
}

// Needs the handler's lock. With `only` null, whatever record is stored for the peer goes;
// otherwise just that very record, so the late end of an old record cannot remove a newer one with
// the same peer id.
Status PeerHandler::RemoveClientLocked(const p2p::PeerId& peer, const ConnectedPeer* only) {
  auto it = clientPeers_.find(peer);
  if (it == clientPeers_.end() || (only != nullptr && it->second.get() != only)) {
    return Error{"Client peer doesn't exist. Can't remove"};
  }
  // Erasing may drop the map's last reference and invalidates `it`, so a copy keeps the record
  // alive while its seat is released.
  const std::shared_ptr<ConnectedPeer> record = it->second;
  clientPeers_.erase(it);
  if (Reservation* seat = record->reservation(); seat != nullptr) {
    // By now the record is out of the map, so this error does not mean that the client is still
    // listed.
    if (!state_.ReleaseSeat(seat, peer)) return Error{"Unable to release seat"};
  }
  return {};
}

Result<PeerHandler::PeerType> PeerHandler::getPeerType(const p2p::PeerId& peer) const {
  std::lock_guard lk(mu_);
  // Servers are searched first, so a peer present in both maps is reported as a server.
  if (auto it = serverPeers_.find(peer); it != serverPeers_.end()) {
    return PeerType{SERVER_PEER, it->second};
  }
  if (auto it = clientPeers_.find(peer); it != clientPeers_.end()) {
    return PeerType{CLIENT_PEER, it->second};
  }
  return Error{fmt::format("Peer {} is neither server or client", peer.ToString())};
}

bool PeerHandler::IsServer(const p2p::PeerId& peer) const {
  std::lock_guard lk(mu_);
  return serverPeers_.count(peer) != 0;
}

bool PeerHandler::IsClient(const p2p::PeerId& peer) const {
  std::lock_guard lk(mu_);
  return clientPeers_.count(peer) != 0;
}

int PeerHandler::NumberOfServers() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(serverPeers_.size());
}

int PeerHandler::NumberOfClients() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(clientPeers_.size());
}

// Returns a copy, so callers can walk it without the lock. The shared pointers keep the records
// alive even if they leave the map meanwhile, so a listed record may already be deleted.
std::vector<std::shared_ptr<ConnectedPeer>> PeerHandler::ServerPeers() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<ConnectedPeer>> out;
  out.reserve(serverPeers_.size());
  for (const auto& [id, p] : serverPeers_) out.push_back(p);
  return out;
}

std::vector<std::shared_ptr<ConnectedPeer>> PeerHandler::ClientPeers() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<ConnectedPeer>> out;
  out.reserve(clientPeers_.size());
  for (const auto& [id, p] : clientPeers_) out.push_back(p);
  return out;
}

// On false nothing is undone: the record keeps its place and its timer, and the caller decides
// what becomes of it. `request` is a copy, so the caller does not see the fields filled in here.
bool PeerHandler::StartPTPClient(const std::shared_ptr<ConnectedPeer>& peer,
                                 ptp::PTPVelmeshConfig request) {
  const Settings& cfg = state_.config();
  const bool client = request.PTPVelmeshType == ptp::PTPVELMESH_CLIENT;
  // The comparison counts servers already in the map, this peer included if it was added first.
  // With a limit of 3, the third server still gets a full feed and the fourth is only monitored.
  if (client && NumberOfServers() > cfg.concurrent_sources) {
    peer->set_monitor_only(true);
    request.MonitorOnly = true;
  }
  // Asks the record and not the request, so a peer marked earlier gets the monitor intervals too.
  if (peer->monitor_only()) {
    request.SyncInterval = cfg.monitor_sync_interval;
    request.DelayReqInterval = cfg.monitor_delayrequest_interval;
  }
  request.RemoteName = peer->friendlyName;
  request.RemoteID = peer->peerID.ToString();

  auto origin = std::make_shared<VelmeshOrigin>();
  origin->OriginName = std::string(ptp::OriginType[ptp::ORIGIN_VELMESH]);
  origin->OriginType = ptp::ORIGIN_VELMESH;
  origin->OriginDescription = fmt::format("{} {}/{}", client ? "Client of" : "Server to",
                                          peer->AddrText(), request.RemoteID);
  origin->OriginVlan = 0;
  origin->OriginIface = cfg.iface;
  origin->OriginIdentifier =
      fmt::format("Local: {}, Remote: {}", host_.id().ToString(), request.RemoteID);

  // The engine ends the process on an interface it cannot find; one that went away since the
  // start only costs this feed.
  if (!cfg.iface.empty() && if_nametoindex(cfg.iface.c_str()) == 0) {
    logger_.Error("Unable to start PTP session with {}: interface {} not found", request.RemoteID,
                  cfg.iface);
    return false;
  }
  std::shared_ptr<FeedSession> session = engine_.Start(origin, request);
  if (!session) {
    logger_.Error("Unable to start PTP session with {} on local port {}", request.RemoteID,
                  request.LocalPortNumber);
    return false;
  }
  // The engine starts without the record's lock held. Until the pointer is stored, the record
  // reports the error used for a missing session. The scores are not recalculated here, so the
  // session shows in them from the next calculation on.
  std::lock_guard lk(peer->mu_);
  peer->session_ = std::move(session);
  return true;
}

// The feed is stopped before the record leaves its map. Both steps run even if no session was ever
// started.
void PeerHandler::StopPTPClient(const std::shared_ptr<ConnectedPeer>& peer,
                                const ptp::PTPVelmeshConfig& request) {
  engine_.Stop(request);
  RemoveRecord(peer);
}

void PeerHandler::RemoveRecord(const std::shared_ptr<ConnectedPeer>& record) {
  std::lock_guard lk(mu_);
  if (auto it = clientPeers_.find(record->peerID);
      it != clientPeers_.end() && it->second == record) {
    (void)RemoveClientLocked(record->peerID, record.get());
    return;
  }
  if (auto it = serverPeers_.find(record->peerID);
      it != serverPeers_.end() && it->second == record) {
    serverPeers_.erase(it);
    // Needed only for servers, since clients take no part in the scores.
    RecalculateScoresLocked();
  }
}

void PeerHandler::RecalculateScores() {
  std::lock_guard lk(mu_);
  RecalculateScoresLocked();
}

void PeerHandler::CalculateHopDistance() {
  std::lock_guard lk(mu_);
  scores_.CalculateHopDistance(ServerScoresLocked());
}

// For callers that already hold the handler's lock; RecalculateScores is the entry for those that
// do not.
void PeerHandler::RecalculateScoresLocked() {
  scores_.CalculateServerPeerMinMaxAverageRootDistanceValues(ServerScoresLocked());
}

// Needs the handler's lock and takes each record's lock, and the session's own, beneath it.
// Session code must therefore not call the handler while holding its lock. The result holds plain
// values, so the score store works without the records.
std::vector<ServerScore> PeerHandler::ServerScoresLocked() const {
  std::vector<ServerScore> servers;
  servers.reserve(serverPeers_.size());
  for (const auto& [id, p] : serverPeers_) {
    ServerScore s;
    s.id = id;
    s.remote = p->GetRemoteDistance();
    // This call also refreshes the total and the local error stored in the record.
    s.total = p->GetRemoteDistancePlusLocalErrorOfSource();
    s.eos = p->GetLocalErrorOfSource();
    s.monitor_only = p->monitor_only();
    s.has_session = p->session() != nullptr;
    // Without an upstream quality the capabilities keep their default value.
    if (auto q = p->upstream_quality()) s.capabilities = q->capabilities;
    servers.push_back(std::move(s));
  }
  return servers;
}

}  // namespace quorvane::velmesh
