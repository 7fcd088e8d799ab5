/*
 * Gives each filed source a one-shot timer, removes the source when it runs out, and puts the host
 * clocks into holdover once no steering source is left. A scheduled task carries a copy of the
 * source key and a generation number rather than a pointer to the source. The deletion looks the
 * key up again under the store lock and acts only if the generation still matches.
 */
#include "clocksync/servo/offsets/expiry.h"

#include <fmt/format.h>

#include "clocksync/servo/quality/clock_quality.h"

namespace quorvane::servo::offsets {

namespace {

std::string Capitalised(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

SourceExpiry::~SourceExpiry() {
  std::lock_guard lk(s_.mu);
  for (auto* map : {&s_.sources, &s_.monitored}) {
    for (auto& [key, ts] : *map) s_.timers.Cancel(ts->timer);
  }
}

TimerService::Id SourceExpiry::Schedule(std::chrono::nanoseconds ttl, TimeSource& ts,
                                        bool steering) {
  // The source is stamped before the task captures the number, so both agree and a task scheduled
  // earlier for this source no longer matches.
  ts.generation = next_generation_++;
  return s_.timers.Schedule(ttl, [this, steering, key = ts.source, gen = ts.generation] {
    DeleteTimeSource(steering, key, gen);
  });
}

void SourceExpiry::ArmLocked(TimeSource& ts, bool steering) {
  ts.timer = Schedule(TIMESOURCE_MIN_TIMEOUT, ts, steering);
}

void SourceExpiry::RefreshLocked(TimeSource& ts) {
  bool pps_latch = ts.protocol == sources::PPS && s_.host.HasSinglePPSLatch(ts.ifname);
  // Interval 0 gives 3 x 1 s, raised to the 15 s minimum; interval 4 gives 3 x 16 s = 48 s, or 192
  // s with the single PPS latch.
  const auto ttl = TimeSourceTTL(ts.interval, pps_latch);
  if (!s_.timers.Reset(ts.timer, ttl)) {
    // The timer fired but its deletion has not run yet: the source lives on, so the pending
    // deletion must find a newer generation and leave it alone. Re-arm under a new timer whose
    // task carries that generation.
    s_.timers.Cancel(ts.timer);
    auto it = s_.sources.find(ts.source);
    // The same key can be filed in both maps, so the pointer decides which map the new task must
    // delete from.
    bool steering = it != s_.sources.end() && it->second.get() == &ts;
    ts.timer = Schedule(ttl, ts, steering);
  }
}

void SourceExpiry::DeleteTimeSource(bool steering, const std::string& key,
                                    std::uint64_t generation) {
  Pending p;
  {
    std::lock_guard lk(s_.mu);
    SourceMap& map = steering ? s_.sources : s_.monitored;
    auto it = map.find(key);
    // If the task carrying 5 fired and a refresh then stamped 6, it stops here and the source
    // stays. A source removed and created again under the same key is protected the same way.
    if (it == map.end() || it->second->generation != generation) return;
    // Ownership is taken out of the map first, because the timer, role and protocol are still read
    // after the erase.
    std::unique_ptr<TimeSource> ts = std::move(it->second);
    map.erase(it);
    s_.timers.Cancel(ts->timer);
    if (steering) {
      std::string text = fmt::format("{} time source expired: {}",
                                     Capitalised(sources::TypeNameOf(ts->role)), key);
      s_.logger.Info(text);
      p.annotations.push_back(logging::AnnotationLogEntry{std::move(text), "offsetstore"});
    }
    if (ts->protocol == sources::NMEA && s_.gnss) s_.gnss->markLost();
    EnterHoldoverLocked();
  }
  p.Flush(s_.events);
}

void SourceExpiry::EnterHoldoverLocked() {
  // Monitor-only sources do not count: with just those left, the host clocks still go into
  // holdover.
  if (s_.sources.empty()) s_.host.EnableHoldover();
}

void SourceExpiry::ExitHoldoverLocked() {
  if (!s_.sources.empty()) s_.host.DisableHoldover();
}

void SourceExpiry::EnterHoldoverIfThisWasLastTimeSourceToExpire() {
  std::lock_guard lk(s_.mu);
  EnterHoldoverLocked();
}

void SourceExpiry::ExitHoldoverIfWeHaveAnyActiveTimeSources() {
  std::lock_guard lk(s_.mu);
  ExitHoldoverLocked();
}

}  // namespace quorvane::servo::offsets
