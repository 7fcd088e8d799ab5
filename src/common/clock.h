// Injectable clock for tickers, timers and rate limits, so tests run minutes of protocol time in
// milliseconds. Not the clock that timestamps measurements (that is GetPreciseTime).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <type_traits>
#include <vector>

#include "common/stop_signal.h"

namespace quorvane {

class ClockCondition;

class Clock {
 public:
  using Mono = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual Mono Now() const = 0;
  virtual Wall WallNow() const = 0;
  // Blocks until Now() >= deadline or `stop` fires. Returns false when stopped.
  virtual bool WaitUntil(Mono deadline, const StopSignal& stop) = 0;

  // `t + d` without overflow: a deadline beyond the representable range is Mono::max() ("never").
  static Mono After(Mono t, std::chrono::nanoseconds d) {
    static_assert(std::is_same_v<Mono::duration, std::chrono::nanoseconds>);
    Mono::rep sum;
    if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
      return d.count() > 0 ? Mono::max() : Mono::min();
    }
    return Mono(Mono::duration(sum));
  }

 private:
  friend class ClockCondition;
  // The wait behind ClockCondition::WaitUntil; `lk` holds the condition's mutex.
  virtual bool WaitOn(ClockCondition& c, std::unique_lock<std::mutex>& lk, Mono deadline,
                      std::stop_token stop, const std::function<bool()>& ready) = 0;
  // A condition that may wait on this clock is created or destroyed.
  virtual void Attach(ClockCondition&) {}
  virtual void Detach(ClockCondition&) {}
};

// A condition variable whose deadlines lie on a Clock, for loops that wait for "work, deadline or
// stop" in one call (the timer service): on the real clock a timed wait; a manual clock wakes it
// each time it moves, so the deadline passes in virtual time without anyone sleeping.
class ClockCondition {
 public:
  explicit ClockCondition(Clock& clock) : clock_(clock) { clock_.Attach(*this); }
  ~ClockCondition() { clock_.Detach(*this); }
  ClockCondition(const ClockCondition&) = delete;
  ClockCondition& operator=(const ClockCondition&) = delete;

  std::mutex& mutex() { return mu_; }
  Clock& clock() const { return clock_; }

  // With `lk` holding mutex(): waits until `ready()` holds, the clock reaches `deadline`
  // (Mono::max(): no deadline) or `stop` is requested. Returns ready().
  template <typename Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lk, Clock::Mono deadline, std::stop_token stop,
                 Pred ready) {
    // One reference captured: stored inside the std::function, no allocation.
    const std::function<bool()> f = [&ready] { return static_cast<bool>(ready()); };
    return clock_.WaitOn(*this, lk, deadline, std::move(stop), f);
  }

  // Wakes the waiters; change what they wait for under mutex() first.
  void NotifyAll() { cv_.notify_all(); }

 private:
  friend class RealClock;
  friend class ManualClock;
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

class RealClock final : public Clock {
 public:
  Mono Now() const override { return std::chrono::steady_clock::now(); }
  Wall WallNow() const override { return std::chrono::system_clock::now(); }
  bool WaitUntil(Mono deadline, const StopSignal& stop) override {
    return stop.SleepUntil(deadline);
  }

 private:
  bool WaitOn(ClockCondition& c, std::unique_lock<std::mutex>& lk, Mono deadline,
              std::stop_token stop, const std::function<bool()>& ready) override {
    if (deadline == Mono::max()) return c.cv_.wait(lk, stop, ready);
    return c.cv_.wait_until(lk, stop, deadline, ready);
  }
};

// Process-wide real clock.
Clock& SystemClock();

// A clock that moves only when the test advances it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Wall wall_start = Wall(std::chrono::seconds(1700000000)))
      : mono_(Mono(std::chrono::hours(1))), wall_(wall_start) {}

  Mono Now() const override {
    std::lock_guard lk(mu_);
    return mono_;
  }
  Wall WallNow() const override {
    std::lock_guard lk(mu_);
    return wall_;
  }
  bool WaitUntil(Mono deadline, const StopSignal& stop) override {
    std::unique_lock lk(mu_);
    ++waiters_;
    ++waits_begun_;
    waiters_cv_.notify_all();
    bool reached = cv_.wait(lk, stop.token(), [&] { return mono_ >= deadline; });
    --waiters_;
    return reached && !stop.stopped();
  }

  template <typename Rep, typename Period>
  void Advance(std::chrono::duration<Rep, Period> d) {
    {
      std::lock_guard lk(mu_);
      mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
      wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }
    cv_.notify_all();
    // Each condition's mutex is taken before its notify: a waiter that read the old time and is
    // about to block holds that mutex until it blocks, so the wake-up cannot fall in between.
    std::lock_guard al(attached_mu_);
    for (ClockCondition* c : attached_) {
      { std::lock_guard cl(c->mu_); }
      c->cv_.notify_all();
    }
  }

  // Blocks until at least `n` threads wait on this clock (test synchronisation). A condition
  // waiting with a deadline counts; one waiting only for work does not.
  void AwaitWaiters(int n) {
    std::unique_lock lk(mu_);
    waiters_cv_.wait(lk, [&] { return waiters_ >= n; });
  }
  int waiters() const {
    std::lock_guard lk(mu_);
    return waiters_;
  }
  // How many timed waits have begun so far: a test that advances the clock and then sees this
  // grow knows the woken thread has done its work and waits again (a plain waiter count may still
  // show the wait that the advance is about to end).
  uint64_t waits_begun() const {
    std::lock_guard lk(mu_);
    return waits_begun_;
  }

 private:
  // Lock order: a condition's mutex, then mu_. Advance holds attached_mu_ and then each
  // condition's mutex, never mu_ at the same time.
  bool WaitOn(ClockCondition& c, std::unique_lock<std::mutex>& lk, Mono deadline,
              std::stop_token stop, const std::function<bool()>& ready) override {
    const bool timed = deadline != Mono::max();
    if (timed) CountWaiter(1);
    c.cv_.wait(lk, stop, [&] { return ready() || (timed && Now() >= deadline); });
    if (timed) CountWaiter(-1);
    return ready();
  }
  void Attach(ClockCondition& c) override {
    std::lock_guard al(attached_mu_);
    attached_.push_back(&c);
  }
  void Detach(ClockCondition& c) override {
    std::lock_guard al(attached_mu_);
    attached_.erase(std::remove(attached_.begin(), attached_.end(), &c), attached_.end());
  }
  void CountWaiter(int d) {
    std::lock_guard lk(mu_);
    waiters_ += d;
    if (d > 0) ++waits_begun_;
    waiters_cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable waiters_cv_;
  Mono mono_;
  Wall wall_;
  int waiters_ = 0;
  uint64_t waits_begun_ = 0;
  std::mutex attached_mu_;
  std::vector<ClockCondition*> attached_;
};

}  // namespace quorvane
