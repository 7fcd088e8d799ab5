/*
 * Takes observations from a bounded queue and files them one at a time under the store lock,
 * either as monitor-only or as steering sources. Filing finds or creates the source, which also
 * renews its expiry timer, then applies the filter decisions and updates the offset, moving
 * average and RMS sums that snapshots and group queries read. Servo notices and events are
 * gathered under the lock and sent after it is released.
 */
#include "clocksync/servo/offsets/filing.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "clocksync/servo/quality/clock_quality.h"

namespace quorvane::servo::offsets {

namespace {
// All 128 bits set, shifted right once as unsigned, gives 2^127 - 1, the largest signed value.
constexpr __int128 kInt128Max = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
}  // namespace

ObservationFiling::ObservationFiling(StoreState& state, SourceExpiry& expiry)
    : s_(state), expiry_(expiry), queue_(kObservationQueueCapacity) {}

// --- queue --------------------------------------------------------------------------------

void ObservationFiling::RegisterObservation(SingleObservation&& o) {
  // A refused record stays with us, so the warning can still name its source.
  if (!queue_.TryPut(std::move(o))) {
    s_.logger.Warn("Unable to register observation: {} ({})", o.Source, queue_.capacity());
  }
}

void ObservationFiling::RunProcessObservationsLoop(const StopSignal& stop) {
  // One record reused for every observation: the queue moves each one into it.
  SingleObservation cur;
  while (queue_.Get(stop, cur)) ProcessObservation(cur);
}

// The count includes records that filing then drops, and records put by other threads while the
// drain runs are processed too.
int ObservationFiling::DrainOnce() {
  int n = 0;
  SingleObservation cur;
  while (queue_.TryGet(cur)) {
    ProcessObservation(cur);
    ++n;
  }
  return n;
}

// --- filing -------------------------------------------------------------------------------

logging::TimeSourceLogEntry ObservationFiling::NewTimeSourceLogEntry(const SingleObservation& o) {
  logging::TimeSourceLogEntry e;
  e.Source = o.Source;
  e.LogSource = o.LogSource;
  e.ConfiguredLogSource = o.ConfiguredLogSource;
  e.Type = std::string(sources::TypeNameOf(o.Role));
  e.Protocol = ProtocolLabel(o.Protocol, o.DeviceVariant);
  e.Offset = o.Offset.count();
  e.OnewayDelay = o.Oneway.count();
  // Marks which values the entry carries. The EMA flag is added later, and only when a complete
  // measurement is accepted.
  e.Set = logging::SOURCE | logging::OFFSET | logging::ONEWAY_DELAY | logging::TYPE;
  e.Filtered = o.Filtered;
  e.LocalTs = o.LocalTS;
  if (o.PeerIdentity) e.Identity = *o.PeerIdentity;
  return e;
}

void ObservationFiling::ProcessObservation(SingleObservation& o) {
  Pending p;
  // The servo is told after the lock is released: woken under it, it would wait for the lock.
  bool notify = false;
  {
    std::lock_guard lk(s_.mu);
    if (s_.gnss) s_.gnss->ObserveExtTs(o.Protocol, o.ExtTsSrc);
    const std::int64_t off = o.Offset.count();

    if (o.MonitorOnly) {
      // Dropped before the source lookup, so such a record neither creates a monitored source nor
      // renews its timer.
      if (o.Partial != 0 || (o.ClientFilterEnabled && o.Filtered)) return;
      p.event = NewTimeSourceLogEntry(o);
      p.event->MonitorOnly = true;
      TimeSource* ts = GetTimeSource(s_.monitored, false, o, p);
      UpdateTimeSourceInternals(*ts, o);
      // Monitored sources keep the raw offset: the store's outlier filter and moving average are
      // not run for them.
      ts->filteredOffset = off;
    } else {
      // The lookup comes before any filter decision, so even a rejected observation keeps a
      // steering source from expiring.
      TimeSource* ts = GetTimeSource(s_.sources, true, o, p);
      // An exemption also overrules the writer's own verdict, so the record counts as unfiltered
      // from here on.
      if (ts->filterDisabled) o.Filtered = false;
      if (!o.Filtered) {
        ts->unfilteredOffset = off;
        ts->updated = true;
        ts->wasUsed = false;
        UpdateTimeSourceInternals(*ts, o);
      }
      // Cleared first, so a rejected measurement leaves 0 behind instead of the previous accepted
      // offset.
      ts->filteredOffset = 0;

      if (o.Partial > 0) {
        // Evaluation stops early: the store's filter is consulted only if the writer did not
        // reject the record, does not filter itself, and the source is not exempt.
        bool accepted = !o.Filtered && (ts->filterDisabled || o.ClientFilterEnabled ||
                                        !ts->filter->IsFilteredCache(off));
        if (accepted) {
          ts->filteredOffset = off;
          bool any_primary = std::any_of(s_.sources.begin(), s_.sources.end(), [](const auto& kv) {
            return kv.second->role == PRIMARY_SOURCE;
          });
          // Between complete measurements a secondary source wakes the servo only while no primary
          // is filed. An accepted complete measurement wakes it whatever the role.
          if (o.Role == PRIMARY_SOURCE || !any_primary) notify = true;
        }
      } else {
        p.event = NewTimeSourceLogEntry(o);
        if (!o.Filtered &&
            (ts->filterDisabled || o.ClientFilterEnabled || !ts->filter->IsFiltered(off))) {
          p.event->EMA = ts->ema.AddValue(off);
          p.event->ValueSet(logging::EMA);
          ts->filteredOffset = off;
          ts->wasUsed = false;
          notify = true;
        }
        // Covers every observation since the last complete one that the writer did not reject,
        // partial ones included, even if the store's filter refused them. Offsets 3 and 4 give 25
        // / 2 = 12, whose truncated root is 3.
        p.event->RawRMS = RawRMS(ts->rms_sum, ts->rms_count);
        // Copied once the average and RMS are filled in, so the status list shows the same values
        // as the event.
        ts->lastLogEntry = *p.event;
        ts->rms_sum = 0;
        ts->rms_count = 0;
      }
    }
  }
  if (notify) SendNotice();
  p.Flush(s_.events);
}

void ObservationFiling::SendNotice() {
  // Without a notice queue nothing is sent. With a full one the notice is dropped with a warning,
  // so filing never waits for the servo.
  if (s_.notices == nullptr) return;
  if (!s_.notices->TryPut(OFFSETSTORE)) {
    s_.logger.Warn("Unable to submit WakeUp notice type: {}", ServoNoticeName(OFFSETSTORE));
  }
}

TimeSource* ObservationFiling::GetTimeSource(SourceMap& map, bool steering, SingleObservation& o,
                                             Pending& out) {
  // The key is built into a reused buffer: the steady path looks up without allocating.
  key_buf_.clear();
  fmt::format_to(std::back_inserter(key_buf_), "{}:{}:{}", sources::ProtocolNameOf(o.Protocol),
                 o.Source, o.Ifname);
  // A device variant changes the protocol part, as in "nmea(ocp_timecard)", so the key is built
  // again in full.
  if (o.DeviceVariant != 0) key_buf_ = MakeTimeSourceKey(o);
  if (auto it = map.find(std::string_view(key_buf_)); it != map.end()) {
    // The lifetime follows the interval already stored; the one in this observation is written
    // afterwards and counts from the next refresh.
    expiry_.RefreshLocked(*it->second);
    return it->second.get();
  }

  auto ts = std::make_unique<TimeSource>();
  const auto& steer = s_.config.clock_sync.advanced.steering;
  ts->source = key_buf_;
  ts->filter =
      filters::NewNoneGausianFilter(filters::GetFilterFromConfig(steer.outlier_filter_type),
                                    steer.outlier_filter_enabled, o.Source);
  // Role, protocol, variant, group, linked device and peer ID are set only at creation; later
  // observations under the same key do not change them.
  ts->role = o.Role;
  ts->updated = true;
  ts->protocol = o.Protocol;
  ts->deviceVariant = o.DeviceVariant;
  ts->interval = o.Interval;
  ts->exttssrc = o.ExtTsSrc;
  ts->ifname = o.Ifname;
  ts->localTs = o.LocalTS;
  ts->arrivalInStore = s_.host.GetPreciseTime();
  ts->nmeaLinkedDevice = o.NMEALinkedDevice;
  ts->sourceGroup = o.SourceGroup;
  if (o.PeerIdentity) {
    ts->peerID = o.PeerIdentity->id;
    // Exemptions are remembered by peer ID, so a source that expired and came back gets its
    // setting again.
    if (auto it = s_.filter_disabled_peer_ids.find(ts->peerID);
        it != s_.filter_disabled_peer_ids.end()) {
      ts->filterDisabled = it->second;
    }
  }
  expiry_.ArmLocked(*ts, steering);
  // The map owns the source through a unique_ptr, so this address stays valid after the move until
  // the source is removed.
  TimeSource* raw = ts.get();
  map.emplace(ts->source, std::move(ts));
  if (steering) {
    std::string text =
        fmt::format("New {} time source reporting: {}", sources::TypeNameOf(o.Role), raw->source);
    s_.logger.Info(text);
    out.annotations.push_back(logging::AnnotationLogEntry{std::move(text), "offsetstore"});
  }
  // Must follow the insertion, because holdover ends only if the steering map is not empty. For a
  // new monitored source it changes nothing unless a steering one exists.
  expiry_.ExitHoldoverLocked();
  return raw;
}

void ObservationFiling::UpdateTimeSourceInternals(TimeSource& ts, const SingleObservation& o) {
  ts.arrivalInStore = s_.host.GetUTCTimeFromMasterClock();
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
  // The room left is compared before adding, since signed overflow is undefined. Two offsets of
  // -2^63 square to 2^126 each; the second exceeds the 2^126 - 1 left, so the sum stays at 2^127 -
  // 1.
  ts.rms_sum = ts.rms_sum > kInt128Max - sq ? kInt128Max : ts.rms_sum + sq;
  ++ts.rms_count;
}

}  // namespace quorvane::servo::offsets
