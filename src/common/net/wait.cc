#include "common/net/wait.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/atomic_file.h"

namespace quorvane::net {

Result<WaitResult> Wait(int fd, short events, const StopSignal* stop, Deadline deadline) {
  using namespace std::chrono;
  const int stop_fd = stop != nullptr ? stop->WakeFd() : -1;
  // Without an eventfd (the kernel refused one) a stop is noticed at the next slice.
  const bool sliced = stop != nullptr && stop_fd < 0;
  for (bool first = true;; first = false) {
    if (stop != nullptr && stop->stopped()) return WaitResult::kStopped;
    const auto now = steady_clock::now();
    if (!first && now >= deadline) return WaitResult::kTimedOut;
    int timeout_ms = 0;
    if (now < deadline) {
      const auto left = ceil<milliseconds>(deadline - now).count();
      timeout_ms = static_cast<int>(std::min<int64_t>(left, sliced ? 100 : INT_MAX));
    }
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int rc = ::poll(fds, stop_fd >= 0 ? 2 : 1, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return MakeError("poll: {}", ErrnoText(errno));
    }
    if (stop_fd >= 0 && fds[1].revents != 0) return WaitResult::kStopped;
    if (fds[0].revents & POLLNVAL) return MakeError("poll: {}", ErrnoText(EBADF));
    if (fds[0].revents != 0) return WaitResult::kReady;
    if (rc == 0 && timeout_ms == 0 && now >= deadline) return WaitResult::kTimedOut;
  }
}

}  // namespace quorvane::net
