// The hand-over between the receiver's reader and the bridge: a small queue that the reader's
// callbacks fill without ever waiting (a full queue drops the new report) and that the bridge's
// polls empty and wait on, with deadlines on the bridge's injectable clock.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "common/clock.h"
#include "common/stop_signal.h"

namespace quorvane::osnma {

template <typename T>
class ReportQueue {
 public:
  ReportQueue(Clock& clock, std::size_t capacity) : cond_(clock), capacity_(capacity) {}
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;

  // Never waits. False when the queue is full: the new item is the one dropped, so a poll that
  // emptied the queue first still sees the report that answers it.
  bool TryPut(T item) {
    {
      std::lock_guard lk(cond_.mutex());
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cond_.NotifyAll();
    return true;
  }

  std::optional<T> TryTake() {
    std::lock_guard lk(cond_.mutex());
    return TakeLocked();
  }

  // Takes whatever is waiting, without waiting.
  void Drain() {
    std::lock_guard lk(cond_.mutex());
    items_.clear();
  }

  // Waits for an item until `deadline` on the clock or until `stop`; nullopt when none came.
  std::optional<T> Take(Clock::Mono deadline, const StopSignal& stop) {
    std::unique_lock lk(cond_.mutex());
    if (!cond_.WaitUntil(lk, deadline, stop.token(), [this] { return !items_.empty(); })) {
      return std::nullopt;
    }
    return TakeLocked();
  }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }

  ClockCondition cond_;
  const std::size_t capacity_;
  std::deque<T> items_;
};

}  // namespace quorvane::osnma
