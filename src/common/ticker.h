// Ticker with Go's semantics: ticks are due at start + k*period; a tick that falls due while the
// caller is busy is held (at most one), further missed ticks are dropped.
#pragma once

#include <chrono>

#include "common/clock.h"
#include "common/stop_signal.h"

namespace quorvane {

class Ticker {
 public:
  Ticker(Clock& clock, std::chrono::nanoseconds period)
      : clock_(clock), period_(period), next_(clock.Now() + period) {}

  // Waits for the next tick. Returns false when `stop` fired first.
  bool Wait(const StopSignal& stop) {
    if (stop.stopped()) return false;
    auto now = clock_.Now();
    if (now < next_) {
      if (!clock_.WaitUntil(next_, stop)) return false;
      now = clock_.Now();
    }
    Consume(now);
    return true;
  }

  // For a loop that serves several tickers from one wait: when the next tick is due (the loop
  // waited until the earliest next()), TakeIfDue consumes it as Wait would.
  Clock::Mono next() const { return next_; }
  bool TakeIfDue(Clock::Mono now) {
    if (now < next_) return false;
    Consume(now);
    return true;
  }

  void Reset(std::chrono::nanoseconds period) {
    period_ = period;
    next_ = clock_.Now() + period;
  }

  std::chrono::nanoseconds period() const { return period_; }

 private:
  // Consumes the held tick and realigns on the grid after `now`.
  void Consume(Clock::Mono now) {
    auto behind = (now - next_) / period_;
    next_ += period_ * (behind + 1);
  }

  Clock& clock_;
  std::chrono::nanoseconds period_;
  Clock::Mono next_;
};

}  // namespace quorvane
