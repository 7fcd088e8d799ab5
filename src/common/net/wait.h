// "Readable or stopped": the one blocking wait of every socket loop. A stop wakes it at once
// through the stop signal's eventfd, so no loop sleeps in slices to notice a stop.
#pragma once

#include <poll.h>

#include <chrono>

#include "common/result.h"
#include "common/stop_signal.h"

namespace quorvane::net {

// Deadlines are on the steady clock, so a step of the system clock neither stretches nor cuts a
// wait. Deadline::max() waits without limit.
using Deadline = std::chrono::steady_clock::time_point;

enum class WaitResult { kReady, kStopped, kTimedOut };

// Waits until `fd` reports one of `events` (or an error or hang-up, which the next read reports),
// `stop` is stopped (null: no stop), or `deadline` passes. Looks at the descriptor at least once,
// so a deadline already past is a non-blocking check. A stop wins over readiness. Allocates
// nothing; EINTR is retried.
Result<WaitResult> Wait(int fd, short events, const StopSignal* stop, Deadline deadline);

inline Result<WaitResult> WaitReadable(int fd, const StopSignal* stop, Deadline deadline) {
  return Wait(fd, POLLIN, stop, deadline);
}

}  // namespace quorvane::net
