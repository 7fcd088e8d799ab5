// One-shot timers shared by the clock discipline (source expiry, the periodic status copy, delayed
// annotations) and, later, the PTP ports (announce and sync time-outs, many per port). Callbacks
// run on the service's own thread, never under the service's lock, so a callback may take the
// store lock and may schedule or reset timers itself.
//
// Reset follows the classic one-shot semantics: it re-arms the timer whatever its state and
// reports whether it was still pending. Owners whose callback must not act after a re-arm keep a
// generation of their own (the offset store does).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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

// The timers of one service, not locked (the services lock around it). Slots are reused through
// a free list and the armed ones sit in an indexed binary heap on their deadline, so re-arming and
// cancelling cost O(log n) and allocate nothing, and the next deadline is at hand without a scan.
// An id carries its slot and the slot's generation, so an id that was cancelled stays dead after
// its slot is reused. Timers due at the same time fire in the order they were scheduled.
class TimerQueue {
 public:
  using Id = TimerService::Id;
  using Time = Clock::Mono;

  Id Add(Time due, std::function<void()> fn);
  // Re-arms; true when it was armed. An unknown id changes nothing and gives false.
  bool Arm(Id id, Time due);
  // Forgets `id`; true when it was armed.
  bool Cancel(Id id);

  // The earliest armed deadline; Time::max() when nothing is armed.
  Time NextDue() const { return heap_.empty() ? Time::max() : slots_[heap_.front()].due; }
  // Disarms the earliest timer due at or before `now` and returns it; 0 when none is due. The
  // timer stays known, so a later Arm re-arms it.
  Id PopDue(Time now);

  // The callback moves out for a run outside the lock and back in after it; a timer cancelled in
  // between is forgotten when its callback comes back.
  std::function<void()> TakeCallback(Id id);
  void ReturnCallback(Id id, std::function<void()> fn);
  const std::function<void()>* Callback(Id id) const;

  // The deadline of an armed timer; Time::min() when `id` is not armed.
  Time DueOf(Id id) const;
  std::size_t armed() const { return heap_.size(); }

 private:
  struct Slot {
    Time due{};
    std::uint64_t order = 0;  // scheduling order: breaks ties between equal deadlines
    std::uint32_t generation = 1;
    std::int32_t heap_pos = -1;  // -1: not armed
    bool live = false;
    bool running = false;  // its callback is out for a run
    std::function<void()> fn;
  };
  static Id MakeId(std::uint32_t index, std::uint32_t generation) {
    return (static_cast<Id>(generation) << 32) | (index + 1);
  }
  std::int64_t IndexOf(Id id, bool live_only) const;
  bool Earlier(std::uint32_t a, std::uint32_t b) const {
    const Slot& x = slots_[a];
    const Slot& y = slots_[b];
    return x.due < y.due || (x.due == y.due && x.order < y.order);
  }
  void Place(std::size_t pos, std::uint32_t slot);
  void SiftUp(std::size_t pos);
  void SiftDown(std::size_t pos);
  void Unheap(std::uint32_t slot);
  void Free(std::uint32_t slot);

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::vector<std::uint32_t> heap_;  // slot indices; capacity kept at the slot count
  std::uint64_t next_order_ = 0;
};

// The service on one std::jthread, on an injectable clock: the real one by default, a ManualClock
// in tests, whose Advance then fires the due timers on the service's thread in virtual time. The
// thread sleeps until the next deadline, a new earlier one, or Stop. Stop() joins it; pending
// timers are dropped.
class ThreadTimerService final : public TimerService {
 public:
  explicit ThreadTimerService(Clock& clock = SystemClock());
  ~ThreadTimerService() override;
  ThreadTimerService(const ThreadTimerService&) = delete;
  ThreadTimerService& operator=(const ThreadTimerService&) = delete;

  Id Schedule(std::chrono::nanoseconds delay, std::function<void()> fn) override;
  bool Reset(Id id, std::chrono::nanoseconds delay) override;
  bool Cancel(Id id) override;
  void Stop();

  // Blocks until no timer is due at the clock's current time and no callback runs (tests on a
  // manual clock: Advance, then AwaitIdle, then look at what the callbacks did).
  void AwaitIdle();

 private:
  void Loop(std::stop_token st);
  // Under the lock: a deadline earlier than the one the loop sleeps until wakes it.
  bool NeedsWake(Clock::Mono due);

  Clock& clock_;
  ClockCondition cond_;  // its mutex guards everything below
  std::condition_variable idle_cv_;
  TimerQueue queue_;
  Clock::Mono wake_at_ = Clock::Mono::min();  // what the loop sleeps until; min(): awake
  bool changed_ = false;                      // an earlier deadline arrived while the loop slept
  bool stopped_ = false;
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
  TimerQueue::Time At(std::chrono::nanoseconds t) const { return TimerQueue::Time(t); }

  mutable std::mutex mu_;
  std::chrono::nanoseconds now_{0};
  TimerQueue queue_;
  std::deque<std::function<void()>> fired_;  // fired, not yet run; cancelling cannot stop them
};

}  // namespace quorvane::servo::offsets
