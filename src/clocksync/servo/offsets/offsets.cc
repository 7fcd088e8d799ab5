#include "clocksync/servo/offsets/offsets.h"

#include <algorithm>
#include <fmt/format.h>
#include <iterator>

#include "clocksync/hostclocks/controller.h"
#include "clocksync/servo/quality/clock_quality.h"
#include "clocksync/sources/store.h"
#include "common/numeric.h"
#include "common/ticker.h"

namespace quorvane::servo::offsets {

namespace {

constexpr __int128 kInt128Max = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);

std::string Capitalised(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

// --- collaborators ------------------------------------------------------------------------

void HostClockControllerAccess::EnableHoldover() { controller_.EnableHoldover(); }
void HostClockControllerAccess::DisableHoldover() { controller_.DisableHoldover(); }

Time HostClockControllerAccess::GetUTCTimeFromMasterClock() {
  if (auto* master = controller_.GetMasterHostClock()) {
    auto t = master->GetTimeNow();
    if (t.ok()) return *t;
  }
  return controller_.Backend().GetPreciseTime();
}

Time HostClockControllerAccess::GetPreciseTime() { return controller_.Backend().GetPreciseTime(); }

bool HostClockControllerAccess::HasSinglePPSLatch(const std::string& ifname) {
  auto* clock = controller_.GetClockWithURI(ifname);
  return clock != nullptr && clock->HasSinglePPSLatch();
}

EventSink& DefaultEventSink() {
  static LogEventSink sink;
  return sink;
}

TimerService& ProcessTimerService() {
  static ThreadTimerService service;
  return service;
}

namespace {
HostClockAccess& ProcessHostClockAccess() {
  static HostClockControllerAccess access(hostclocks::GetHostClockController());
  return access;
}
}  // namespace

// --- state --------------------------------------------------------------------------------

struct Offsets::TimeSource {
  std::string source;
  int protocol = 0;
  int deviceVariant = 0;
  std::unique_ptr<filters::NoneGaussianFilter> filter;
  std::int64_t filteredOffset = 0;
  std::int64_t unfilteredOffset = 0;
  filters::EMA ema;
  int role = 0;
  bool updated = false;
  // Squares of offsets of a few seconds leave int64; the sum saturates in 128 bits.
  __int128 rms_sum = 0;
  std::int64_t rms_count = 0;
  std::int8_t interval = 0;
  int exttssrc = 0;
  std::string ifname;
  Time localTs{};
  Time arrivalInStore{};
  TimerService::Id timer = 0;
  // The deletion task acts only when the source still carries the generation it was armed with.
  std::uint64_t generation = 0;
  bool wasUsed = false;
  std::optional<logging::TimeSourceLogEntry> lastLogEntry;
  std::string nmeaLinkedDevice;
  std::string sourceGroup;
  bool filterDisabled = false;
  std::string peerID;
  bool timeTraceable = false;
  bool frequencyTraceable = false;
  std::uint8_t clockAccuracy = 0;
};

// What one operation publishes once the store lock is released.
struct Offsets::Pending {
  std::optional<logging::TimeSourceLogEntry> event;
  std::vector<logging::AnnotationLogEntry> annotations;
};

Offsets::Offsets(OffsetsOptions options)
    : opt_(options),
      host_(options.host ? *options.host : ProcessHostClockAccess()),
      timers_(options.timers ? *options.timers : ProcessTimerService()),
      events_(options.events ? *options.events : DefaultEventSink()),
      logger_("Servo/Offsets"),
      queue_(kObservationQueueCapacity) {
  for (const auto& id : config().clock_sync.advanced.steering.outlier_filter_disabled_peer_ids) {
    DisableFilterForPeerID(id);
  }
}

Offsets::~Offsets() {
  std::lock_guard lk(mu_);
  for (auto* map : {&sources_, &monitored_sources_}) {
    for (auto& [key, ts] : *map) timers_.Cancel(ts->timer);
  }
}

const config::Config& Offsets::config() const {
  return opt_.config ? *opt_.config : config::GetAppConfig();
}

// --- queue --------------------------------------------------------------------------------

void Offsets::RegisterObservation(SingleObservation&& o) {
  // A refused record stays with us, so the warning can still name its source.
  if (!queue_.TryPut(std::move(o))) {
    logger_.Warn("Unable to register observation: {} ({})", o.Source, queue_.capacity());
  }
}

void Offsets::RunProcessObservationsLoop(const StopSignal& stop) {
  // One record reused for every observation: the queue moves each one into it.
  SingleObservation cur;
  while (queue_.Get(stop, cur)) ProcessObservation(cur);
}

int Offsets::DrainOnce() {
  int n = 0;
  SingleObservation cur;
  while (queue_.TryGet(cur)) {
    ProcessObservation(cur);
    ++n;
  }
  return n;
}

std::size_t Offsets::QueuedObservations() const { return queue_.size(); }

// --- processing ---------------------------------------------------------------------------

logging::TimeSourceLogEntry Offsets::NewTimeSourceLogEntry(const SingleObservation& o) {
  logging::TimeSourceLogEntry e;
  e.Source = o.Source;
  e.LogSource = o.LogSource;
  e.ConfiguredLogSource = o.ConfiguredLogSource;
  e.Type = std::string(sources::TypeNameOf(o.Role));
  e.Protocol = ProtocolLabel(o.Protocol, o.DeviceVariant);
  e.Offset = o.Offset.count();
  e.OnewayDelay = o.Oneway.count();
  e.Set = logging::SOURCE | logging::OFFSET | logging::ONEWAY_DELAY | logging::TYPE;
  e.Filtered = o.Filtered;
  e.LocalTs = o.LocalTS;
  if (o.PeerIdentity) e.Identity = *o.PeerIdentity;
  return e;
}

void Offsets::ProcessObservation(SingleObservation& o) {
  Pending p;
  {
    std::lock_guard lk(mu_);
    if (opt_.gnss) opt_.gnss->ObserveExtTs(o.Protocol, o.ExtTsSrc);
    const std::int64_t off = o.Offset.count();

    if (o.MonitorOnly) {
      if (o.Partial != 0 || (o.ClientFilterEnabled && o.Filtered)) return;
      p.event = NewTimeSourceLogEntry(o);
      p.event->MonitorOnly = true;
      TimeSource* ts = GetTimeSource(monitored_sources_, false, o, p);
      UpdateTimeSourceInternals(*ts, o);
      ts->filteredOffset = off;
    } else {
      TimeSource* ts = GetTimeSource(sources_, true, o, p);
      if (ts->filterDisabled) o.Filtered = false;
      if (!o.Filtered) {
        ts->unfilteredOffset = off;
        ts->updated = true;
        ts->wasUsed = false;
        UpdateTimeSourceInternals(*ts, o);
      }
      ts->filteredOffset = 0;

      if (o.Partial > 0) {
        bool accepted = !o.Filtered && (ts->filterDisabled || o.ClientFilterEnabled ||
                                        !ts->filter->IsFilteredCache(off));
        if (accepted) {
          ts->filteredOffset = off;
          bool any_primary = std::any_of(sources_.begin(), sources_.end(), [](const auto& kv) {
            return kv.second->role == PRIMARY_SOURCE;
          });
          if (o.Role == PRIMARY_SOURCE || !any_primary) SendNotice();
        }
      } else {
        p.event = NewTimeSourceLogEntry(o);
        if (!o.Filtered &&
            (ts->filterDisabled || o.ClientFilterEnabled || !ts->filter->IsFiltered(off))) {
          p.event->EMA = ts->ema.AddValue(off);
          p.event->ValueSet(logging::EMA);
          ts->filteredOffset = off;
          ts->wasUsed = false;
          SendNotice();
        }
        p.event->RawRMS = RawRMS(ts->rms_sum, ts->rms_count);
        ts->lastLogEntry = *p.event;
        ts->rms_sum = 0;
        ts->rms_count = 0;
      }
    }
  }
  Flush(p);
}

void Offsets::Flush(Pending& p) {
  for (auto& a : p.annotations) events_.Annotation(std::move(a));
  if (p.event) events_.TimeSource(std::move(*p.event));
}

void Offsets::SendNotice() {
  if (opt_.notices == nullptr) return;
  if (!opt_.notices->TryPut(OFFSETSTORE)) {
    logger_.Warn("Unable to submit WakeUp notice type: {}", ServoNoticeName(OFFSETSTORE));
  }
}

Offsets::TimeSource* Offsets::GetTimeSource(SourceMap& map, bool steering, SingleObservation& o,
                                            Pending& out) {
  // The key is built into a reused buffer: the steady path looks up without allocating.
  key_buf_.clear();
  fmt::format_to(std::back_inserter(key_buf_), "{}:{}:{}", sources::ProtocolNameOf(o.Protocol),
                 o.Source, o.Ifname);
  if (o.DeviceVariant != 0) key_buf_ = MakeTimeSourceKey(o);
  if (auto it = map.find(std::string_view(key_buf_)); it != map.end()) {
    ResetTimeSource(*it->second);
    return it->second.get();
  }

  auto ts = std::make_unique<TimeSource>();
  const auto& steer = config().clock_sync.advanced.steering;
  ts->source = key_buf_;
  ts->filter = filters::NewNoneGausianFilter(filters::GetFilterFromConfig(steer.outlier_filter_type),
                                             steer.outlier_filter_enabled, o.Source);
  ts->role = o.Role;
  ts->updated = true;
  ts->protocol = o.Protocol;
  ts->deviceVariant = o.DeviceVariant;
  ts->interval = o.Interval;
  ts->exttssrc = o.ExtTsSrc;
  ts->ifname = o.Ifname;
  ts->localTs = o.LocalTS;
  ts->arrivalInStore = host_.GetPreciseTime();
  ts->nmeaLinkedDevice = o.NMEALinkedDevice;
  ts->sourceGroup = o.SourceGroup;
  if (o.PeerIdentity) {
    ts->peerID = o.PeerIdentity->id;
    if (auto it = filter_disabled_peer_ids_.find(ts->peerID); it != filter_disabled_peer_ids_.end()) {
      ts->filterDisabled = it->second;
    }
  }
  ts->generation = next_generation_++;
  ts->timer = timers_.Schedule(
      TIMESOURCE_MIN_TIMEOUT, [this, steering, key = ts->source, gen = ts->generation] {
        DeleteTimeSource(steering, key, gen);
      });
  TimeSource* raw = ts.get();
  map.emplace(ts->source, std::move(ts));
  if (steering) {
    std::string text =
        fmt::format("New {} time source reporting: {}", sources::TypeNameOf(o.Role), raw->source);
    logger_.Info(text);
    out.annotations.push_back(logging::AnnotationLogEntry{std::move(text), "offsetstore"});
  }
  ExitHoldoverLocked();
  return raw;
}

void Offsets::ResetTimeSource(TimeSource& ts) {
  bool pps_latch = ts.protocol == sources::PPS && host_.HasSinglePPSLatch(ts.ifname);
  if (!timers_.Reset(ts.timer, TimeSourceTTL(ts.interval, pps_latch))) {
    // The timer fired but its deletion has not run yet: the source lives on, so the pending
    // deletion must find a newer generation and leave it alone. Re-arm under a new timer whose
    // task carries that generation.
    timers_.Cancel(ts.timer);
    ts.generation = next_generation_++;
    bool steering = sources_.count(ts.source) > 0 && sources_.at(ts.source).get() == &ts;
    ts.timer = timers_.Schedule(TimeSourceTTL(ts.interval, pps_latch),
                                [this, steering, key = ts.source, gen = ts.generation] {
                                  DeleteTimeSource(steering, key, gen);
                                });
  }
}

void Offsets::UpdateTimeSourceInternals(TimeSource& ts, const SingleObservation& o) {
  ts.arrivalInStore = host_.GetUTCTimeFromMasterClock();
  ts.updated = true;
  ts.interval = o.Interval;
  ts.exttssrc = o.ExtTsSrc;
  ts.ifname = o.Ifname;
  ts.localTs = o.LocalTS;
  ts.timeTraceable = o.TimeTraceable;
  ts.frequencyTraceable = o.FrequencyTraceable;
  ts.clockAccuracy = o.ClockAccuracy;
  const __int128 off = o.Offset.count();
  const __int128 sq = off * off;
  ts.rms_sum = ts.rms_sum > kInt128Max - sq ? kInt128Max : ts.rms_sum + sq;
  ++ts.rms_count;
}

void Offsets::DeleteTimeSource(bool steering, const std::string& key, std::uint64_t generation) {
  Pending p;
  {
    std::lock_guard lk(mu_);
    SourceMap& map = steering ? sources_ : monitored_sources_;
    auto it = map.find(key);
    if (it == map.end() || it->second->generation != generation) return;
    std::unique_ptr<TimeSource> ts = std::move(it->second);
    map.erase(it);
    timers_.Cancel(ts->timer);
    if (steering) {
      std::string text = fmt::format("{} time source expired: {}",
                                     Capitalised(sources::TypeNameOf(ts->role)), key);
      logger_.Info(text);
      p.annotations.push_back(logging::AnnotationLogEntry{std::move(text), "offsetstore"});
    }
    if (ts->protocol == sources::NMEA && opt_.gnss) opt_.gnss->markLost();
    EnterHoldoverLocked();
  }
  Flush(p);
}

void Offsets::EnterHoldoverLocked() {
  if (sources_.empty()) host_.EnableHoldover();
}

void Offsets::ExitHoldoverLocked() {
  if (!sources_.empty()) host_.DisableHoldover();
}

void Offsets::EnterHoldoverIfThisWasLastTimeSourceToExpire() {
  std::lock_guard lk(mu_);
  EnterHoldoverLocked();
}

void Offsets::ExitHoldoverIfWeHaveAnyActiveTimeSources() {
  std::lock_guard lk(mu_);
  ExitHoldoverLocked();
}

// --- snapshots and designations -----------------------------------------------------------

SnapshotMap Offsets::GetSourcesSnapshot(int role, bool expire) {
  SnapshotMap out;
  std::lock_guard lk(mu_);
  for (auto& [key, ts] : sources_) {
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
    s.IsNew = ts->updated;
    s.WasUsed = ts->wasUsed;
    s.Name = key;
    out.emplace(key, std::move(s));
    if (expire) ts->updated = false;
  }
  return out;
}

void Offsets::NotifyOffsetUsed(std::span<const UsedSample> used) {
  std::lock_guard lk(mu_);
  for (const auto& u : used) {
    auto it = sources_.find(u.key);
    if (it != sources_.end() && it->second->localTs == u.local_ts) it->second->wasUsed = true;
  }
}

SteeringDesignation Offsets::Designation(const std::string& clock_name) const {
  std::lock_guard lk(mu_);
  auto it = designations_.find(clock_name);
  return it == designations_.end() ? SteeringDesignation{} : it->second;
}

void Offsets::SetDesignation(const std::string& clock_name, const SteeringDesignation& d) {
  std::lock_guard lk(mu_);
  designations_[clock_name] = d;
}

// --- status copy --------------------------------------------------------------------------

std::vector<logging::TimeSourceLogEntry> Offsets::LastLogEntries() const {
  std::vector<logging::TimeSourceLogEntry> out;
  std::lock_guard lk(mu_);
  for (const auto& [key, ts] : sources_) {
    if (ts->lastLogEntry) out.push_back(*ts->lastLogEntry);
  }
  return out;
}

void Offsets::PublishHTTPStatus() {
  auto list = LastLogEntries();
  if (opt_.http) {
    opt_.http->SetHTTPTimeSourcesStatus(std::move(list));
  } else {
    http_server::SetHTTPTimeSourcesStatus(std::move(list));
  }
}

void Offsets::RunSetLogEntriesLoop(const StopSignal& stop, Clock& clock) {
  PublishHTTPStatus();
  Ticker ticker(clock, std::chrono::seconds(10));
  while (ticker.Wait(stop)) PublishHTTPStatus();
}

// --- queries ------------------------------------------------------------------------------

http_server::GroupMembers Offsets::GetActiveSourceGroupMembers(const std::string& group) const {
  http_server::GroupMembers m;
  std::lock_guard lk(mu_);
  for (const auto* map : {&sources_, &monitored_sources_}) {
    for (const auto& [key, ts] : *map) {
      if (ts->sourceGroup != group) continue;
      ++m.count;
      m.min_offset = std::min(m.min_offset, ts->filteredOffset);
      m.max_offset = std::max(m.max_offset, ts->filteredOffset);
    }
  }
  return m;
}

std::pair<int, int> Offsets::GetTimeSourceCount() const {
  std::pair<int, int> n{0, 0};
  std::lock_guard lk(mu_);
  for (const auto& [key, ts] : sources_) {
    if (ts->role == PRIMARY_SOURCE) ++n.first;
    if (ts->role == SECONDARY_SOURCE) ++n.second;
  }
  return n;
}

void Offsets::DisableFilterForPeerID(const std::string& peer_id) {
  {
    std::lock_guard lk(mu_);
    filter_disabled_peer_ids_[peer_id] = true;
    for (auto& [key, ts] : sources_) {
      if (ts->peerID == peer_id) ts->filterDisabled = true;
    }
  }
  logger_.Info("Filter disabled for peerID: " + peer_id);
}

void Offsets::EnableFilterForPeerID(const std::string& peer_id) {
  std::lock_guard lk(mu_);
  filter_disabled_peer_ids_[peer_id] = false;
  for (auto& [key, ts] : sources_) {
    if (ts->peerID == peer_id) ts->filterDisabled = false;
  }
}

void Offsets::TemporarilyDisableClientFilterForSourceGroupMembers(const std::string& group,
                                                                 std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  for (auto& [key, ts] : sources_) {
    if (ts->sourceGroup == group) ts->filterDisabled = true;
  }
  timers_.Schedule(d, [this, group] {
    std::lock_guard lk2(mu_);
    for (auto& [key, ts] : sources_) {
      if (ts->sourceGroup == group) ts->filterDisabled = false;
    }
  });
}

GroupTraceability Offsets::GetSourceGroupTraceability(const std::string& group) const {
  GroupTraceability t;
  bool time = true;
  bool freq = true;
  std::lock_guard lk(mu_);
  for (const auto& [key, ts] : sources_) {
    if (ts->sourceGroup != group) continue;
    ++t.count;
    time = time && ts->timeTraceable;
    freq = freq && ts->frequencyTraceable;
  }
  if (t.count > 0) {
    t.time_traceable = time;
    t.frequency_traceable = freq;
  }
  return t;
}

std::vector<std::string> Offsets::GetSourceGroupNotTraceable(const std::string& group) const {
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  for (const auto& [key, ts] : sources_) {
    if (ts->sourceGroup == group && !(ts->timeTraceable && ts->frequencyTraceable)) {
      out.push_back(key);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

GroupAccuracy Offsets::GetSourceGroupAccuracy(const std::string& group) const {
  GroupAccuracy a;
  std::lock_guard lk(mu_);
  for (const auto* map : {&sources_, &monitored_sources_}) {
    for (const auto& [key, ts] : *map) {
      if (ts->sourceGroup != group) continue;
      std::uint8_t code = ts->clockAccuracy;
      if ((code != 0 && (code < 0x17 || code > 0x31)) || (code == 0 && ts->protocol == sources::PTP)) {
        code = 254;
      }
      a.worst_accuracy = std::max(a.worst_accuracy, code);
      if (ts->filteredOffset != 0) {
        ++a.count;
        a.max_abs_offset = std::max(a.max_abs_offset,
                                    std::chrono::nanoseconds(SaturatingAbs(ts->filteredOffset)));
      }
    }
  }
  return a;
}

std::vector<ElectionCandidate> Offsets::GetSourceCandidates() const {
  std::vector<ElectionCandidate> primary, secondary;
  std::lock_guard lk(mu_);
  for (const auto& [key, ts] : sources_) {
    ElectionCandidate c;
    c.Protocol = ts->protocol;
    c.URI = ts->ifname;
    c.Device = ts->ifname.empty() ? sources::kSystemClockName : ts->ifname;
    c.Offset = ts->filteredOffset;
    c.LinkedDevice = ts->nmeaLinkedDevice;
    c.ExtTsSrc = ts->exttssrc;
    c.TimeTraceable = ts->timeTraceable;
    c.FrequencyTraceable = ts->frequencyTraceable;
    if (ts->role == PRIMARY_SOURCE) primary.push_back(std::move(c));
    if (ts->role == SECONDARY_SOURCE) secondary.push_back(std::move(c));
  }
  return primary.empty() ? secondary : primary;
}

ExtTsLookup Offsets::getNMEAExtTsValueForLinkedDevice(const std::string& device) const {
  std::string search = device;
  if (device.rfind("ocp", 0) == 0) {
    search = fmt::format("{}:{}:", ProtocolLabel(sources::NMEA, sources::DV_OCP_TIMECARD), device);
  }
  std::lock_guard lk(mu_);
  for (const auto& [key, ts] : sources_) {
    bool nmea = key.find("nmea") != std::string::npos || key.find("openhalvecta") != std::string::npos;
    if (nmea && key.find(search) != std::string::npos) return {ts->exttssrc, {}};
  }
  return {-1, fmt::format("unable to find NMEA device with ParentURI: {}", device)};
}

bool Offsets::HasSource(const std::string& key, bool monitor_only) const {
  std::lock_guard lk(mu_);
  return (monitor_only ? monitored_sources_ : sources_).count(key) > 0;
}

std::int64_t Offsets::FilteredOffsetOf(const std::string& key) const {
  std::lock_guard lk(mu_);
  for (const auto* map : {&sources_, &monitored_sources_}) {
    if (auto it = map->find(key); it != map->end()) return it->second->filteredOffset;
  }
  return 0;
}

}  // namespace quorvane::servo::offsets
