// Source expiry and holdover: every source carries a one-shot timer, 15 s at creation and the
// interval rule (TimeSourceTTL) on each refresh; a source whose timer runs out is removed. When the
// last steering source goes the host clocks enter holdover, and the next new source ends it.
//
// The timer callbacks take the store lock themselves (they run on the timer service's thread); the
// *Locked methods are called by the other parts with the store lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "clocksync/servo/offsets/store_state.h"

namespace quorvane::servo::offsets {

class SourceExpiry {
 public:
  explicit SourceExpiry(StoreState& state) : s_(state) {}
  // Cancels the timers of the sources still filed.
  ~SourceExpiry();
  SourceExpiry(const SourceExpiry&) = delete;
  SourceExpiry& operator=(const SourceExpiry&) = delete;

  // A new source: expires TIMESOURCE_MIN_TIMEOUT from now whatever its interval.
  void ArmLocked(TimeSource& ts, bool steering);
  // A refreshed source: expires TimeSourceTTL of its interval from now.
  void RefreshLocked(TimeSource& ts);

  void EnterHoldoverLocked();
  void ExitHoldoverLocked();
  void EnterHoldoverIfThisWasLastTimeSourceToExpire();
  void ExitHoldoverIfWeHaveAnyActiveTimeSources();

 private:
  TimerService::Id Schedule(std::chrono::nanoseconds ttl, TimeSource& ts, bool steering);
  void DeleteTimeSource(bool steering, const std::string& key, std::uint64_t generation);

  StoreState& s_;
  std::atomic<std::uint64_t> next_generation_{1};
};

}  // namespace quorvane::servo::offsets
