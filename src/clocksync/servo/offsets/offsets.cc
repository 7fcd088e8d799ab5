/*
 * Ties the store together: it builds the shared state, hands it to the expiry, filing and group
 * parts, and serves selection and the HTTP status from it. Each cycle selection takes a snapshot
 * by role, then reports back which samples it used. Between cycles it keeps its designated source
 * per clock here. Reads return copies made under the store lock, so callers work on them without
 * holding it.
 */
#include "clocksync/servo/offsets/offsets.h"

#include "clocksync/hostclocks/controller.h"
#include "common/ticker.h"
#include "config/access.h"

namespace quorvane::servo::offsets {

TimerService& ProcessTimerService() {
  // Built on first use and shared by every store in the process that was given no timer service of
  // its own.
  static ThreadTimerService service;
  return service;
}

namespace {
HostClockAccess& ProcessHostClockAccess() {
  static HostClockControllerAccess access(hostclocks::GetHostClockController());
  return access;
}
}  // namespace

// Dependencies absent from the options fall back to process-wide ones, created only when needed:
// passing a host means the host clock controller is not fetched here. The parts keep references to
// state_, and filing also to expiry_.
Offsets::Offsets(OffsetsOptions options)
    : http_(options.http),
      state_{options.config ? *options.config : config::GetAppConfig(),
             options.host ? *options.host : ProcessHostClockAccess(),
             options.timers ? *options.timers : ProcessTimerService(),
             options.events ? *options.events : DefaultEventSink(),
             options.notices,
             options.gnss,
             logging::Logger("Servo/Offsets")},
      expiry_(state_),
      filing_(state_, expiry_),
      groups_(state_) {
  // No source is filed yet, so this only records the peer IDs; filing applies them as sources
  // appear.
  for (const auto& id :
       state_.config.clock_sync.advanced.steering.outlier_filter_disabled_peer_ids) {
    groups_.DisableFilterForPeerID(id);
  }
}

// --- snapshots and designations -----------------------------------------------------------

SnapshotMap Offsets::GetSourcesSnapshot(int role, bool expire) {
  SnapshotMap out;
  std::lock_guard lk(state_.mu);
  for (auto& [key, ts] : state_.sources) {
    if (ts->role != role) continue;
    SourceSnapshot s;
    s.Offset = ts->filteredOffset;
    s.Ema = ts->ema.GetValue();
    s.EmaBefore = ts->ema.GetPreviousValue();
    s.Role = ts->role;
    s.UnfilteredOffset = ts->unfilteredOffset;
    s.Interval = ts->interval;
    s.ExtTsSrc = ts->exttssrc;
    s.Ifname = ts->ifname;
    s.Protocol = ts->protocol;
    s.LocalTS = ts->localTs;
    s.ArrivalInStore = ts->arrivalInStore;
    // Tells selection whether an unfiltered observation, or the source itself, arrived since the
    // last expiring snapshot.
    s.IsNew = ts->updated;
    s.WasUsed = ts->wasUsed;
    s.Name = key;
    out.emplace(key, std::move(s));
    // Cleared after the copy, so the caller sees IsNew once. Sources of other roles were skipped
    // above and keep their flag.
    if (expire) ts->updated = false;
  }
  return out;
}

void Offsets::NotifyOffsetUsed(std::span<const UsedSample> used) {
  std::lock_guard lk(state_.mu);
  for (const auto& u : used) {
    auto it = state_.sources.find(u.key);
    // The timestamp ties the report to one sample. If a newer observation replaced it after the
    // snapshot, the times differ and the new sample stays unused; a source that has expired is
    // passed over.
    if (it != state_.sources.end() && it->second->localTs == u.local_ts) {
      it->second->wasUsed = true;
    }
  }
}

SteeringDesignation Offsets::Designation(const std::string& clock_name) const {
  std::lock_guard lk(state_.mu);
  auto it = state_.designations.find(clock_name);
  // A clock with no designation yet gets an empty one, and the lookup does not add an entry.
  return it == state_.designations.end() ? SteeringDesignation{} : it->second;
}

void Offsets::SetDesignation(const std::string& clock_name, const SteeringDesignation& d) {
  std::lock_guard lk(state_.mu);
  state_.designations[clock_name] = d;
}

// --- status copy --------------------------------------------------------------------------

std::vector<logging::TimeSourceLogEntry> Offsets::LastLogEntries() const {
  std::vector<logging::TimeSourceLogEntry> out;
  std::lock_guard lk(state_.mu);
  for (const auto& [key, ts] : state_.sources) {
    // A steering source has no entry until its first complete observation, so one that has sent
    // only partial ones is left out.
    if (ts->lastLogEntry) out.push_back(*ts->lastLogEntry);
  }
  return out;
}

void Offsets::PublishHTTPStatus() {
  // The list is copied and the store lock released before publishing, so the HTTP side never holds
  // up filing.
  auto list = LastLogEntries();
  if (http_) {
    http_->SetHTTPTimeSourcesStatus(std::move(list));
  } else {
    http_server::SetHTTPTimeSourcesStatus(std::move(list));
  }
}

void Offsets::RunSetLogEntriesLoop(const StopSignal& stop, Clock& clock) {
  // Published once at the start, so the status does not stay empty for the first 10 seconds.
  PublishHTTPStatus();
  Ticker ticker(clock, std::chrono::seconds(10));
  while (ticker.Wait(stop)) PublishHTTPStatus();
}

// --- introspection ------------------------------------------------------------------------

bool Offsets::HasSource(const std::string& key, bool monitor_only) const {
  std::lock_guard lk(state_.mu);
  return (monitor_only ? state_.monitored : state_.sources).count(key) > 0;
}

std::int64_t Offsets::FilteredOffsetOf(const std::string& key) const {
  std::lock_guard lk(state_.mu);
  for (const auto* map : {&state_.sources, &state_.monitored}) {
    // Steering sources are searched first, so they win when a key is in both maps. A result of 0
    // can mean an unknown key, a rejected measurement or a true zero offset.
    if (auto it = map->find(key); it != map->end()) return it->second->filteredOffset;
  }
  return 0;
}

}  // namespace quorvane::servo::offsets
