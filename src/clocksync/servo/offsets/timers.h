// One-shot timers shared by the clock discipline (source expiry, the periodic status copy, delayed
// annotations). Callbacks run on the service's own thread, never under the service's lock, so a
// callback may take the store lock and may schedule or reset timers itself.
//
// Reset follows the classic one-shot semantics: it re-arms the timer whatever its state and
// reports whether it was still pending. Owners whose callback must not act after a re-arm keep a
// generation of their own (the offset store does).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace quorvane::servo::offsets {

class TimerService {
 public:
  using Id = std::uint64_t;
  virtual ~TimerService() = default;

  // Runs `fn` once, `delay` from now. Never 0 as an id.
  virtual Id Schedule(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
  // Re-arms `id` to fire `delay` from now. True when it had not fired yet. Allocation-free.
  virtual bool Reset(Id id, std::chrono::nanoseconds delay) = 0;
  // Forgets `id`; true when it had not fired yet. A callback already running is not waited for.
  virtual bool Cancel(Id id) = 0;
};

// Real-time service on one std::jthread (steady clock). Stop() joins it; pending timers are
// dropped.
class ThreadTimerService final : public TimerService {
 public:
  ThreadTimerService();
  ~ThreadTimerService() override;
  ThreadTimerService(const ThreadTimerService&) = delete;
  ThreadTimerService& operator=(const ThreadTimerService&) = delete;

  Id Schedule(std::chrono::nanoseconds delay, std::function<void()> fn) override;
  bool Reset(Id id, std::chrono::nanoseconds delay) override;
  bool Cancel(Id id) override;
  void Stop();

 private:
  using TP = std::chrono::steady_clock::time_point;
  struct Entry {
    TP due;
    bool armed = true;
    std::function<void()> fn;
  };
  void Loop(std::stop_token st);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Id, Entry> timers_;
  Id next_id_ = 1;
  TP wake_at_ = TP::max();  // what the loop currently sleeps until
  bool changed_ = false;    // an earlier deadline arrived while the loop slept
  std::jthread thread_;
};

// Deterministic service for tests: time moves only through Advance. Due timers first become
// "fired" (Reset then reports false) and run only in RunFired, so a test can place other work
// between a timer firing and its callback running.
class ManualTimerService final : public TimerService {
 public:
  Id Schedule(std::chrono::nanoseconds delay, std::function<void()> fn) override;
  bool Reset(Id id, std::chrono::nanoseconds delay) override;
  bool Cancel(Id id) override;

  // Moves time and marks every timer now due as fired (in due order), without running it.
  void Advance(std::chrono::nanoseconds d);
  // Runs the callbacks of the fired timers in firing order (also those cancelled since they
  // fired, as on the thread service); returns how many ran.
  int RunFired();
  // Advance + RunFired, repeated for timers scheduled by the callbacks that fall due within `d`.
  int AdvanceAndRun(std::chrono::nanoseconds d);

  std::chrono::nanoseconds now() const;
  // Delay until `id` fires, or nullopt-like -1 ns when it is not armed.
  std::chrono::nanoseconds Remaining(Id id) const;
  std::size_t pending() const;

 private:
  struct Entry {
    std::chrono::nanoseconds due{0};
    bool armed = true;
    std::function<void()> fn;
  };
  mutable std::mutex mu_;
  std::chrono::nanoseconds now_{0};
  std::map<Id, Entry> timers_;
  std::vector<std::function<void()>> fired_;  // fired, not yet run; cancelling cannot stop them
  Id next_id_ = 1;
};

}  // namespace quorvane::servo::offsets
