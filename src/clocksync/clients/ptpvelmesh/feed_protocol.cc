/*
 * Negotiates feeds with other peers and keeps them alive. SendRequestFeed files an id and asks;
 * the asked peer adds a client record and grants; processGrantFeed matches the id, adds a server
 * record and acknowledges with its port; the acknowledgement lets the granting side start its own
 * session. One thread handles incoming messages in turn, a second sends the periodic keepalives,
 * and work that may block goes through Background. A client record's remote port number stays 0
 * until the acknowledgement arrives, and the handlers use that to tell the two stages apart.
 */
#include "clocksync/clients/ptpvelmesh/feed_protocol.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "common/ticker.h"
#include "zell/agent_info.h"

namespace quorvane::velmesh {
namespace {

// The first address of a setup message when it names a host (16 bytes, not 0.0.0.0 or ::).
std::optional<Bytes> UsableAddress(const PTPSetupPeerMessage& m) {
  if (m.srcip.empty() || m.srcip.front().size() != 16) return std::nullopt;
  const std::string text = AddressText(m.srcip.front());
  auto ip = ptp::IPAddress::Parse(text);
  if (!ip || ip->IsUnspecified()) return std::nullopt;
  return m.srcip.front();
}

// Text that does not parse becomes a default-constructed address, so callers get a value instead
// of a failure to handle.
ptp::IPAddress ParseOrUnspecified(const std::string& text) {
  auto ip = ptp::IPAddress::Parse(text);
  return ip ? *ip : ptp::IPAddress{};
}

}  // namespace

// Tries IPv4 first, which yields the 16-byte mapped form, then IPv6, so a non-empty result has one
// length for both families. Empty means the text is not a plain address; the callers then keep the
// address from the setup message.
Bytes AddressBytes(std::string_view text) {
  if (Bytes v4 = MappedIPv4(text); !v4.empty()) return v4;
  in6_addr a{};
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  if (inet_pton(AF_INET6, std::string(text).c_str(), &a) != 1) return {};
  return Bytes(reinterpret_cast<const char*>(a.s6_addr), 16);
}

FeedProtocol::FeedProtocol(State& state, Node& node, PeerHandler& handler, ScoreStore& scores,
                           WorkerPool& pool, Clock& clock, Options options)
    : state_(state),
      node_(node),
      handler_(handler),
      scores_(scores),
      pool_(pool),
      clock_(clock),
      options_(options),
      logger_(handler.logger()) {}

void FeedProtocol::Start(const StopSignal& done) {
  // Ties the outside signal to stop_, the one both loops wait on, so either that signal or Stop
  // ends them.
  on_done_.emplace(done.token(), [this] { stop_.Stop(); });
  // A single thread takes messages one after another, so the process functions never overlap each
  // other. They do run beside the keepalive thread and the pool's jobs.
  events_ = std::jthread([this] {
    while (auto pm = node_.messages().Get(stop_)) processEvent(*pm);
  });
  // Made here, not on the loop's thread: the first tick is due 5 s after Start.
  auto ticker = std::make_shared<Ticker>(clock_, kKeepaliveInterval);
  keepalives_ = std::jthread([this, ticker] {
    while (ticker->Wait(stop_)) {
      KeepaliveTick();
      // Counted after the pass, so a waiter that sees the number rise knows that the pass's sends
      // have returned.
      ticks_.fetch_add(1);
    }
  });
}

void FeedProtocol::Stop() {
  // The signal has to come before the joins, since both loops run until it is set. The joinable
  // checks let Stop be called before Start or twice. Jobs already handed to the pool are not
  // waited for here.
  stop_.Stop();
  if (events_.joinable()) events_.join();
  if (keepalives_.joinable()) keepalives_.join();
  on_done_.reset();
}

FeedCounters FeedProtocol::counters() const {
  // Three separate loads: the values are not one snapshot and may be a message apart.
  return {unasked_grants_.load(), malformed_.load(), ignored_.load()};
}

std::size_t FeedProtocol::pending_requests() const {
  std::lock_guard lk(pending_mu_);
  const Clock::Mono now = clock_.Now();
  std::size_t n = 0;
  // Expired entries may still sit in the list, because they are erased only when a request is
  // filed or taken. They are skipped here under the same rule: an entry whose expiry equals now is
  // already over.
  for (const Pending& p : pending_) n += p.expires > now ? 1 : 0;
  return n;
}

MeshHost::Deadline FeedProtocol::SendDeadline() const {
  // An absolute time worked out anew for each send. It follows the real steady clock, not clock_,
  // so an injected clock does not move send timeouts.
  return std::chrono::steady_clock::now() + options_.send_timeout;
}

void FeedProtocol::Background(std::function<void()> job) {
  // The job is passed without being moved, so it is still callable when the pool refuses it. It
  // then runs on the caller's thread: nothing is lost, but the caller, which may be the event
  // loop, waits for it.
  if (pool_.TryPost(job)) return;
  job();
}

UpstreamQuality FeedProtocol::OurQuality() const {
  UpstreamQuality q = scores_.GetOurQualityToAdvertise();
  // A peer drops a message with a float that is not finite: send "no usable time" instead.
  if (!std::isfinite(q.rootDistance)) q.rootDistance = kNoUpstream;
  return q;
}

ptp::IPAddress FeedProtocol::LocalAddress(const std::string& conn_local_ip) const {
  const Settings& cfg = state_.config();
  // Without a configured interface the session is bound to the local end of the connection the
  // message came over, matching the remote address chosen when the record was made. With one
  // configured, or with no connection address known, the node's own source address is used.
  if (cfg.interface.empty() && !conn_local_ip.empty()) return ParseOrUnspecified(conn_local_ip);
  return ParseOrUnspecified(node_.srcaddr());
}

bool FeedProtocol::SendTo(const p2p::PeerId& peer, std::string_view protocol, PTPSetupPeerMessage m,
                          std::string_view sign_line, std::string_view send_line) {
  // True means the message was handed over, not that the peer acted on it. On failure sign_line is
  // logged as it stands, while send_line is a format string with one placeholder for the peer.
  switch (node_.Send(peer, protocol, std::move(m), SendDeadline())) {
    case Node::SendResult::kSent:
      return true;
    case Node::SendResult::kSignFailed:
      logger_.Error(sign_line);
      return false;
    case Node::SendResult::kSendFailed:
      logger_.Error(fmt::format(fmt::runtime(send_line), peer.ToString()));
      return false;
  }
  return false;
}

// ---- dispatch ------------------------------------------------------------------------------

void FeedProtocol::processEvent(const PeerMessage& pm) {
  // The sender is the node id carried in the message, and the handlers look up their records by
  // it. An id that does not parse ends the handling here.
  auto from = p2p::PeerId::Parse(pm.message.messageData ? pm.message.messageData->nodeId : "");
  if (!from.ok()) {
    logger_.Error(from.message());
    return;
  }
  switch (pm.message.cmd) {
    case REQUEST_FEED:
      processRequestFeed(pm, *from);
      return;
    case GRANT_FEED:
      processGrantFeed(pm, *from);
      return;
    case ACK_GRANT_FEED:
      processAckGrantFeed(pm, *from);
      return;
    case CANCEL_FEED:
      processCancelFeed(*from);
      return;
    case REQUEST_KEEPALIVE:
      processRequestKeepalive(pm, *from);
      return;
    case RESPONSE_KEEPALIVE:
      processReponseKeepalive(pm, *from);
      return;
    default:
      // ACK_CANCEL_FEED and REJECT_FEED need no action; unknown codes come from newer peers.
      ignored_.fetch_add(1, std::memory_order_relaxed);
      return;
  }
}

// ---- negotiation ---------------------------------------------------------------------------

bool FeedProtocol::SendRequestFeed(const p2p::PeerId& peer) {
  const Settings& cfg = state_.config();
  PTPSetupPeerMessage m;
  m.messageData = node_.NewMessageData(zell::NewUUIDv4());
  // Copied out because m is moved into SendTo, and ForgetPending needs the id after a failed send.
  const std::string id = m.messageData->id;
  m.domain = cfg.domain_list;
  m.srcip = {MappedIPv4(node_.srcaddr())};
  m.clockid = ClockIdToField(cfg.clock_id);
  m.preferencescore = cfg.preference_score;
  m.friendlyName = cfg.friendly_name;
  {
    // Filed before the send: the grant may be handled before the send returns. The oldest
    // request gives way when four wait.
    std::lock_guard lk(pending_mu_);
    const Clock::Mono now = clock_.Now();
    // Expired requests go first, so that they do not push out one that is still waiting when the
    // limit is applied.
    std::erase_if(pending_, [&](const Pending& p) { return p.expires <= now; });
    while (pending_.size() >= kMaxPendingRequests) pending_.pop_front();
    pending_.push_back({peer, id, Clock::After(now, kPendingRequestLifetime)});
  }
  if (!SendTo(peer, PTP_SETUP_REQUEST, std::move(m), "failed to sign pb data",
              "Unable to send request to {}")) {
    // No grant can be expected for a request that was not sent, so its place is freed at once
    // instead of at expiry.
    ForgetPending(peer, id);
    return false;
  }
  return true;
}

bool FeedProtocol::TakePending(const p2p::PeerId& peer, const std::string& id) {
  std::lock_guard lk(pending_mu_);
  const Clock::Mono now = clock_.Now();
  std::erase_if(pending_, [&](const Pending& p) { return p.expires <= now; });
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    // Both the peer and the id must match, so a grant from another peer does not use up this
    // request. The entry is erased on a match: a second copy of the same grant finds nothing and
    // counts as unasked.
    if (it->peer == peer && it->id == id) {
      pending_.erase(it);
      return true;
    }
  }
  return false;
}

void FeedProtocol::ForgetPending(const p2p::PeerId& peer, const std::string& id) {
  (void)TakePending(peer, id);
}

void FeedProtocol::processRequestFeed(const PeerMessage& pm, const p2p::PeerId& from) {
  const Settings& cfg = state_.config();
  const PTPSetupPeerMessage& m = pm.message;
  const std::string& id = m.messageData->id;
  // Passing no record makes SendResponse answer REJECT_FEED under the request's own id.
  auto reject = [&] { SendResponse(id, from, nullptr); };

  // With 2 seats on offer and 2 clients the difference is 0 and the request is refused. The
  // default of 0 seats offers nothing to anyone.
  if (cfg.seats_to_offer - handler_.NumberOfClients() <= 0) return reject();
  // A peer holds one role at a time. This refuses a second feed to the same client and also a feed
  // back to a peer that already feeds this node.
  if (handler_.IsServer(from) || handler_.IsClient(from)) return reject();
  std::optional<uint32_t> domain;
  // The requester's order decides: a request for 5, 3, 7 against our set of 3 and 7 settles on 3.
  // The record gets that one domain, and the grant repeats it.
  for (uint32_t d : m.domain) {
    if (cfg.domain_set.count(d) != 0) {
      domain = d;
      break;
    }
  }
  if (!domain) return reject();
  std::optional<Bytes> addr = UsableAddress(m);
  if (!addr) {
    malformed_.fetch_add(1, std::memory_order_relaxed);
    logger_.Warn("Rejecting feed request from {}: no usable address", from.ToString());
    return reject();
  }
  // Without a configured interface the session runs between the connection's own addresses.
  if (cfg.interface.empty()) {
    // The address in the message had to pass the check above even when this one replaces it. If
    // the connection's address does not parse, the message's stays.
    if (Bytes conn = AddressBytes(pm.remote_ip); !conn.empty()) addr = conn;
  }
  // Drawn after the checks above, so a request they refuse takes no port number.
  std::optional<uint16_t> port = state_.GetNextDynamicPortID();
  if (!port) {
    logger_.Error("Rejecting feed request from {}: no free local port", from.ToString());
    return reject();
  }
  PeerInit init;
  init.peerID = from;
  init.addr = std::move(*addr);
  init.domain = {*domain};
  init.remotePortID.ClockIdentity = ClockIdFromField(m.clockid);
  init.remotePortID.PortNumber = 0;  // until the acknowledgement names it
  init.localPortNumber = *port;
  init.preferenceScore = m.preferencescore;
  init.friendlyName = m.friendlyName;
  auto record = handler_.NewConnectedPeer(std::move(init));
  // The earlier checks do not reserve a seat, so adding the record can still fail and is answered
  // as a refusal. It must be in the table before the grant goes out, because SendResponse and the
  // later acknowledgement both look the peer up there.
  if (!handler_.addClient(record).ok()) return reject();
  SendResponse(id, from, record);
}

void FeedProtocol::SendResponse(const std::string& id, const p2p::PeerId& peer,
                                const std::shared_ptr<ConnectedPeer>& granted) {
  const Settings& cfg = state_.config();
  PTPSetupPeerMessage m;
  m.messageData = node_.NewMessageData(id);
  // Refusal is the starting point. It becomes a grant only if there is a record and the peer is
  // still in the client table, since another thread may have removed it in the meantime.
  m.cmd = REJECT_FEED;
  if (granted && handler_.IsClient(peer)) {
    m.cmd = GRANT_FEED;
    m.domain = granted->domain;
    m.srcip = {MappedIPv4(node_.srcaddr())};
    m.clockid = ClockIdToField(cfg.clock_id);
    // The peer stores this as its remote port number and later compares the port in our keepalives
    // with it.
    m.portid = granted->localPortNumber;
    m.upstreamQuality = OurQuality();
    m.friendlyName = cfg.friendly_name;
  }
  // A granted client whose answer is lost stays until its dead timer ends it.
  (void)SendTo(peer, PTP_SETUP_RESPONSE, std::move(m), "failed to sign response",
               "Unable to send reject response to {}");
}

void FeedProtocol::processGrantFeed(const PeerMessage& pm, const p2p::PeerId& from) {
  const PTPSetupPeerMessage& m = pm.message;
  const std::string& id = m.messageData->id;
  // The request is used up before the grant is examined. If the grant is then dropped for any
  // reason below, a new request is needed; resending the same grant does not help.
  if (!TakePending(from, id)) {
    unasked_grants_.fetch_add(1, std::memory_order_relaxed);
    logger_.Debug("Ignoring grant {} from {}: no request of ours waits for it", id,
                  from.ToString());
    return;
  }
  if (handler_.IsServer(from)) return;
  std::optional<Bytes> addr = UsableAddress(m);
  // Only the low 16 bits count: 65541 becomes port 5, and 65536 becomes 0, which the check below
  // refuses because 0 stands for a port not yet known.
  const uint16_t remote_port = static_cast<uint16_t>(m.portid & 0xFFFF);
  if (!addr || m.domain.empty() || !m.upstreamQuality || remote_port == 0 ||
      state_.config().domain_set.count(m.domain.front()) == 0) {
    malformed_.fetch_add(1, std::memory_order_relaxed);
    logger_.Warn("Dropping grant from {}: no usable address, domain, port or quality",
                 from.ToString());
    return;
  }
  if (state_.config().interface.empty()) {
    if (Bytes conn = AddressBytes(pm.remote_ip); !conn.empty()) addr = conn;
  }
  std::optional<uint16_t> port = state_.GetNextDynamicPortID();
  if (!port) {
    logger_.Error("Dropping grant from {}: no free local port", from.ToString());
    return;
  }
  PeerInit init;
  init.peerID = from;
  init.addr = std::move(*addr);
  // The whole list is kept, but only its first entry was checked against our domains, and the
  // session runs on that one.
  init.domain = m.domain;
  init.remotePortID.ClockIdentity = ClockIdFromField(m.clockid);
  init.remotePortID.PortNumber = remote_port;
  init.localPortNumber = *port;
  init.friendlyName = m.friendlyName;
  init.upstreamQuality = m.upstreamQuality;
  auto record = handler_.NewConnectedPeer(std::move(init));
  // When the table refuses the record no acknowledgement is sent, so the granting side starts no
  // session for it.
  if (auto s = handler_.addServer(record); !s.ok()) {
    logger_.Error(s.message());
    return;
  }
  // Sending the acknowledgement and starting the session may both block, so they leave the event
  // loop. The values are captured by copy because pm does not outlive this call.
  Background([this, id, from, local_ip = pm.local_ip] { SendGrantAck(id, from, local_ip); });
}

void FeedProtocol::SendGrantAck(const std::string& id, const p2p::PeerId& peer,
                                const std::string& local_ip) {
  // Looked up again because this may run later on a pool thread, when a cancel may already have
  // removed the peer.
  auto type = handler_.getPeerType(peer);
  if (!type.ok() || type->role != SERVER_PEER) return;
  const std::shared_ptr<ConnectedPeer>& record = type->peer;
  const Settings& cfg = state_.config();
  PTPSetupPeerMessage m;
  m.messageData = node_.NewMessageData(id);
  m.cmd = ACK_GRANT_FEED;
  m.domain = record->domain;
  m.srcip = {MappedIPv4(node_.srcaddr())};
  m.clockid = ClockIdToField(cfg.clock_id);
  m.portid = record->localPortNumber;
  // The acknowledgement carries our port, without which the other side starts no session. If it
  // cannot be sent, starting ours would leave it without a partner, so the function ends here.
  if (!SendTo(peer, PTP_SETUP_ACK, std::move(m), "failed to sign ack",
              "Unable to send ack to {}")) {
    return;
  }
  ptp::PTPVelmeshConfig request;
  request.PTPVelmeshType = ptp::PTPVELMESH_CLIENT;
  // front() relies on processGrantFeed having refused a grant with an empty domain list.
  request.Domain = static_cast<uint8_t>(record->domain.front());
  request.RemotePortID = record->remotePortID();
  request.LocalPortNumber = record->localPortNumber;
  request.LocalAddr = LocalAddress(local_ip);
  request.RemoteAddr = ParseOrUnspecified(record->AddrText());
  request.Iface = cfg.interface;
  request.SyncInterval = cfg.active_sync_interval;
  request.DelayReqInterval = cfg.active_delayrequest_interval;
  // Already off the event loop.
  if (!handler_.StartPTPClient(record, request)) SendCancelFeed(peer);
}

void FeedProtocol::processAckGrantFeed(const PeerMessage& pm, const p2p::PeerId& from) {
  auto type = handler_.getPeerType(from);
  if (!type.ok() || type->role != CLIENT_PEER) return;
  std::shared_ptr<ConnectedPeer> record = type->peer;
  const uint16_t remote_port = static_cast<uint16_t>(pm.message.portid & 0xFFFF);
  // A repeated acknowledgement would start a second session on the same local port.
  if (remote_port == 0 || record->remotePortID().PortNumber != 0) return;
  // Must come before the request is built, which reads the port back from the record. It also
  // marks the record as acknowledged, so a repeat is turned away by the check above.
  record->set_remote_port_number(remote_port);
  const Settings& cfg = state_.config();
  ptp::PTPVelmeshConfig request;
  request.PTPVelmeshType = ptp::PTPVELMESH_SERVER;
  request.Domain = static_cast<uint8_t>(record->domain.front());
  request.RemotePortID = record->remotePortID();
  request.LocalPortNumber = record->localPortNumber;
  request.LocalAddr = LocalAddress(pm.local_ip);
  request.RemoteAddr = ParseOrUnspecified(record->AddrText());
  request.Iface = cfg.interface;
  request.SyncInterval = cfg.active_sync_interval;
  request.DelayReqInterval = cfg.active_delayrequest_interval;
  Background([this, record, request, from] {
    // Serves both roles despite its name: the request's PTPVelmeshType tells the engine which side
    // to run. A start that fails withdraws the feed and tells the peer.
    if (!handler_.StartPTPClient(record, request)) SendCancelFeed(from);
  });
}

void FeedProtocol::SendCancelFeed(const p2p::PeerId& peer) {
  auto type = handler_.getPeerType(peer);
  if (!type.ok()) {
    logger_.Warn("Can't send cancel feed: {}", type.message());
    return;
  }
  PTPSetupPeerMessage m;
  m.messageData = node_.NewMessageData("");
  m.cmd = CANCEL_FEED;
  // Held here so that the record outlives its removal from the table and can still be deleted at
  // the end.
  const std::shared_ptr<ConnectedPeer> record = type->peer;
  // The record leaves its table before the peer is told, so lookups made from then on no longer
  // find it. The removal and the later Delete go ahead even if the message cannot be sent.
  if (type->role == CLIENT_PEER) {
    (void)handler_.removeClient(peer);
  } else {
    (void)handler_.removeServer(peer);
  }
  (void)SendTo(peer, PTP_SETUP_REQUEST, std::move(m), "failed to sign cancel",
               "Unable to send cancel to {}");
  // Deleting is handed off so that the caller need not wait for it; the captured pointer keeps the
  // record alive until the job has run.
  Background([record] { record->Delete(); });
}

void FeedProtocol::processCancelFeed(const p2p::PeerId& from) {
  // A peer without a role gets a log line and no acknowledgement. This is also what happens when
  // both sides cancel at once and ours has already removed the record.
  auto type = handler_.getPeerType(from);
  if (!type.ok()) {
    logger_.Warn("Can't cancel feed. Peer does not exist: {}", type.message());
    return;
  }
  const std::shared_ptr<ConnectedPeer> record = type->peer;
  if (type->role == CLIENT_PEER) {
    (void)handler_.removeClient(from);
  } else {
    (void)handler_.removeServer(from);
  }
  SendAckCancelFeed(from);
  Background([record] { record->Delete(); });
}

void FeedProtocol::SendAckCancelFeed(const p2p::PeerId& peer) {
  PTPSetupPeerMessage m;
  m.messageData = node_.NewMessageData("");
  // The receiver takes no action on this code; its processEvent merely counts it as ignored.
  m.cmd = ACK_CANCEL_FEED;
  (void)SendTo(peer, PTP_SETUP_RESPONSE, std::move(m), "failed to sign cancelAck",
               "Unable to send cancelAck to {}");
}

// ---- keepalives ----------------------------------------------------------------------------

void FeedProtocol::KeepaliveTick() {
  // A copied list of shared pointers: a client removed during the pass stays valid and may still
  // be sent one more request.
  const std::vector<std::shared_ptr<ConnectedPeer>> clients = handler_.ClientPeers();
  // With one client there is nothing to run side by side, so no thread is started.
  if (clients.size() <= 1) {
    for (const auto& c : clients) SendKeepaliveRequest(c);
    return;
  }
  // Several at once, each with its own deadline: one silent client costs the pass one deadline,
  // not one per client behind it.
  std::atomic<std::size_t> next{0};
  const std::size_t workers =
      std::min<std::size_t>(clients.size(), static_cast<std::size_t>(kMaxKeepalivesInFlight));
  // Declared after clients and next, so it is destroyed first: the jthreads join there, before the
  // locals they capture by reference go away. The tick therefore ends only when all its sends have
  // returned.
  std::vector<std::jthread> senders;
  senders.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    senders.emplace_back([&] {
      // fetch_add hands each index to one worker, so no client is asked twice in a pass. Each
      // worker stops at its first index past the end: with 3 clients and 2 workers, next finishes
      // at 5.
      for (std::size_t i = next.fetch_add(1); i < clients.size(); i = next.fetch_add(1)) {
        SendKeepaliveRequest(clients[i]);
      }
    });
  }
}

void FeedProtocol::SendKeepaliveRequest(const std::shared_ptr<ConnectedPeer>& peer) {
  PTPSetupPeerMessage m;
  m.messageData = node_.NewMessageData("");
  m.cmd = REQUEST_KEEPALIVE;
  // Our own port for this feed, which the client compares with the remote port in its record.
  m.portid = peer->localPortNumber;
  m.upstreamQuality = OurQuality();
  (void)SendTo(peer->peerID, PTP_SETUP_REQUEST, std::move(m), "failed to sign keepaliveRequest",
               "Unable to send keepaliveRequest to {}");
}

void FeedProtocol::processRequestKeepalive(const PeerMessage& pm, const p2p::PeerId& from) {
  auto type = handler_.getPeerType(from);
  if (!type.ok() || type->role != SERVER_PEER) {
    logger_.Warn("Received keepalive from non-server peer: {}", from.ToString());
    return;
  }
  const std::shared_ptr<ConnectedPeer> record = type->peer;
  // The peer id alone is not enough: a keepalive naming another port, such as one left from an
  // earlier feed with the same peer, must not extend this one.
  if ((pm.message.portid & 0xFFFF) != record->remotePortID().PortNumber) {
    logger_.Warn("Received keepalive from server peer does not have expected remote portid: {}",
                 from.ToString());
    return;
  }
  // A record whose dead timer fired is on its way out: no revival, no answer.
  if (!record->ResetTimer()) return;
  // Without a quality the stored one stays.
  if (const auto& q = pm.message.upstreamQuality) {
    // The server table is updated only when the quality is new or differs, so a steady stream of
    // equal keepalives costs no update.
    const auto stored = record->upstream_quality();
    if (!stored || !Equals(*stored, *q)) {
      record->set_upstream_quality(*q);
      if (auto s = handler_.updateServer(from); !s.ok()) logger_.Warn(s.message());
    }
  }
  // The answer may wait for its send deadline, so it is sent off the event loop to keep later
  // messages moving.
  Background([this, record] { SendResponseKeepalive(record); });
}

void FeedProtocol::SendResponseKeepalive(const std::shared_ptr<ConnectedPeer>& peer) {
  PTPSetupPeerMessage m;
  m.messageData = node_.NewMessageData("");
  m.cmd = RESPONSE_KEEPALIVE;
  m.portid = peer->localPortNumber;
  m.upstreamQuality = OurQuality();
  // Tells the server whether this node really uses the feed or just watches it; the server stores
  // the opposite as its monitor-only flag.
  m.active = !peer->monitor_only();
  const float reputation = scores_.GetReputationScoreForServer(peer->peerID);
  // A value that is not finite would make the peer drop the whole message, and with it the sign of
  // life, so -1 is sent instead.
  m.reputationscore = std::isfinite(reputation) ? reputation : -1.0f;
  (void)SendTo(peer->peerID, PTP_SETUP_RESPONSE, std::move(m), "failed to sign keepaliveResponse",
               "Unable to send keepaliveResponse to {}");
}

void FeedProtocol::processReponseKeepalive(const PeerMessage& pm, const p2p::PeerId& from) {
  auto type = handler_.getPeerType(from);
  if (!type.ok() || type->role != CLIENT_PEER) {
    logger_.Warn("Received keepalive response from unknown peer: {}", from.ToString());
    return;
  }
  const std::shared_ptr<ConnectedPeer> record = type->peer;
  const uint16_t expected = record->remotePortID().PortNumber;
  // Checked before the timer is reset, so an answer for another port does not keep this client
  // alive.
  if ((pm.message.portid & 0xFFFF) != expected) {
    logger_.Warn(
        "Received keepalive from client peer does not have expected remote portid: {}. {} vs {}",
        from.ToString(), expected, pm.message.portid);
    return;
  }
  // This reset is what keeps a client's seat. Once the dead timer has fired it returns false, and
  // the record's values are left as they were.
  if (!record->ResetTimer()) return;
  if (const auto& q = pm.message.upstreamQuality) {
    const auto stored = record->upstream_quality();
    // No table update follows, unlike in processRequestKeepalive: this peer is a client, and
    // updateServer deals with servers.
    if (!stored || !Equals(*stored, *q)) record->set_upstream_quality(*q);
  }
  record->set_monitor_only(!pm.message.active);
  // Stored as received, so it can be the -1 that a client sends when it has no finite score.
  record->set_reputation_score(pm.message.reputationscore);
}

}  // namespace quorvane::velmesh
