/*
 * Runs callbacks at their deadlines. Timers live in reusable slots ordered by a binary heap, and
 * two services drive that queue: one with a thread that sleeps until the next deadline, one with
 * time moved by hand. Firing takes a timer off the heap but keeps its slot, so the same id can be
 * armed again until it is cancelled. The queue does no locking itself; each service guards it with
 * its own mutex and runs callbacks outside it.
 */
#include "clocksync/servo/offsets/timers.h"

#include <algorithm>
#include <utility>

namespace quorvane::servo::offsets {

// --- TimerQueue ---------------------------------------------------------------------------

TimerQueue::Id TimerQueue::Add(Time due, std::function<void()> fn) {
  std::uint32_t index;
  if (!free_.empty()) {
    // A reused slot keeps the generation that Free advanced, so its new id differs from the old
    // one.
    index = free_.back();
    free_.pop_back();
  } else {
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
    // Arming never allocates: the heap can always hold every slot.
    if (heap_.capacity() < slots_.capacity()) heap_.reserve(slots_.capacity());
  }
  Slot& s = slots_[index];
  s.live = true;
  s.running = false;
  s.order = next_order_++;
  s.fn = std::move(fn);
  s.due = due;
  s.heap_pos = static_cast<std::int32_t>(heap_.size());
  heap_.push_back(index);
  SiftUp(heap_.size() - 1);
  return MakeId(index, s.generation);
}

// An id holds the slot index plus one in its low 32 bits and the generation above them, which
// makes 0 invalid: 0x200000003 is slot 2, generation 2. Passing live_only as false still finds a
// slot cancelled during its run.
std::int64_t TimerQueue::IndexOf(Id id, bool live_only) const {
  const std::uint64_t low = id & 0xffffffffu;
  if (low == 0 || low > slots_.size()) return -1;
  const std::uint32_t index = static_cast<std::uint32_t>(low - 1);
  const Slot& s = slots_[index];
  if (s.generation != static_cast<std::uint32_t>(id >> 32)) return -1;
  if (live_only && !s.live) return -1;
  return index;
}

// The result says whether the timer was pending before, not whether arming worked: a fired timer
// is armed again and gives false, as does an unknown id.
bool TimerQueue::Arm(Id id, Time due) {
  const std::int64_t i = IndexOf(id, true);
  if (i < 0) return false;
  Slot& s = slots_[i];
  const bool was_armed = s.heap_pos >= 0;
  const Time old_due = s.due;
  s.due = due;
  if (was_armed) {
    // Most re-arms push the deadline out; some pull it in.
    if (due < old_due) {
      SiftUp(static_cast<std::size_t>(s.heap_pos));
    } else {
      SiftDown(static_cast<std::size_t>(s.heap_pos));
    }
  } else {
    s.heap_pos = static_cast<std::int32_t>(heap_.size());
    heap_.push_back(static_cast<std::uint32_t>(i));
    SiftUp(heap_.size() - 1);
  }
  return was_armed;
}

bool TimerQueue::Cancel(Id id) {
  const std::int64_t i = IndexOf(id, true);
  if (i < 0) return false;
  Slot& s = slots_[i];
  const bool was_armed = s.heap_pos >= 0;
  if (was_armed) Unheap(static_cast<std::uint32_t>(i));
  s.live = false;
  // A callback out for a run comes back to a dead slot and frees it then.
  if (!s.running) Free(static_cast<std::uint32_t>(i));
  return was_armed;
}

// Hands out one timer per call, a deadline equal to now included, and 0 when none is due; callers
// repeat until they get 0.
TimerQueue::Id TimerQueue::PopDue(Time now) {
  if (heap_.empty()) return 0;
  const std::uint32_t index = heap_.front();
  Slot& s = slots_[index];
  if (s.due > now) return 0;
  Unheap(index);
  return MakeId(index, s.generation);
}

// The running mark makes a Cancel during the run leave the slot alone, so its generation still
// matches when ReturnCallback comes to free it. Each callback taken must be returned, or the slot
// stays empty.
std::function<void()> TimerQueue::TakeCallback(Id id) {
  const std::int64_t i = IndexOf(id, true);
  if (i < 0) return {};
  slots_[i].running = true;
  return std::move(slots_[i].fn);
}

void TimerQueue::ReturnCallback(Id id, std::function<void()> fn) {
  const std::int64_t i = IndexOf(id, false);
  if (i < 0) return;
  Slot& s = slots_[i];
  s.running = false;
  if (!s.live) {
    Free(static_cast<std::uint32_t>(i));
    return;
  }
  s.fn = std::move(fn);
}

// The pointer leads into slots_, which a later Add may reallocate; copy the callback before
// releasing the lock.
const std::function<void()>* TimerQueue::Callback(Id id) const {
  const std::int64_t i = IndexOf(id, true);
  return i < 0 ? nullptr : &slots_[i].fn;
}

TimerQueue::Time TimerQueue::DueOf(Id id) const {
  const std::int64_t i = IndexOf(id, true);
  if (i < 0 || slots_[i].heap_pos < 0) return Time::min();
  return slots_[i].due;
}

// Heap entry and heap_pos must change together, since Arm and Cancel find a timer's heap entry
// through heap_pos.
void TimerQueue::Place(std::size_t pos, std::uint32_t slot) {
  heap_[pos] = slot;
  slots_[slot].heap_pos = static_cast<std::int32_t>(pos);
}

// Later parents move down into the gap and the slot is written once at the end. From position 5
// the path is 2, then 0.
void TimerQueue::SiftUp(std::size_t pos) {
  const std::uint32_t slot = heap_[pos];
  while (pos > 0) {
    const std::size_t parent = (pos - 1) / 2;
    if (!Earlier(slot, heap_[parent])) break;
    Place(pos, heap_[parent]);
    pos = parent;
  }
  Place(pos, slot);
}

void TimerQueue::SiftDown(std::size_t pos) {
  const std::uint32_t slot = heap_[pos];
  const std::size_t n = heap_.size();
  for (;;) {
    std::size_t child = 2 * pos + 1;
    if (child >= n) break;
    // The earlier child must be the one to rise, or it would end up below a later sibling.
    if (child + 1 < n && Earlier(heap_[child + 1], heap_[child])) ++child;
    if (!Earlier(heap_[child], slot)) break;
    Place(pos, heap_[child]);
    pos = child;
  }
  Place(pos, slot);
}

// The slot must be on the heap. The last entry fills the gap and may come from another branch, so
// it can belong either above or below this position; both sifts run, and at most one moves it.
void TimerQueue::Unheap(std::uint32_t slot) {
  const std::size_t pos = static_cast<std::size_t>(slots_[slot].heap_pos);
  const std::uint32_t last = heap_.back();
  heap_.pop_back();
  slots_[slot].heap_pos = -1;
  if (last == slot) return;
  Place(pos, last);
  SiftUp(pos);
  SiftDown(static_cast<std::size_t>(slots_[last].heap_pos));
}

void TimerQueue::Free(std::uint32_t slot) {
  Slot& s = slots_[slot];
  s.fn = nullptr;  // releases what the callback captured
  // A new generation makes outstanding ids for this slot miss in IndexOf. On wrap-around it skips
  // 0.
  ++s.generation;
  if (s.generation == 0) s.generation = 1;
  free_.push_back(slot);
}

// --- ThreadTimerService -------------------------------------------------------------------

ThreadTimerService::ThreadTimerService(Clock& clock)
    : clock_(clock), cond_(clock), thread_([this](std::stop_token st) { Loop(st); }) {}

ThreadTimerService::~ThreadTimerService() { Stop(); }

// Joining first lets a running callback finish and be returned before the queue is replaced;
// pending timers are dropped without running. A callback must not call this, as it would join its
// own thread.
void ThreadTimerService::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(cond_.mutex());
  queue_ = TimerQueue();
  stopped_ = true;
  idle_cv_.notify_all();
}

// Needs the lock. With the loop asleep until 10 s, a deadline at 12 s returns false and one at 8 s
// returns true. While the loop is awake wake_at_ is the minimum time, so nothing asks for a wake:
// the loop reads the next deadline itself before sleeping.
bool ThreadTimerService::NeedsWake(Clock::Mono due) {
  // Most changes push a deadline out or lie beyond the one the loop sleeps until; only an earlier
  // one needs the loop to look again.
  if (due >= wake_at_) return false;
  changed_ = true;
  return true;
}

TimerService::Id ThreadTimerService::Schedule(std::chrono::nanoseconds delay,
                                              std::function<void()> fn) {
  const Clock::Mono due = Clock::After(clock_.Now(), delay);
  Id id;
  bool wake;
  {
    std::lock_guard lk(cond_.mutex());
    id = queue_.Add(due, std::move(fn));
    wake = NeedsWake(due);
  }
  if (wake) cond_.NotifyAll();
  return id;
}

bool ThreadTimerService::Reset(Id id, std::chrono::nanoseconds delay) {
  const Clock::Mono due = Clock::After(clock_.Now(), delay);
  bool was_armed;
  bool wake;
  {
    std::lock_guard lk(cond_.mutex());
    was_armed = queue_.Arm(id, due);
    // An unknown id arms nothing; checking the deadline first keeps the common push-out cheap.
    wake = due < wake_at_ && queue_.DueOf(id) == due && NeedsWake(due);
  }
  if (wake) cond_.NotifyAll();
  return was_armed;
}

bool ThreadTimerService::Cancel(Id id) {
  // The loop may wake at a deadline that no longer exists; it finds nothing due and sleeps again.
  std::lock_guard lk(cond_.mutex());
  // A callback already running is not waited for; its timer has left the heap, so this returns
  // false and the run completes.
  return queue_.Cancel(id);
}

void ThreadTimerService::Loop(std::stop_token st) {
  std::unique_lock lk(cond_.mutex());
  while (!st.stop_requested()) {
    if (const Id id = queue_.PopDue(clock_.Now())) {
      // Run without the lock; the timer stays known so a later Reset can re-arm it, and its
      // callback stays alive if the timer is cancelled while it runs.
      std::function<void()> fn = queue_.TakeCallback(id);
      lk.unlock();
      if (fn) fn();
      lk.lock();
      queue_.ReturnCallback(id, std::move(fn));
      continue;
    }
    // The lock is held from the last PopDue to the wait, so a timer added meanwhile is either seen
    // here or compared with the new wake_at_, and no wake-up is lost.
    wake_at_ = queue_.NextDue();
    changed_ = false;
    idle_cv_.notify_all();
    cond_.WaitUntil(lk, wake_at_, st, [this] { return changed_; });
    wake_at_ = Clock::Mono::min();  // awake: nobody needs to notify
  }
}

// A sleeping loop is not enough to be idle: the clock may have passed the next deadline before the
// loop wakes to serve it. Calling this from a callback would block, because the loop counts as
// awake during the run.
void ThreadTimerService::AwaitIdle() {
  std::unique_lock lk(cond_.mutex());
  idle_cv_.wait(lk, [this] {
    return stopped_ || (wake_at_ != Clock::Mono::min() && queue_.NextDue() > clock_.Now());
  });
}

// --- ManualTimerService -------------------------------------------------------------------

TimerService::Id ManualTimerService::Schedule(std::chrono::nanoseconds delay,
                                              std::function<void()> fn) {
  std::lock_guard lk(mu_);
  return queue_.Add(Clock::After(At(now_), delay), std::move(fn));
}

bool ManualTimerService::Reset(Id id, std::chrono::nanoseconds delay) {
  std::lock_guard lk(mu_);
  return queue_.Arm(id, Clock::After(At(now_), delay));
}

bool ManualTimerService::Cancel(Id id) {
  std::lock_guard lk(mu_);
  return queue_.Cancel(id);
}

// Moves time and queues what falls due; RunFired runs it. The queue gets copies, so the timer can
// be reset and fire again, but a Cancel after this point no longer stops a queued run.
void ManualTimerService::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  now_ += d;
  while (const Id id = queue_.PopDue(At(now_))) fired_.push_back(*queue_.Callback(id));
}

int ManualTimerService::RunFired() {
  int ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      if (fired_.empty()) break;
      fn = std::move(fired_.front());
      fired_.pop_front();
    }
    // Called without the lock so that a callback can schedule, reset or cancel timers.
    fn();
    ++ran;
  }
  return ran;
}

// With a span of 10 s and a timer due at 4 s that schedules another 4 s later, time stops at 4, 8
// and 10 s and two callbacks run.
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
      const TimerQueue::Time due = queue_.NextDue();
      if (due < At(next)) next = due.time_since_epoch();
    }
    // The clamp keeps time from going backwards when the next deadline already lies in the past.
    Advance(std::max(next - now, std::chrono::nanoseconds(0)));
    ran += RunFired();
    // Timers due exactly at the end have run by now; one that their callbacks schedule with no
    // delay stays pending.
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
  const TimerQueue::Time due = queue_.DueOf(id);
  // An unknown id and a timer that is not armed both give -1 ns.
  if (due == TimerQueue::Time::min()) return std::chrono::nanoseconds(-1);
  return due.time_since_epoch() - now_;
}

std::size_t ManualTimerService::pending() const {
  std::lock_guard lk(mu_);
  return queue_.armed();
}

}  // namespace quorvane::servo::offsets
