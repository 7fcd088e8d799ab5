/*
 * Filters warnings by sender address text, without the port, and writes those that pass. Emit asks
 * Allow, which under one lock checks the sender's quota and the shared one and hands back the
 * count held since that sender's last warning. Emit logs after that lock is released.
 */
#include "clocksync/clients/ptp/common/malformed_log.h"

#include <algorithm>
#include <utility>

namespace quorvane::ptp {

MalformedLog::MalformedLog(Now now)
    : now_(now ? std::move(now) : Now([] {
        // A step of the system time cannot stretch or cut a window measured on the steady clock.
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
      })) {}

void MalformedLog::Emit(const logging::Logger& logger, bool error, const net::Endpoint& from,
                        const std::string& line) {
  std::string host;
  uint64_t held = 0;
  if (!Allow(from, &host, &held)) return;
  error ? logger.Error(line) : logger.Warn(line);
  if (held > 0) {
    logger.Warn(fmt::format("{} more malformed PTP messages from {} were not logged", held, host));
  }
}

bool MalformedLog::Allow(const net::Endpoint& from, std::string* host, uint64_t* held) {
  *host = from.Host();
  const std::chrono::nanoseconds now = now_();
  std::lock_guard lk(mu_);
  auto it = std::find_if(senders_.begin(), senders_.end(),
                         [&](const Sender& s) { return s.host == *host; });
  const bool known = it != senders_.end();
  if (known && now - it->since >= kWindow) {
    it->since = now;
    it->written = 0;
  }
  // window_start_ begins far in the past, so the first call opens a window; half of min() keeps
  // the subtraction from overflowing.
  if (now - window_start_ >= kWindow) {
    window_start_ = now;
    in_window_ = 0;
  }
  // A refused unknown sender returns before the table is touched, so refusals evict nobody.
  if ((known && it->written >= kPerSender) || in_window_ >= kMaxPerSecond) {
    // Counted against the sender when it is known, else only in all.
    if (known) ++it->held;
    ++suppressed_;
    return false;
  }
  ++in_window_;
  if (!known) {
    if (senders_.size() >= kMaxSenders) {
      // The sender whose second began longest ago is forgotten, with what it had held back.
      it = std::min_element(senders_.begin(), senders_.end(),
                            [](const Sender& a, const Sender& b) { return a.since < b.since; });
    } else {
      it = senders_.insert(senders_.end(), Sender{});
    }
    *it = Sender{*host, now, 0, 0};
  }
  *held = it->held;
  it->held = 0;
  ++it->written;
  return true;
}

uint64_t MalformedLog::suppressed() const {
  std::lock_guard lk(mu_);
  return suppressed_;
}

}  // namespace quorvane::ptp
