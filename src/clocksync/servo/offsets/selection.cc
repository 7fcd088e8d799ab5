/*
 * Turns the store's snapshots into at most one steering offset per host clock. A cycle picks the
 * pool, names the clocks and then groups by those names, so the steps must run in that order.
 * Entries with IsNew set enter a group, which is ranked by Ema; its size then selects the rule:
 * the lone entry, the mean of the middle two, or the sticky designated source. Samples that yield
 * an offset are marked used in the store, which keeps them from steering again. Between cycles
 * only the designations and the pool in use persist.
 */
#include "clocksync/servo/offsets/selection.h"

#include <fmt/format.h>

#include <algorithm>

#include "clocksync/servo/quality/clock_quality.h"
#include "common/log_interval.h"

namespace quorvane::servo::offsets {

namespace {

using std::chrono::nanoseconds;

// Midpoint(-5, 2) is -1, not -2.
std::int64_t Midpoint(std::int64_t a, std::int64_t b) {
  // Truncates toward zero like an int64 (a + b) / 2, without the overflow.
  return static_cast<std::int64_t>((static_cast<__int128>(a) + b) / 2);
}

void DoWeHaveSourcesForType(SelectionContext& ctx, int role) {
  // Storing the new pool and fetching the old one in a single step means only a change is
  // announced. The initial 0 matches neither pool, so the first choice is announced too.
  if (ctx.source_pool_in_use.exchange(role) == role) return;
  EventSink* sink = ctx.events ? ctx.events : &DefaultEventSink();
  logging::AnnotationLogEntry a{
      fmt::format("Servo now using time from the {} sources", sources::TypeNameOf(role)), "servo"};
  if (ctx.timers) {
    // The task holds its own copy of the entry and the bare sink pointer, so the sink must outlive
    // the delay.
    ctx.timers->Schedule(std::chrono::seconds(2), [sink, a]() mutable { sink->Annotation(a); });
  } else {
    sink->Annotation(std::move(a));
  }
}

// Measures the designated source's latest Ema step against the spread of the live sources. It
// enters the spread at EmaBefore, so a jump cannot widen its own threshold. With others at 100 and
// 120 and a step from 110 to 180, the spread is 20, the threshold max(50, 40) = 50, and the step
// of 70 counts as a jump.
bool SampleJumped(const std::vector<const SourceSnapshot*>& live, const SourceSnapshot& des) {
  std::int64_t lo = INT64_MAX;
  std::int64_t hi = INT64_MIN;
  for (const auto* e : live) {
    std::int64_t v = e->Name == des.Name ? des.EmaBefore : e->Ema;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  double spread = static_cast<double>(static_cast<__int128>(hi) - lo);
  double threshold =
      std::max(static_cast<double>(designationJumpMinimum), designationJumpFactor * spread);
  double jump = static_cast<double>(static_cast<__int128>(des.Ema) - des.EmaBefore);
  return std::abs(jump) > threshold;
}

struct Steer {
  std::int64_t offset;
  bool usable;
};

// Expects a non-empty group sorted by Ema. The designated source goes on steering while another
// holds the median; it is replaced when it drops out of the live list, when its sample jumps, or
// after three of its new samples in a row found some other source at the median.
Steer SteerFromDesignatedSource(Offsets& store, const std::string& clock,
                                const std::vector<SourceSnapshot>& ranked, Time newest) {
  std::vector<const SourceSnapshot*> live;
  live.reserve(ranked.size());
  for (const auto& e : ranked) {
    if (!SourceIsSilent(e, newest)) live.push_back(&e);
  }
  // The newest entry is never silent; guard anyway so an odd clock cannot empty the list.
  if (live.empty()) live.push_back(&ranked[ranked.size() / 2]);
  // Dropping silent sources can leave an even count; this then takes the upper middle, index 2 of
  // 4.
  const SourceSnapshot& m = *live[live.size() / 2];

  SteeringDesignation d = store.Designation(clock);
  const SourceSnapshot* des = nullptr;
  for (const auto* e : live) {
    if (e->Name == d.source) des = e;
  }
  if (des == nullptr) {
    // The cleared lastSample makes the new source's current sample count as new below. Keeping
    // lastSteer stops a handover from steering twice within the freshness window.
    d = SteeringDesignation{m.Name, 0, Time{}, d.lastSteer};
    store.SetDesignation(clock, d);
    des = &m;
  }

  // A sample seen again in a later cycle must not raise the challenger count a second time.
  if (des->LocalTS != d.lastSample) {
    d.lastSample = des->LocalTS;
    if (des->Name == m.Name) {
      d.challengerCount = 0;
    } else if (SampleJumped(live, *des)) {
      store.SetDesignation(clock, SteeringDesignation{m.Name, 0, Time{}, d.lastSteer});
      // Marking the jumped sample used consumes it without steering.
      store.NotifyOffsetUsed({UsedSample{des->Name, des->LocalTS}});
      return {des->Offset, false};
    } else {
      ++d.challengerCount;
    }
    if (d.challengerCount >= designationSwitchSamples) {
      // The challenger takes over from the next cycle; this one still evaluates the old one.
      d = SteeringDesignation{m.Name, 0, Time{}, d.lastSteer};
    }
    store.SetDesignation(clock, d);
  }

  if (des->WasUsed) return {des->Offset, false};
  // The sample may trail the group's newest arrival by 5 ms at most.
  if (newest - des->ArrivalInStore > designationFreshness) return {des->Offset, false};
  // An arrival must also lie more than 5 ms after the one that last steered; an earlier arrival
  // gives a negative difference and is refused too. Time{} means no steer is recorded yet.
  if (d.lastSteer != Time{} && des->ArrivalInStore - d.lastSteer <= designationFreshness) {
    return {des->Offset, false};
  }
  store.NotifyOffsetUsed({UsedSample{des->Name, des->LocalTS}});
  // The stored record may already name the challenger. Reading it back keeps that choice while
  // lastSteer takes the old source's arrival.
  SteeringDesignation now = store.Designation(clock);
  now.lastSteer = des->ArrivalInStore;
  store.SetDesignation(clock, now);
  return {des->Offset, true};
}

}  // namespace

// The comparison is strict: at interval 0 a source exactly 2 s behind still counts as live.
bool SourceIsSilent(const SourceSnapshot& s, Time newest_arrival) {
  return newest_arrival - s.ArrivalInStore > 2 * LogIntervalToDuration(s.Interval);
}

// If both pools are empty, the result is empty and source_pool_in_use keeps its previous value.
SnapshotMap GetSourcesSnapshot(SelectionContext& ctx) {
  SnapshotMap snap = ctx.store.GetSourcesSnapshot(PRIMARY_SOURCE, false);
  if (!snap.empty()) {
    DoWeHaveSourcesForType(ctx, PRIMARY_SOURCE);
    return snap;
  }
  snap = ctx.store.GetSourcesSnapshot(SECONDARY_SOURCE, false);
  if (!snap.empty()) DoWeHaveSourcesForType(ctx, SECONDARY_SOURCE);
  return snap;
}

void AddClockNamesToSourcesSnapshot(const SelectionContext& ctx, SnapshotMap& snapshot) {
  for (auto& [key, s] : snapshot) {
    s.ClockName = sources::kSystemClockName;
    if (s.ExtTsSrc >= 2 && ctx.clock_for_ifname) {
      std::string name = ctx.clock_for_ifname(s.Ifname);
      if (!name.empty()) s.ClockName = std::move(name);
    }
  }
}

KIMap GetKeyIndicatorsMap(SelectionContext& ctx, const SnapshotMap& snapshot,
                          std::string_view master_clock_name) {
  SSMap groups;
  for (const auto& [key, s] : snapshot) {
    if (s.IsNew) groups[s.ClockName].push_back(s);
    // Traceability gets the offset of each entry, new or not, unlike the groups.
    if (ctx.traceability) ctx.traceability->AddOffset(s.Offset, s.ClockName == master_clock_name);
  }
  KIMap out;
  for (auto& [clock, group] : groups) {
    if (auto ki = DetermineSnapshotKeyIndicators(ctx.store, clock, std::move(group))) {
      out.emplace(clock, *ki);
    }
  }
  return out;
}

std::optional<SnapshotKI> DetermineSnapshotKeyIndicators(Offsets& store,
                                                         const std::string& clock_name,
                                                         std::vector<SourceSnapshot> group) {
  const std::size_t n = group.size();
  if (n == 0) return std::nullopt;
  SnapshotKI ki;
  std::int64_t local_sum = 0;
  std::int64_t arrival_sum = 0;
  const auto count = static_cast<std::int64_t>(n);
  std::size_t newest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Dividing before adding keeps the sum inside int64: Unix nanoseconds are near 1.7e18, so six
    // of them added first would overflow. The cost is under 1 ns per entry.
    local_sum += adjusttime::UnixNanos(group[i].LocalTS) / count;
    arrival_sum += adjusttime::UnixNanos(group[i].ArrivalInStore) / count;
    if (group[i].ArrivalInStore > group[newest].ArrivalInStore) newest = i;
  }
  ki.localTs = adjusttime::FromUnixNanos(local_sum);
  ki.arrivalInStoreTs = adjusttime::FromUnixNanos(arrival_sum);
  // Copied now because the sort below reorders the group and makes the index stale.
  const Time newest_arrival = group[newest].ArrivalInStore;
  const Time newest_local = group[newest].LocalTS;

  std::stable_sort(group.begin(), group.end(),
                   [](const SourceSnapshot& a, const SourceSnapshot& b) { return a.Ema < b.Ema; });
  __int128 range = static_cast<__int128>(group.back().Ema) - group.front().Ema;
  ki.emaRange = range > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(range);

  if (n == 1) {
    const auto& e = group[0];
    if (e.WasUsed) return std::nullopt;
    ki.medianOffset = e.Offset;
    store.NotifyOffsetUsed({UsedSample{e.Name, e.LocalTS}});
    return ki;
  }
  if (n % 2 == 0) {
    const auto& lo = group[n / 2 - 1];
    const auto& hi = group[n / 2];
    ki.medianOffset = Midpoint(lo.Offset, hi.Offset);
    // Both middle samples must be unused, and at least one must carry the newest arrival's local
    // time. Ranking is by Ema but the mean is of Offset: 100 and 140 in the middle give 120.
    if (lo.WasUsed || hi.WasUsed) return std::nullopt;
    if (lo.LocalTS != newest_local && hi.LocalTS != newest_local) return std::nullopt;
    store.NotifyOffsetUsed({UsedSample{lo.Name, lo.LocalTS}, UsedSample{hi.Name, hi.LocalTS}});
    return ki;
  }
  Steer s = SteerFromDesignatedSource(store, clock_name, group, newest_arrival);
  if (!s.usable) return std::nullopt;
  ki.medianOffset = s.offset;
  return ki;
}

// Ranks by the unfiltered value itself and includes entries that are not new. Values 30, -10, 20
// and 50 give the midpoint of 20 and 30, which is 25.
std::int64_t DetermineUnfilteredMedianOffset(const SnapshotMap& snapshot) {
  std::vector<std::int64_t> v;
  v.reserve(snapshot.size());
  for (const auto& [key, s] : snapshot) v.push_back(s.UnfilteredOffset);
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  return Midpoint(v[n / 2 - 1], v[n / 2]);
}

}  // namespace quorvane::servo::offsets
