// What a bridge operation runs under: the stop signal of whoever started it and, for bounded
// waits, a deadline on the bridge's clock. A wait ends at whichever comes first.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

#include "common/clock.h"
#include "common/stop_signal.h"

namespace quorvane::osnma {

struct Context {
  const StopSignal* stop;
  Clock::Mono deadline = Clock::Mono::max();

  // The same context, ending `d` from `now` at the latest.
  Context WithTimeout(Clock::Mono now, std::chrono::nanoseconds d) const {
    return Context{stop, std::min(deadline, Clock::After(now, d))};
  }
  bool Ended(const Clock& clock) const {
    return stop->stopped() || (deadline != Clock::Mono::max() && clock.Now() >= deadline);
  }
  // Why the context ended, in the words callers of such an operation know.
  std::string Err() const {
    return stop->stopped() ? "context canceled" : "context deadline exceeded";
  }
};

}  // namespace quorvane::osnma
