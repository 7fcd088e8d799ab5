#include "clocksync/servo/offsets/timers.h"

#include <algorithm>

namespace quorvane::servo::offsets {

ThreadTimerService::ThreadTimerService()
    : thread_([this](std::stop_token st) { Loop(st); }) {}

ThreadTimerService::~ThreadTimerService() { Stop(); }

void ThreadTimerService::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(mu_);
  timers_.clear();
}

TimerService::Id ThreadTimerService::Schedule(std::chrono::nanoseconds delay,
                                              std::function<void()> fn) {
  auto due = std::chrono::steady_clock::now() + delay;
  Id id;
  bool wake;
  {
    std::lock_guard lk(mu_);
    id = next_id_++;
    timers_.emplace(id, Entry{due, true, std::move(fn)});
    wake = due < wake_at_;
    changed_ = changed_ || wake;
  }
  if (wake) cv_.notify_all();
  return id;
}

bool ThreadTimerService::Reset(Id id, std::chrono::nanoseconds delay) {
  auto due = std::chrono::steady_clock::now() + delay;
  bool was_armed = false;
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return false;
    was_armed = it->second.armed;
    it->second.armed = true;
    it->second.due = due;
    // Most resets push a deadline out; only an earlier one needs the loop to look again.
    wake = due < wake_at_;
    changed_ = changed_ || wake;
  }
  if (wake) cv_.notify_all();
  return was_armed;
}

bool ThreadTimerService::Cancel(Id id) {
  std::lock_guard lk(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  bool was_armed = it->second.armed;
  timers_.erase(it);
  return was_armed;
}

void ThreadTimerService::Loop(std::stop_token st) {
  std::unique_lock lk(mu_);
  std::vector<std::pair<TP, Id>> due;
  while (!st.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    due.clear();
    TP next = TP::max();
    for (auto& [id, e] : timers_) {
      if (!e.armed) continue;
      if (e.due <= now) {
        due.emplace_back(e.due, id);
      } else {
        next = std::min(next, e.due);
      }
    }
    if (!due.empty()) {
      std::sort(due.begin(), due.end());
      for (auto& [when, id] : due) {
        auto it = timers_.find(id);
        if (it == timers_.end() || !it->second.armed || it->second.due > now) continue;
        it->second.armed = false;
        // Run without the lock; the entry stays so a later Reset can re-arm it. A copy keeps
        // the callback alive if the timer is cancelled while it runs.
        auto fn = it->second.fn;
        lk.unlock();
        fn();
        lk.lock();
      }
      continue;
    }
    wake_at_ = next;
    changed_ = false;
    if (next == TP::max()) {
      cv_.wait(lk, st, [this] { return changed_; });
    } else {
      cv_.wait_until(lk, st, next, [this] { return changed_; });
    }
    wake_at_ = TP::min();  // awake: nobody needs to notify
  }
}

// --- ManualTimerService -------------------------------------------------------------------

TimerService::Id ManualTimerService::Schedule(std::chrono::nanoseconds delay,
                                              std::function<void()> fn) {
  std::lock_guard lk(mu_);
  Id id = next_id_++;
  timers_.emplace(id, Entry{now_ + delay, true, std::move(fn)});
  return id;
}

bool ManualTimerService::Reset(Id id, std::chrono::nanoseconds delay) {
  std::lock_guard lk(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  bool was_armed = it->second.armed;
  it->second.armed = true;
  it->second.due = now_ + delay;
  return was_armed;
}

bool ManualTimerService::Cancel(Id id) {
  std::lock_guard lk(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  bool was_armed = it->second.armed;
  timers_.erase(it);
  return was_armed;
}

void ManualTimerService::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  now_ += d;
  std::vector<std::pair<std::chrono::nanoseconds, Id>> due;
  for (auto& [id, e] : timers_) {
    if (e.armed && e.due <= now_) due.emplace_back(e.due, id);
  }
  std::sort(due.begin(), due.end());
  for (auto& [when, id] : due) {
    timers_[id].armed = false;
    fired_.push_back(timers_[id].fn);
  }
}

int ManualTimerService::RunFired() {
  int ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      if (fired_.empty()) break;
      fn = std::move(fired_.front());
      fired_.erase(fired_.begin());
    }
    fn();
    ++ran;
  }
  return ran;
}

int ManualTimerService::AdvanceAndRun(std::chrono::nanoseconds d) {
  // Step through every due time so callbacks see the time they were due at and timers they
  // schedule can fall due within the same span.
  int ran = 0;
  std::chrono::nanoseconds end;
  {
    std::lock_guard lk(mu_);
    end = now_ + d;
  }
  for (;;) {
    std::chrono::nanoseconds next = end;
    std::chrono::nanoseconds now;
    {
      std::lock_guard lk(mu_);
      now = now_;
      for (auto& [id, e] : timers_) {
        if (e.armed && e.due < next) next = e.due;
      }
    }
    Advance(std::max(next - now, std::chrono::nanoseconds(0)));
    ran += RunFired();
    if (next >= end) break;
  }
  return ran;
}

std::chrono::nanoseconds ManualTimerService::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

std::chrono::nanoseconds ManualTimerService::Remaining(Id id) const {
  std::lock_guard lk(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end() || !it->second.armed) return std::chrono::nanoseconds(-1);
  return it->second.due - now_;
}

std::size_t ManualTimerService::pending() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (auto& [id, e] : timers_) n += e.armed ? 1 : 0;
  return n;
}

}  // namespace quorvane::servo::offsets
