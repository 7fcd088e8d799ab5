/*
 * Keeps, for each context, the table of masters heard through Announces and picks a best one per
 * domain. ParseAnnounceMessage creates or refreshes a record and arms its expiry timer. A new
 * record, a changed data set or the loss of the best master runs TriggerBMCA, which tells the
 * registered entities of that domain when the winner changes. The context's mu_ guards its clocks,
 * winners and entities, and it stays held while entities are called. The registry finds contexts
 * by key, and the Shared object they have in common merges their rows into one master table.
 */
#include "clocksync/clients/ptp/foreignclocks/foreign_clocks.h"

#include <algorithm>
#include <utility>

#include "clocksync/clients/ptp/common/malformed_log.h"
#include "clocksync/servo/offsets/offsets.h"
#include "logging/logger.h"

namespace quorvane::ptp {

namespace foreignclocks_detail {

// What the contexts of one registry share. The master-table lock is a leaf below every context
// lock: a context hands in its rows under its own lock and the merge happens under this one.
struct Shared {
  // Fills in only the hooks the caller left empty, so a caller can replace the timers or the clock
  // alone and keep the process-wide defaults for the rest.
  explicit Shared(ForeignClocksHooks h) : hooks(std::move(h)) {
    if (hooks.timers == nullptr) hooks.timers = &servo::offsets::ProcessTimerService();
    if (!hooks.annotate) hooks.annotate = [](const logging::AnnotationLogEntry& e) { e.Log(); };
    if (!hooks.umt_enabled) hooks.umt_enabled = &http_server::HTTPSnapshotsEnabled;
    if (!hooks.now) {
      hooks.now = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
      };
    }
    if (!hooks.set_umt) {
      hooks.set_umt = [](std::vector<http_server::UnicastMaster> rows) {
        http_server::SetHTTPUMT(std::move(rows));
      };
    }
  }

  // Sends the merged table on while still holding umt_mu, so that of two contexts publishing at
  // once the older table cannot arrive last. The set_umt hook must therefore not ask for the
  // merged table itself: umt_mu is a plain mutex and the call would block on its own lock.
  void Publish(const ForeignClocks* context, std::vector<http_server::UnicastMaster> rows) {
    std::lock_guard lk(umt_mu);
    rows_by_context[context] = std::move(rows);
    hooks.set_umt(MergedLocked());
  }
  // The pointer serves only as a map key and is not followed. A later context could get the same
  // address, so the rows have to go before this one's memory does.
  void Drop(const ForeignClocks* context) {
    std::lock_guard lk(umt_mu);
    rows_by_context.erase(context);
  }
  std::vector<http_server::UnicastMaster> Merged() const {
    std::lock_guard lk(umt_mu);
    return MergedLocked();
  }
  // The caller holds umt_mu. Contexts come in the map's unspecified order, while the rows of one
  // context stay in the order it gave them.
  std::vector<http_server::UnicastMaster> MergedLocked() const {
    std::vector<http_server::UnicastMaster> all;
    for (const auto& [context, rows] : rows_by_context)
      all.insert(all.end(), rows.begin(), rows.end());
    return all;
  }

  ForeignClocksHooks hooks;
  logging::Logger logger{"PTP/ForeignClocks"};
  // Every sender's undecodable Announces, held to a rate (on the registry's clock).
  MalformedLog malformed{[this] { return hooks.now(); }};
  mutable std::mutex umt_mu;
  std::unordered_map<const ForeignClocks*, std::vector<http_server::UnicastMaster>> rows_by_context;
};

}  // namespace foreignclocks_detail

uint8_t ForeignClock::DetermineMode(bool hybrid) const noexcept {
  if (announceMessage.Hdr.FlagField[0] & UNICAST) return MODE_UNICAST;
  return hybrid ? MODE_HYBRID : MODE_MULTICAST;
}

// ---- ForeignClocks ---------------------------------------------------------------------------

ForeignClocks::ForeignClocks(ContextKey key, std::shared_ptr<foreignclocks_detail::Shared> shared)
    : key_(std::move(key)), shared_(std::move(shared)) {}

// Runs once the last reference is gone, so no other thread can be using the table and mu_ is not
// taken. A timer left pending would fire later only to log that its context is gone.
ForeignClocks::~ForeignClocks() {
  // Callbacks that already fired find the context gone (their weak reference fails).
  for (auto& [k, fc] : clocks_) shared_->hooks.timers->Cancel(fc.timer);
  shared_->Drop(this);
}

// Gives the entity those of its candidates that no registered entity holds yet, in whatever
// domain. If the first entity took m1 and m2, a second one offering m2 and m3 gets m3 alone, and
// the list may be empty. The entity is called under mu_ and must not call back into this context.
// Its pointer is stored without ownership, so it must unregister before it is destroyed.
void ForeignClocks::RegisterPTPEntity(PTPEntity* entity, uint8_t domain) {
  std::lock_guard lk(mu_);
  std::vector<std::string> candidates = entity->GetUnicastMasterTableCandidates();
  std::vector<std::string> assigned;
  for (std::string& c : candidates) {
    const bool taken = std::any_of(ptpEntities_.begin(), ptpEntities_.end(), [&](const auto& e) {
      return std::find(e.foreignClocksAnnounce.begin(), e.foreignClocksAnnounce.end(), c) !=
             e.foreignClocksAnnounce.end();
    });
    if (!taken) assigned.push_back(std::move(c));
  }
  ptpEntities_.push_back(PTPEntityData{domain, entity, assigned});
  entity->SetUnicastMasterTable(std::move(assigned));
}

// Frees the entity's masters for later registrations; entities already registered are not offered
// them. Taking mu_ also waits for a call into the entity that is still running.
void ForeignClocks::UnregisterPTPEntity(PTPEntity* entity) {
  std::lock_guard lk(mu_);
  std::erase_if(ptpEntities_, [entity](const PTPEntityData& e) { return e.ptpEntity == entity; });
}

// False means the Announce could not be decoded. An Announce that decoded but found no room in the
// table still returns true and shows up in dropped().
bool ForeignClocks::ParseAnnounceMessage(std::string_view interface, const Message& m) {
  // Decode and walk the TLVs before taking the lock: other datagrams of this context wait only
  // for the table work.
  const auto announce = Decode<AnnounceMessage>(m.data.bytes());
  if (!announce) {
    shared_->malformed.Warn(
        shared_->logger, m.data.source, "Unable to decode announce Message from {}:{} ({})",
        m.data.source.ToString(), m.header.DomainNumber, m.header.SourcePortIdentity.String());
    return false;
  }
  PowerProfileData power = ReadPowerProfileTLVs(m.data.bytes());
  const BMCSet set = BMCSet::FromAnnounce(*announce);
  const ClockKey key = announce->Hdr.SourcePortIdentity.Bytes();

  const std::chrono::nanoseconds now = shared_->hooks.now();

  std::lock_guard lk(mu_);
  // The time was read before the lock, so two threads can get here out of time order. Eviction
  // therefore ranks clocks by this number and uses the time only to see which are late.
  ++intake_seq_;
  auto it = clocks_.find(key);
  if (it == clocks_.end()) {
    // In a full table a newcomer needs a late clock to make way. Without one it is dropped, and
    // its next Announce tries again.
    if (clocks_.size() >= kMaxForeignClocks && !EvictOldestLocked(now)) {
      ++dropped_;
      return true;
    }
    ForeignClock fc;
    fc.PortID = announce->Hdr.SourcePortIdentity;
    fc.message = m;
    fc.announceMessage = *announce;
    fc.bmcSet = set;
    fc.powerProfile = std::move(power);
    fc.iface = std::string(interface);
    fc.last_heard = intake_seq_;
    fc.heard_at = now;
    fc.log_interval = announce->Hdr.LogMessageInterval;
    // The record has to be in the table first: ArmExpiry writes the timer and generation into the
    // stored record, and TriggerBMCA considers only stored clocks.
    it = clocks_.emplace(key, std::move(fc)).first;
    ArmExpiry(it->second, announce->Hdr.LogMessageInterval);
    const uint8_t domain = announce->Hdr.DomainNumber;
    // A best master is never evicted: one selection (which republishes the table) is enough.
    TriggerBMCA(domain);
    return true;
  }

  ForeignClock& fc = it->second;
  fc.last_heard = intake_seq_;
  fc.heard_at = now;
  fc.log_interval = announce->Hdr.LogMessageInterval;
  // A steady master repeats the same set, so the scan over the whole table runs only when a
  // compared value changes.
  if (fc.bmcSet != set) {
    fc.bmcSet = set;
    TriggerBMCA(fc.announceMessage.Hdr.DomainNumber);
  }
  fc.powerProfile = std::move(power);
  // Uses the interval just announced: a master that goes from one Announce a second to one every 2
  // s now gets 6 s instead of 3 s.
  ArmExpiry(fc, announce->Hdr.LogMessageInterval);
  return true;
}

// The caller holds mu_. False means that every clock is either a best master or on time. No
// selection has to follow an eviction, because the clock removed was not the best of its domain.
bool ForeignClocks::EvictOldestLocked(std::chrono::nanoseconds now) {
  // The master being followed stays, and so does every clock that announces on time: only one
  // that has missed its own interval may make room, the one heard longest ago first.
  auto oldest = clocks_.end();
  for (auto it = clocks_.begin(); it != clocks_.end(); ++it) {
    const ForeignClock& fc = it->second;
    const auto best = bmcs_.find(fc.announceMessage.Hdr.DomainNumber);
    if (best != bmcs_.end() && best->second == fc.PortID) continue;
    // The interval comes from the network but is clamped, so a clock that claims 2^100 s is late
    // after 128 s. One heard exactly an interval ago still counts as on time.
    if (now - fc.heard_at <= AnnounceInterval(fc.log_interval)) continue;
    if (oldest == clocks_.end() || fc.last_heard < oldest->second.last_heard) oldest = it;
  }
  if (oldest == clocks_.end()) return false;
  // The record holds the timer's id, so the timer is cancelled before the record goes.
  shared_->hooks.timers->Cancel(oldest->second.timer);
  clocks_.erase(oldest);
  return true;
}

void ForeignClocks::ArmExpiry(ForeignClock& fc, int8_t log_interval) {
  const std::chrono::nanoseconds timeout = ForeignClockTimeout(log_interval);
  if (fc.timer != 0) {
    // Still pending: pushed out, and its generation stays the record's (no allocation in the
    // steady state of a master that keeps announcing).
    if (shared_->hooks.timers->Reset(fc.timer, timeout)) return;
    // Already fired: its callback may be waiting for this lock. Forget that timer and move the
    // record to a new generation, so the late callback leaves the refreshed clock alone.
    shared_->hooks.timers->Cancel(fc.timer);
  }
  fc.generation = next_generation_++;
  // A weak reference, so that a pending timer does not keep a replaced context alive.
  std::weak_ptr<ForeignClocks> self = weak_from_this();
  // Copied now because the callback needs it for its warning when the context and its records no
  // longer exist.
  const std::string address = GetSrcNetIP(fc.message).Host();
  // The timer may fire before its id is stored here. Expire then waits for mu_, which the caller
  // holds, and sees the finished record.
  fc.timer = shared_->hooks.timers->Schedule(
      timeout, [self = std::move(self), key = fc.PortID.Bytes(), generation = fc.generation,
                iface = fc.iface, domain = fc.announceMessage.Hdr.DomainNumber, address] {
        if (auto context = self.lock()) {
          context->Expire(key, generation);
          return;
        }
        logging::WarnLogger().Warn("ForeignClockContext is nil for {}:{} ({})", iface, domain,
                                   address);
      });
}

void ForeignClocks::Expire(const ClockKey& key, uint64_t generation) {
  std::lock_guard lk(mu_);
  auto it = clocks_.find(key);
  // If the timer of generation 4 fires while an Announce holds the lock, the Announce moves the
  // record to generation 5, and this callback, still carrying 4, leaves it alone.
  if (it == clocks_.end() || it->second.generation != generation) return;  // refreshed meanwhile
  const uint8_t domain = it->second.announceMessage.Hdr.DomainNumber;
  const PortIDField id = it->second.PortID;
  // A fired timer stays known to the service until cancelled; this one is done.
  shared_->hooks.timers->Cancel(it->second.timer);
  // Erased before the selection, which could otherwise pick the expired clock again.
  clocks_.erase(it);
  const auto best = bmcs_.find(domain);
  if (best != bmcs_.end() && best->second == id) {
    TriggerBMCA(domain);
  } else {
    // Keep the master table free of clocks that are gone.
    TriggerUpdateLoggingTableIfRequired();
  }
}

// The caller holds mu_. Selection starts from nothing each time instead of from the current
// winner, so it also works when that winner has expired or become worse.
void ForeignClocks::TriggerBMCA(uint8_t domain) {
  const ForeignClock* best = nullptr;
  // The table's order (by PortIDField::Bytes) is the visiting order; only B_BETTER replaces the
  // best so far, so on a tie the clock met first stays.
  for (const auto& [key, fc] : clocks_) {
    if (fc.announceMessage.Hdr.DomainNumber != domain) continue;
    // In the first round the left side is null, which compares as B_BETTER, so the domain's first
    // clock is taken without a case of its own.
    if (BMCSetCmp(best != nullptr ? &best->bmcSet : nullptr, &fc.bmcSet) == B_BETTER) best = &fc;
  }
  auto current = bmcs_.find(domain);
  // No clock of this domain is left. Only the change from a master to none makes the entities ask
  // for Announces again; a domain that had none stays quiet.
  if (best == nullptr) {
    if (current != bmcs_.end()) {
      bmcs_.erase(current);
      for (const PTPEntityData& e : ptpEntities_) {
        if (e.domain == domain) e.ptpEntity->ReRequestFromUnicastAnnounceMessages();
      }
      // The table must not go on showing the master that just expired.
      TriggerUpdateLoggingTableIfRequired();
    }
    return;
  }
  if (current == bmcs_.end()) {
    bmcs_.emplace(domain, best->PortID);
    shared_->hooks.annotate(logging::AnnotationLogEntry{
        fmt::format("First BMC for domain {} now: {}", domain, best->PortID.String()),
        "bestmasterclock"});
    DoBMCResetLocked(*best);
  } else if (current->second != best->PortID) {
    // A best master whose data set changed but which still wins keeps its identity, so it does not
    // come through here and the entities are not reset.
    current->second = best->PortID;
    shared_->hooks.annotate(logging::AnnotationLogEntry{
        fmt::format("BMC for domain {} changed to: {}", domain, best->PortID.String()),
        "bestmasterclock"});
    DoBMCResetLocked(*best);
  }
  // Published even when the winner stays the same, since the row of a new clock has to appear too.
  TriggerUpdateLoggingTableIfRequired();
}

// For callers that do not hold mu_. An entity must not call this from its own DoBMCReset, which
// already runs under that lock.
void ForeignClocks::DoBMCReset(const ForeignClock& best_master) {
  std::lock_guard lk(mu_);
  DoBMCResetLocked(best_master);
}

// The reference can point into the table, so an entity that needs the record after the call must
// take a copy.
void ForeignClocks::DoBMCResetLocked(const ForeignClock& best_master) {
  const uint8_t domain = best_master.announceMessage.Hdr.DomainNumber;
  for (const PTPEntityData& e : ptpEntities_) {
    if (e.domain == domain) e.ptpEntity->DoBMCReset(best_master);
  }
}

// The hook is asked each time: while it says no, no rows are built, and after it turns to yes a
// context's rows appear with its next change.
void ForeignClocks::TriggerUpdateLoggingTableIfRequired() {
  if (!shared_->hooks.umt_enabled()) return;
  shared_->Publish(this, RowsLocked());
}

std::vector<http_server::UnicastMaster> ForeignClocks::RowsLocked() const {
  std::vector<http_server::UnicastMaster> rows;
  rows.reserve(clocks_.size());
  for (const auto& [key, fc] : clocks_) {
    const uint8_t domain = fc.announceMessage.Hdr.DomainNumber;
    const auto best = bmcs_.find(domain);
    http_server::UnicastMaster row;
    row.SrcIP = GetSrcNetIP(fc.message).Host();
    row.Iface = fc.iface;
    row.PTPDomain = domain;
    // The best master is looked up per domain, so a context that hears two domains can mark two
    // rows.
    row.BestMaster = best != bmcs_.end() && best->second == fc.PortID;
    row.PortID = fc.PortID.String();
    row.ClockClass = fc.announceMessage.GrandmasterClockQuality.ClockClass;
    row.ClockAccuracy = fc.announceMessage.GrandmasterClockQuality.ClockAccuracy;
    row.OffsetScaledLogVarinace =
        fc.announceMessage.GrandmasterClockQuality.OffsetScaledLogVariance;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<PortIDField> ForeignClocks::BestMaster(uint8_t domain) const {
  std::lock_guard lk(mu_);
  const auto it = bmcs_.find(domain);
  if (it == bmcs_.end()) return std::nullopt;
  return it->second;
}

// Returns a copy, since the record may be refreshed or erased as soon as the lock is released.
std::optional<ForeignClock> ForeignClocks::Find(const PortIDField& id) const {
  std::lock_guard lk(mu_);
  const auto it = clocks_.find(id.Bytes());
  if (it == clocks_.end()) return std::nullopt;
  return it->second;
}

size_t ForeignClocks::size() const {
  std::lock_guard lk(mu_);
  return clocks_.size();
}

// Counts Announces, not clocks: a sender turned away five times adds five.
uint64_t ForeignClocks::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

std::vector<ForeignClock> ForeignClocks::Clocks() const {
  std::lock_guard lk(mu_);
  std::vector<ForeignClock> out;
  out.reserve(clocks_.size());
  for (const auto& [k, fc] : clocks_) out.push_back(fc);
  return out;
}

// Built from the live table, so it gives rows even while publishing is switched off.
std::vector<http_server::UnicastMaster> ForeignClocks::UnicastMasterRows() const {
  std::lock_guard lk(mu_);
  return RowsLocked();
}

// ---- Registry --------------------------------------------------------------------------------

ForeignClocksRegistry::ForeignClocksRegistry(ForeignClocksHooks hooks)
    : shared_(std::make_shared<foreignclocks_detail::Shared>(std::move(hooks))) {}

// Contexts held elsewhere have their own reference to the Shared object, so they can outlive the
// registry.
ForeignClocksRegistry::~ForeignClocksRegistry() = default;

// A context already stored under the key is replaced, not reused: its clocks and entities are not
// carried over, and whoever still holds it keeps working with the old one.
std::shared_ptr<ForeignClocks> ForeignClocksRegistry::CreateForeignClocksContext(
    const ContextKey& key) {
  auto context = std::make_shared<ForeignClocks>(key, shared_);
  std::shared_ptr<ForeignClocks> replaced;
  {
    std::unique_lock lk(mu_);
    auto& slot = contexts_[key];
    replaced = std::move(slot);
    slot = context;
  }
  // A replaced context goes (and cancels its timers) outside the registry lock.
  replaced.reset();
  return context;
}

std::shared_ptr<ForeignClocks> ForeignClocksRegistry::GetForeignClocksContext(
    std::string_view interface, uint8_t domain, const std::optional<IPAddress>& address) const {
  std::shared_lock lk(mu_);
  const ContextKey keys[] = {
      {std::string(interface), domain, address},
      {std::string(interface), domain, std::nullopt},
      {std::string(), domain, std::nullopt},
  };
  for (const ContextKey& k : keys) {
    if (auto it = contexts_.find(k); it != contexts_.end()) return it->second;
  }
  return nullptr;
}

// Hands out shared references, so the caller can walk the contexts without the registry lock, even
// if one is replaced meanwhile.
std::vector<std::shared_ptr<ForeignClocks>> ForeignClocksRegistry::Contexts() const {
  std::shared_lock lk(mu_);
  std::vector<std::shared_ptr<ForeignClocks>> out;
  out.reserve(contexts_.size());
  for (const auto& [k, c] : contexts_) out.push_back(c);
  return out;
}

// Shows the rows as each context last published them and takes no context's lock; it stays empty
// if nothing was published.
std::vector<http_server::UnicastMaster> ForeignClocksRegistry::UnicastMasterTable() const {
  return shared_->Merged();
}

// Built with default hooks on first use; the language makes that first use thread-safe.
ForeignClocksRegistry& GetForeignClocksRegistry() {
  static ForeignClocksRegistry registry;
  return registry;
}

std::shared_ptr<ForeignClocks> CreateForeignClocksContext(const ContextKey& key) {
  return GetForeignClocksRegistry().CreateForeignClocksContext(key);
}

std::shared_ptr<ForeignClocks> GetForeignClocksContext(std::string_view interface, uint8_t domain,
                                                       const std::optional<IPAddress>& address) {
  return GetForeignClocksRegistry().GetForeignClocksContext(interface, domain, address);
}

}  // namespace quorvane::ptp
