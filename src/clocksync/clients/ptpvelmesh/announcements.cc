/*
 * Turns gossip announcements into a ranked table of peers whose seats this node may use, and
 * publishes the node's own free seats. Incoming data passes Validate, then OnAnnouncement, then
 * processAnnounceMessage, which updates an entry, rearms its expiry timer and rebuilds the ranking
 * that GetBestServerAvailable searches. Table and ranking change under one hold of the state's
 * lock, so a ranked peer has an entry whenever the lock is free. Outgoing data comes from a thread
 * begun by Start, which calls SendTick once a period until Stop or the caller's signal ends it.
 * Receiving begins in New and does not wait for Start.
 */
#include "clocksync/clients/ptpvelmesh/announcements.h"

#include <cmath>

#include "clocksync/clients/ptpvelmesh/signing.h"
#include "common/safe_text.h"
#include "common/ticker.h"
#include "zell/agent_info.h"

namespace quorvane::velmesh {
namespace {

// What MayReport limits, one budget each.
enum ReportKind { kUndecodable = 0, kUnauthentic = 1, kWrongAuthor = 2, kWithoutQuality = 3 };

// Authors whose last report is remembered; beyond it older memories are forgotten first, so a
// flood of new keys cannot grow the map.
constexpr std::size_t kMaxReportMemory = 256;

}  // namespace

bool HasCapability(const std::vector<Capability>& caps, const std::string& type) {
  for (const Capability& c : caps) {
    if (c.capabilityType == type) return true;
  }
  return false;
}

// ---- ForeignSeats --------------------------------------------------------------------------

ForeignSeats::ForeignSeats(State& state, const PeerHandler& handler,
                           servo::offsets::TimerService& timers)
    : state_(state), handler_(handler), timers_(timers) {}

ForeignSeats::~ForeignSeats() {
  std::lock_guard lk(state_.lock);
  for (const auto& [peer, entry] : foreignSeats_) timers_.Cancel(entry->timer);
}

// The callback holds a raw pointer, so a pending timer does not keep an evicted entry alive;
// Expire compares the pointer and does not read through it. The caller holds the state's lock, so
// even a timer that fires at once waits in Expire until the entry is stored.
servo::offsets::TimerService::Id ForeignSeats::ArmExpiry(const p2p::PeerId& peer,
                                                         const Entry& entry) {
  return timers_.Schedule(kForeignSeatLifetime,
                          [this, peer, raw = entry.get()] { Expire(peer, raw); });
}

void ForeignSeats::Expire(const p2p::PeerId& peer, const ForeignQuorvane* entry) {
  std::lock_guard lk(state_.lock);
  // Only the entry this timer was armed for: the peer may have been evicted and admitted again
  // meanwhile, and its new entry keeps its own 30 s.
  auto it = foreignSeats_.find(peer);
  if (it == foreignSeats_.end() || it->second.get() != entry) return;
  foreignSeats_.erase(it);
  CalculateRootDistanceOrder();
}

void ForeignSeats::processAnnounceMessage(const PTPSetupCapacityAnnounceMessage& m) {
  if (!m.messageData || !m.upstreamQuality) return;
  auto peer = p2p::PeerId::Parse(m.messageData->nodeId);
  if (!peer.ok()) return;
  const float announced = m.upstreamQuality->rootDistance;
  // The sender announces only free seats and usable time; anything else offers us nothing.
  if (m.seatsAvailable <= 0 || !std::isfinite(announced) || announced > kMaxAnnouncedRootDistance) {
    return;
  }
  const Settings& cfg = state_.config();
  bool common = false;
  // One shared domain is enough, and reaching the minimum exactly counts: with a preference score
  // of 5, a domain of ours asking for 5 passes and one asking for 6 does not.
  for (const DMS& d : m.domainMinimumScores) {
    if (cfg.domain_set.count(d.domain) == 0) continue;
    if (cfg.preference_score >= d.minimumScore) {
      common = true;
      break;
    }
  }
  if (!common) return;

  // Copied before the lock is taken to keep the locked part short. The copy is const and shared,
  // so Entries can hand it out and it stays valid after a newer announcement replaces it.
  auto copy = std::make_shared<const PTPSetupCapacityAnnounceMessage>(m);
  std::lock_guard lk(state_.lock);
  auto it = foreignSeats_.find(*peer);
  // The worst peer is read before anything is inserted, so it cannot be the newcomer. It comes
  // from the ranking, which leaves out blacklisted peers. With 20 entries and a worst distance of
  // 500, a new peer at 400 gets in and one at 500 does not; a known peer is refreshed whatever its
  // distance.
  const Result<Pair> worst = GetMaximumRootDistance();
  const bool admitted = foreignSeats_.size() < kMaxForeignSeats || it != foreignSeats_.end() ||
                        (worst.ok() && worst->Value > announced);
  if (!admitted) return;

  if (it != foreignSeats_.end()) {
    const Entry& entry = it->second;
    // A timer that has fired is removing the entry; the peer comes back with its next
    // announcement.
    if (!timers_.Cancel(entry->timer)) return;
    entry->timer = ArmExpiry(*peer, entry);
    bool rejoined = false;
    // Counts one announcement off the blacklist. From 10, the tenth one brings it to 0 and sets
    // rejoined, which forces a new ranking even when the quality is unchanged.
    if (entry->blacklisted > 0) rejoined = --entry->blacklisted == 0;
    // Must come before the stored announcement is replaced, or the new quality would be compared
    // with itself.
    const bool changed = !Equals(*entry->announceMessage->upstreamQuality, *m.upstreamQuality);
    entry->announceMessage = std::move(copy);
    if (changed || rejoined) CalculateRootDistanceOrder();
    return;
  }

  auto entry = std::make_shared<ForeignQuorvane>();
  entry->announceMessage = std::move(copy);
  entry->timer = ArmExpiry(*peer, entry);
  foreignSeats_.emplace(*peer, entry);
  // The table holds 21 entries for a moment here, and removing the old worst brings it back to 20.
  // The result of Cancel does not matter: if that timer has already fired, Expire finds no entry
  // for the peer.
  if (foreignSeats_.size() > kMaxForeignSeats && worst.ok()) {
    if (auto w = foreignSeats_.find(worst->Key); w != foreignSeats_.end()) {
      timers_.Cancel(w->second->timer);
      foreignSeats_.erase(w);
    }
  }
  CalculateRootDistanceOrder();
}

// Rebuilds the ranking from nothing, so it has to run after each insertion, removal, quality
// change or blacklist change. Reading upstreamQuality needs no check because
// processAnnounceMessage stores no entry without one.
void ForeignSeats::CalculateRootDistanceOrder() {
  std::map<p2p::PeerId, float> values;
  for (const auto& [peer, entry] : foreignSeats_) {
    if (entry->blacklisted == 0)
      values[peer] = entry->announceMessage->upstreamQuality->rootDistance;
  }
  peerIDRootDistanceOrdered_ = GetSortedPairList(values);
}

// Relies on the ranking running from lowest to highest distance. The error also appears when the
// table has entries but all of them are blacklisted; a full table then admits no new peer.
Result<Pair> ForeignSeats::GetMaximumRootDistance() const {
  if (peerIDRootDistanceOrdered_.empty()) return Error{"No peers available"};
  return peerIDRootDistanceOrdered_.back();
}

void ForeignSeats::BlacklistPeer(const p2p::PeerId& peer) {
  std::lock_guard lk(state_.lock);
  auto it = foreignSeats_.find(peer);
  if (it == foreignSeats_.end()) return;
  // Sets the count instead of adding to it, so blacklisting a peer again at 3 starts over at 10.
  // The count belongs to the entry and goes when the entry expires.
  it->second->blacklisted = BLACKOUT_PERIODS;
  CalculateRootDistanceOrder();
}

Result<Pair> ForeignSeats::GetBestServerAvailable(bool allowRootless) {
  bool empty = false;
  auto best = FindBest(allowRootless, empty);
  // Nobody offers "utcsource": any candidate with a capability will do. The state's lock is
  // released between the two searches.
  if (!best.ok() && !empty && !allowRootless) return FindBest(true, empty);
  return best;
}

// Walks the ranking from the lowest distance and returns the first peer that qualifies. The empty
// flag lets the caller tell a ranking with no peers, where a second search is pointless, from one
// whose peers were all skipped.
Result<Pair> ForeignSeats::FindBest(bool allowRootless, bool& empty) {
  std::lock_guard lk(state_.lock);
  empty = peerIDRootDistanceOrdered_.empty();
  if (empty) return Error{"No peers available. Can't get min root distance."};
  for (const Pair& p : peerIDRootDistanceOrdered_) {
    if (handler_.IsServer(p.Key) || handler_.IsClient(p.Key)) continue;
    // The lookup with at() finds every ranked peer, since entries are erased and the ranking
    // rebuilt under the same lock.
    const auto& caps = foreignSeats_.at(p.Key)->announceMessage->upstreamQuality->capabilities;
    if (caps.empty()) continue;
    if (allowRootless || HasCapability(caps, "utcsource")) return p;
  }
  return Error{"No peer available that are not already a client or a server"};
}

std::vector<ForeignSeatView> ForeignSeats::Entries() const {
  std::lock_guard lk(state_.lock);
  std::vector<ForeignSeatView> out;
  out.reserve(foreignSeats_.size());
  for (const auto& [peer, entry] : foreignSeats_) {
    out.push_back({peer, entry->announceMessage, entry->blacklisted});
  }
  return out;
}

PairList ForeignSeats::Ranking() const {
  std::lock_guard lk(state_.lock);
  return peerIDRootDistanceOrdered_;
}

std::size_t ForeignSeats::size() const {
  std::lock_guard lk(state_.lock);
  return foreignSeats_.size();
}

// ---- CapacityAnnouncementProtocol ----------------------------------------------------------

CapacityAnnouncementProtocol::CapacityAnnouncementProtocol(Node& node, State& state,
                                                           PeerHandler& handler, ScoreStore& scores,
                                                           ForeignSeats& seats, Clock& clock)
    : node_(node),
      state_(state),
      handler_(handler),
      scores_(scores),
      seats_(seats),
      clock_(clock),
      logger_("CapacityAnnouncementProtocol"),
      node_logger_("PTPVelmesh/Node") {}

std::unique_ptr<CapacityAnnouncementProtocol> CapacityAnnouncementProtocol::New(
    Node& node, State& state, PeerHandler& handler, ScoreStore& scores, ForeignSeats& seats,
    Clock& clock) {
  // The constructor is private, which rules out make_unique. The object is complete before it
  // subscribes, because the callbacks hold its bare address and may run as soon as Subscribe has
  // taken them.
  std::unique_ptr<CapacityAnnouncementProtocol> p(
      new CapacityAnnouncementProtocol(node, state, handler, scores, seats, clock));
  CapacityAnnouncementProtocol* self = p.get();
  const Status s = node.host().Subscribe(
      std::string(kAnnouncementTopic),
      [self](const p2p::pubsub::Received& r) { return self->Validate(r); },
      [self](const p2p::pubsub::Received& r) { self->OnAnnouncement(r); });
  if (!s.ok()) {
    p->logger_.Error(s.message());
    return nullptr;
  }
  return p;
}

CapacityAnnouncementProtocol::~CapacityAnnouncementProtocol() { Stop(); }

// A true answer uses up the budget for this kind and author, so the caller should then write its
// report. After a report at second 0, one at second 4 is refused and one at second 10 is allowed.
// When 256 kinds and authors are all still within the interval, a new one goes unreported.
bool CapacityAnnouncementProtocol::MayReport(int kind, const p2p::PeerId& author) {
  const Clock::Mono now = clock_.Now();
  std::lock_guard lk(report_mu_);
  const auto key = std::make_pair(kind, author);
  if (auto it = last_report_.find(key); it != last_report_.end()) {
    if (now - it->second < kRefusalLogInterval) return false;
    it->second = now;
    return true;
  }
  if (last_report_.size() >= kMaxReportMemory) {
    std::erase_if(last_report_,
                  [&](const auto& e) { return now - e.second >= kRefusalLogInterval; });
    if (last_report_.size() >= kMaxReportMemory) return false;
  }
  last_report_.emplace(key, now);
  return true;
}

bool CapacityAnnouncementProtocol::Validate(const p2p::pubsub::Received& r) {
  // Our own announcement never comes through here from the router; it is fine as it is.
  if (r.author == node_.id()) return true;
  auto m = DecodePTPSetupCapacityAnnounceMessage(r.data);
  if (!m.ok()) {
    undecodable_.fetch_add(1, std::memory_order_relaxed);
    if (MayReport(kUndecodable, r.author)) logger_.Error("Unmarshall err: {}\n", m.message());
    return false;
  }
  // Asked before the check because AuthenticateMessage takes a logger of its own, and both reports
  // share this one answer.
  const bool report = MayReport(kUnauthentic, r.author);
  if (!AuthenticateMessage(*m, report ? &node_logger_ : nullptr)) {
    unauthentic_.fetch_add(1, std::memory_order_relaxed);
    if (report) logger_.Error("Failed to authenticate PTPSetupCapacityAnnounce message");
    return false;
  }
  // A signature says who wrote the announcement, not who published it: anyone may republish a
  // copy they saw. It counts only under its own author's name.
  auto named = p2p::PeerId::Parse(m->messageData->nodeId);
  if (!named.ok() || *named != r.author) {
    wrong_author_.fetch_add(1, std::memory_order_relaxed);
    if (MayReport(kWrongAuthor, r.author)) {
      // The node id is text chosen by the sender and may not even parse, so its control bytes are
      // escaped before logging.
      logger_.Error("Announcement node id {} is not its gossip author {}",
                    EscapeControlBytes(m->messageData->nodeId), r.author.ToString());
    }
    return false;
  }
  // Only missing or non-finite values are refused here. A distance of 2e9 passes and is dropped
  // later by processAnnounceMessage.
  if (!m->upstreamQuality || !std::isfinite(m->upstreamQuality->rootDistance)) {
    without_quality_.fetch_add(1, std::memory_order_relaxed);
    if (MayReport(kWithoutQuality, r.author)) {
      logger_.Error("Announcement from {} carries no usable upstream quality", r.author.ToString());
    }
    return false;
  }
  return true;
}

// Decodes a second time because Validate hands on a verdict, not the message. The accepted count
// rises before the table applies its own rules, so it includes announcements the table then drops.
void CapacityAnnouncementProtocol::OnAnnouncement(const p2p::pubsub::Received& r) {
  if (r.author == node_.id() || stopped_.load()) return;
  // The validator passed it: it decodes, is authentic and is its author's own.
  auto m = DecodePTPSetupCapacityAnnounceMessage(r.data);
  if (!m.ok()) return;
  accepted_.fetch_add(1, std::memory_order_relaxed);
  seats_.processAnnounceMessage(*m);
}

Status CapacityAnnouncementProtocol::SendAnnounce(int64_t availableSeats) {
  const UpstreamQuality quality = scores_.GetOurQualityToAdvertise();
  if (quality.capabilities.empty()) {
    return Error{"We have no capabilities. Not distributing capacity."};
  }
  // Not a number is no better than too high: a peer must never get one from us.
  if (!(quality.rootDistance <= kMaxAnnouncedRootDistance)) {
    // A NaN ends up here as well: NaN <= 1e9 is false, and the negation makes it true. Writing the
    // test as rootDistance > limit would let it through.
    return Error{"We have too high a root distance score. Not distributing capacity."};
  }
  PTPSetupCapacityAnnounceMessage m;
  m.messageData = node_.NewMessageData(zell::NewUUIDv4(), false);
  m.seatsAvailable = availableSeats;
  m.upstreamQuality = quality;
  m.domainMinimumScores = state_.SeatsDMS();
  // Signing comes after every field is set, since a later change would no longer match the
  // signature.
  if (Status s = node_.SignProtoMessage(m); !s.ok()) {
    logger_.Error("failed to sign pb data");
    return s;
  }
  if (Status s = node_.host().Publish(std::string(kAnnouncementTopic), Encode(m)); !s.ok()) {
    return s;
  }
  published_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

void CapacityAnnouncementProtocol::SendTick() {
  // With 5 seats to offer and 5 clients this is 0, and nothing is sent. The hop distance is
  // recalculated even then, and before SendAnnounce reads the quality.
  const int64_t free = state_.config().seats_to_offer - handler_.NumberOfClients();
  handler_.CalculateHopDistance();
  if (free > 0) (void)SendAnnounce(free);
}

void CapacityAnnouncementProtocol::Start(const StopSignal& done) {
  if (sender_.joinable()) return;
  // If done has already fired, the callback runs right here, before the thread exists. It only
  // signals and leaves the joining to Stop, so whoever fires done does not wait for the sender.
  on_done_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      done.token(), std::function<void()>([this] {
        stopped_.store(true);
        stop_.Stop();
      }));
  sender_ = std::jthread([this] {
    Ticker ticker(clock_, kAnnouncePeriod);
    while (ticker.Wait(stop_)) SendTick();
  });
}

// The flag and signal go first, or the join would wait for a sender nobody has told to end.
// Resetting on_done_ then unregisters the callback and waits for one running on another thread. A
// second call finds nothing to join.
void CapacityAnnouncementProtocol::Stop() {
  stopped_.store(true);
  stop_.Stop();
  if (sender_.joinable()) sender_.join();
  on_done_.reset();
}

// Six separate loads, so the numbers may be from slightly different moments.
AnnouncementCounters CapacityAnnouncementProtocol::counters() const {
  return {undecodable_.load(),     unauthentic_.load(), wrong_author_.load(),
          without_quality_.load(), accepted_.load(),    published_.load()};
}

}  // namespace quorvane::velmesh
