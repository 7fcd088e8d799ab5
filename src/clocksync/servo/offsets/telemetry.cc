/*
 * Builds the telemetry record on demand from the state an installed provider hands over. The
 * builder reads the pool in use, groups its new entries by host clock, chooses one group and
 * summarises it. Each early return gives a default record with Valid false, so readers must check
 * Valid before trusting the zeros.
 */
#include "clocksync/servo/offsets/telemetry.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "clocksync/servo/offsets/selection.h"

namespace quorvane::servo::offsets {

namespace {

// Position is priority: the earliest name found in the group becomes SourceProtocol.
constexpr std::array<std::string_view, 9> kTelemetryProtocolOrder = {
    "ptp", "pps", "ptp+velmesh", "phc", "nmea", "ntp", "oscillator", "fallback", "unknown"};

std::mutex g_provider_mu;
TelemetryProvider g_provider;

}  // namespace

nlohmann::ordered_json SourceTelemetryJSON(const SourceTelemetry& s) {
  nlohmann::ordered_json j;
  j["protocol"] = s.Protocol;
  if (!s.Ifname.empty()) j["ifname"] = s.Ifname;
  j["offset_ns"] = s.OffsetNs;
  if (!s.Role.empty()) j["role"] = s.Role;
  j["used"] = s.Used;
  return j;
}

TelemetrySnapshot BuildTelemetrySnapshot(const TelemetryInputs& in) {
  if (!in.ready || in.store == nullptr) return {};
  SnapshotMap snap = in.store->GetSourcesSnapshot(in.pool, false);
  if (snap.empty()) return {};

  // The groups point into snap, which must stay unchanged until the record is built.
  std::map<std::string, std::vector<const SourceSnapshot*>> groups;
  for (const auto& [key, s] : snap) {
    if (!s.IsNew) continue;
    std::string clock = sources::kSystemClockName;
    if (s.ExtTsSrc >= 2 && in.clock_for_ifname) {
      std::string name = in.clock_for_ifname(s.Ifname);
      if (!name.empty()) clock = std::move(name);
    }
    groups[clock].push_back(&s);
  }
  if (groups.empty()) return {};

  const std::vector<const SourceSnapshot*>* group = nullptr;
  // The master clock's group wins even if it is smaller; the size rule applies only when that
  // clock is unnamed or has no new entries.
  if (!in.master_clock_name.empty()) {
    if (auto it = groups.find(in.master_clock_name); it != groups.end()) group = &it->second;
  }
  if (group == nullptr) {
    // Largest group; of equal sizes the first name in byte order (map order).
    for (const auto& [name, g] : groups) {
      if (group == nullptr || g.size() > group->size()) group = &g;
    }
  }

  TelemetrySnapshot t;
  // Sorting a copy leaves the group in key order for the Sources list below.
  auto ranked = *group;
  std::stable_sort(
      ranked.begin(), ranked.end(),
      [](const SourceSnapshot* a, const SourceSnapshot* b) { return a->Ema < b->Ema; });
  const std::size_t n = ranked.size();
  if (n % 2 == 1) {
    t.MedianOffsetNs = ranked[n / 2]->Offset;
  } else {
    t.MedianOffsetNs = static_cast<std::int64_t>(
        (static_cast<__int128>(ranked[n / 2 - 1]->Offset) + ranked[n / 2]->Offset) / 2);
  }
  std::size_t best = kTelemetryProtocolOrder.size();
  for (const auto* s : *group) {
    auto name = sources::ProtocolNameOf(s->Protocol);
    // The bound shrinks with each match, so only a higher priority can replace the current one:
    // after "phc" at 3, "ptp" moves best to 0 while "ntp" at 5 is not reached. With no match best
    // stays 9 and SourceProtocol stays empty.
    for (std::size_t i = 0; i < best; ++i) {
      if (kTelemetryProtocolOrder[i] == name) best = i;
    }
  }
  if (best < kTelemetryProtocolOrder.size()) t.SourceProtocol = kTelemetryProtocolOrder[best];
  t.SourcesActive = static_cast<int>(n);
  for (const auto* s : *group) {
    SourceTelemetry line;
    line.Protocol = std::string(sources::ProtocolNameOf(s->Protocol));
    line.Ifname = s->Ifname;
    line.OffsetNs = s->Offset;
    if (s->Role == PRIMARY_SOURCE) line.Role = "primary";
    if (s->Role == SECONDARY_SOURCE) line.Role = "secondary";
    line.Used = s->WasUsed;
    t.Sources.push_back(std::move(line));
  }
  t.UsingSecondary = in.pool == SECONDARY_SOURCE;
  t.Steering = in.steering;
  t.Valid = true;
  return t;
}

void SetTelemetryProvider(TelemetryProvider provider) {
  std::lock_guard lk(g_provider_mu);
  g_provider = std::move(provider);
}

TelemetrySnapshot GetTelemetrySnapshot() {
  TelemetryProvider p;
  {
    std::lock_guard lk(g_provider_mu);
    // The provider is copied out and called without the lock, so it may take its own locks or even
    // install another provider without deadlock.
    p = g_provider;
  }
  if (!p) return {};
  return BuildTelemetrySnapshot(p());
}

}  // namespace quorvane::servo::offsets
