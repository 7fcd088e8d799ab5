// Bounded multi-producer queue: producers never wait (a full queue drops and counts), the consumer
// blocks until an item arrives, a deadline passes or the stop signal fires.
//
// Capacity 0 is an unbuffered hand-off: TryPut succeeds only while a consumer is blocked in Get and
// no earlier item is already waiting for that consumer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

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
    {
      std::lock_guard lk(mu_);
      // Items beyond the capacity are admitted only as hand-offs to consumers already waiting.
      if (items_.size() >= capacity_ + waiting_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Blocks until an item is available or `stop` fires. Returns nullopt on stop.
  std::optional<T> Get(const StopSignal& stop) {
    return GetUntil(stop, std::chrono::steady_clock::time_point::max());
  }

  // Blocks until an item is available, `deadline` passes or `stop` fires.
  std::optional<T> GetUntil(const StopSignal& stop,
                            std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    ++waiting_;
    bool have;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      have = cv_.wait(lk, stop.token(), [&] { return !items_.empty(); });
    } else {
      have = cv_.wait_until(lk, stop.token(), deadline, [&] { return !items_.empty(); });
    }
    --waiting_;
    if (!have) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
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
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  std::size_t waiting_ = 0;
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace quorvane
