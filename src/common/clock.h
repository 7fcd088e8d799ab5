// Injectable clock for tickers, timers and rate limits, so tests run minutes of protocol time in
// milliseconds. Not the clock that timestamps measurements (that is GetPreciseTime).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/stop_signal.h"

namespace quorvane {

class Clock {
 public:
  using Mono = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual Mono Now() const = 0;
  virtual Wall WallNow() const = 0;
  // Blocks until Now() >= deadline or `stop` fires. Returns false when stopped.
  virtual bool WaitUntil(Mono deadline, const StopSignal& stop) = 0;
};

class RealClock final : public Clock {
 public:
  Mono Now() const override { return std::chrono::steady_clock::now(); }
  Wall WallNow() const override { return std::chrono::system_clock::now(); }
  bool WaitUntil(Mono deadline, const StopSignal& stop) override { return stop.SleepUntil(deadline); }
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
  }

  // Blocks until at least `n` threads wait on this clock (test synchronisation).
  void AwaitWaiters(int n) {
    std::unique_lock lk(mu_);
    waiters_cv_.wait(lk, [&] { return waiters_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable waiters_cv_;
  Mono mono_;
  Wall wall_;
  int waiters_ = 0;
};

}  // namespace quorvane
