// Bounded multi-producer queue: producers never wait (a full queue drops and counts), the consumer
// blocks until an item arrives, a deadline passes or the stop signal fires. A consumer that
// collects a batch (TakeUntil) is woken only when the batch is complete, not by every item.
//
// Capacity 0 is an unbuffered hand-off: TryPut succeeds only while a consumer is blocked in Get and
// no earlier item is already waiting for that consumer.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "common/stop_signal.h"

namespace quorvane {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Never waits. Returns false (and counts a drop) when the queue is full.
  bool TryPut(T item) {
    bool wake;
    {
      std::lock_guard lk(mu_);
      if (!AdmitLocked(item)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      wake = WakeLocked();
    }
    if (wake) cv_.notify_one();
    return true;
  }

  // Offers every item of `items` under one lock with one wake-up, in order; the items that do not
  // fit are dropped and counted. Empties `items` and returns how many were dropped.
  std::size_t TryPutAll(std::vector<T>& items) {
    std::size_t dropped = 0;
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      for (T& item : items) {
        if (!AdmitLocked(item)) ++dropped;
      }
      if (dropped > 0) dropped_.fetch_add(dropped, std::memory_order_relaxed);
      wake = dropped < items.size() && WakeLocked();
    }
    items.clear();
    if (wake) cv_.notify_one();
    return dropped;
  }

  // Blocks until an item is available or `stop` fires. Returns nullopt on stop.
  std::optional<T> Get(const StopSignal& stop) {
    return GetUntil(stop, std::chrono::steady_clock::time_point::max());
  }

  // Blocks until an item is available, `deadline` passes or `stop` fires.
  std::optional<T> GetUntil(const StopSignal& stop,
                            std::chrono::steady_clock::time_point deadline) {
    StopWake wake(stop, mu_, cv_);
    std::unique_lock lk(mu_);
    ++waiting_;
    const bool have = StopWake::Wait(cv_, lk, stop, deadline, [&] { return !items_.empty(); });
    --waiting_;
    if (!have) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Moves queued items into `out` until it holds `max`, waiting for more until `deadline` passes
  // or `stop` fires; returns at once with what is queued when `stop` has fired. Producers do not
  // wake the collector before the batch is complete. Meant for a single consumer.
  void TakeUntil(const StopSignal& stop, std::chrono::steady_clock::time_point deadline,
                 std::size_t max, std::vector<T>& out) {
    StopWake wake(stop, mu_, cv_);
    std::unique_lock lk(mu_);
    auto move_out = [&] {
      while (out.size() < max && !items_.empty()) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
      }
    };
    move_out();
    if (out.size() >= max || stop.stopped()) return;
    // Never more than the queue holds: a full queue wakes the collector, so producers do not drop
    // while it sleeps.
    const std::size_t want = std::min(max - out.size(), std::max<std::size_t>(capacity_, 1));
    ++waiting_;
    ++batching_;
    batch_want_ = want;
    StopWake::Wait(cv_, lk, stop, deadline, [&] { return items_.size() >= want; });
    batch_want_ = 0;
    --batching_;
    --waiting_;
    move_out();
  }

  // Never waits.
  std::optional<T> TryGet() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  // Queues `item` unless full. Items beyond the capacity are admitted only as hand-offs to
  // consumers already waiting.
  bool AdmitLocked(T& item) {
    if (items_.size() >= capacity_ + waiting_) return false;
    items_.push_back(std::move(item));
    return true;
  }
  // Whether a new item should wake a consumer: a batch collector sleeps until its batch is
  // complete; anyone else wakes for each item.
  bool WakeLocked() const { return waiting_ != batching_ || items_.size() >= batch_want_; }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::size_t waiting_ = 0;
  std::size_t batching_ = 0;    // consumers in TakeUntil (at most one)
  std::size_t batch_want_ = 0;  // the items that consumer waits for
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace quorvane
