// Steering-offset selection: which pool of sources the servo uses (primary, else secondary), the
// grouping by host clock, the key indicators per clock with the median rules, and the sticky
// designated source for three or more sources. The only state between cycles is the designation
// records (in the store) and the pool in use (the controller's atomic).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "clocksync/servo/offsets/observation.h"
#include "clocksync/servo/offsets/offsets.h"

namespace quorvane::servo {
class Traceability;
}

namespace quorvane::servo::offsets {

inline constexpr int designationSwitchSamples = 3;
inline constexpr std::chrono::milliseconds designationFreshness{5};
inline constexpr double designationJumpFactor = 2.0;
inline constexpr std::int64_t designationJumpMinimum = 50;

// Key indicators of one host clock for one cycle.
struct SnapshotKI {
  std::int64_t medianOffset = 0;
  std::int64_t emaRange = 0;
  Time localTs{};
  Time arrivalInStoreTs{};
  bool operator==(const SnapshotKI&) const = default;
};
using KIMap = std::map<std::string, SnapshotKI>;
using SSMap = std::map<std::string, std::vector<SourceSnapshot>>;

struct SelectionContext {
  Offsets& store;
  std::atomic<std::int32_t>& source_pool_in_use;  // 0 none yet, 1 primary, 2 secondary
  TimerService* timers = nullptr;        // delays the pool annotation by 2 s; nullptr: at once
  EventSink* events = nullptr;           // nullptr: DefaultEventSink()
  Traceability* traceability = nullptr;  // optional collector of the pool's offsets
  // Host clock for an interface when it has one (hardware timestamps); empty: "system".
  std::function<std::string(const std::string& ifname)> clock_for_ifname{};
};

// Pool choice: primary sources when there are any, else secondary ones (possibly none).
SnapshotMap GetSourcesSnapshot(SelectionContext& ctx);
void AddClockNamesToSourcesSnapshot(const SelectionContext& ctx, SnapshotMap& snapshot);
// The clocks whose selection is usable this cycle, with their indicators.
KIMap GetKeyIndicatorsMap(SelectionContext& ctx, const SnapshotMap& snapshot,
                          std::string_view master_clock_name);
// Median of the unfiltered offsets of the whole pool; `snapshot` must not be empty.
std::int64_t DetermineUnfilteredMedianOffset(const SnapshotMap& snapshot);

// One group (n >= 1 entries) of clock `clock_name`; nullopt when not usable this cycle.
std::optional<SnapshotKI> DetermineSnapshotKeyIndicators(Offsets& store,
                                                         const std::string& clock_name,
                                                         std::vector<SourceSnapshot> group);

// Silence limit: N - arrival > 2 x 2^interval s (interval clamped to -7..7).
bool SourceIsSilent(const SourceSnapshot& s, Time newest_arrival);

}  // namespace quorvane::servo::offsets
