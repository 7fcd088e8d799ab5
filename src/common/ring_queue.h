// Bounded multi-producer queue over a ring of slots made once, at construction: a put never
// allocates and never waits (a full queue drops and counts), the consumer blocks until an item
// arrives, a deadline passes or the stop signal fires.
//
// Items are moved in and out of the slots, so a record with strings keeps no copy in the queue
// and costs no allocation of its own to pass through. This is the queue for hot paths (the
// observation queue of the offset store, the servo's wake-up notices).
//
// Capacity 0 holds nothing: every put is dropped. Where an unbuffered hand-off to a waiting
// consumer is wanted, use BoundedQueue, whose hand-offs need room for any number of waiters.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/stop_signal.h"

namespace quorvane {

template <typename T>
class RingQueue {
 public:
  explicit RingQueue(std::size_t capacity)
      : slots_(capacity == 0 ? 1 : capacity), capacity_(capacity) {}
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;

  // Never waits. When full, returns false, counts a drop and leaves `item` as it was, so the
  // caller can still say what it dropped.
  bool TryPut(T&& item) { return Put(std::move(item)); }
  bool TryPut(const T& item) { return Put(item); }

  // Blocks until an item is available (moved into `out`) or `stop` fires (false).
  bool Get(const StopSignal& stop, T& out) {
    return GetUntil(stop, std::chrono::steady_clock::time_point::max(), out);
  }
  // As Get, but also gives up at `deadline`.
  bool GetUntil(const StopSignal& stop, std::chrono::steady_clock::time_point deadline, T& out) {
    StopWake wake(stop, mu_, cv_);
    std::unique_lock lk(mu_);
    if (!StopWake::Wait(cv_, lk, stop, deadline, [&] { return count_ > 0; })) return false;
    PopLocked(out);
    return true;
  }
  // Never waits.
  bool TryGet(T& out) {
    std::lock_guard lk(mu_);
    if (count_ == 0) return false;
    PopLocked(out);
    return true;
  }

  // The same operations returning the item, for small items.
  std::optional<T> Get(const StopSignal& stop) {
    T out{};
    if (!Get(stop, out)) return std::nullopt;
    return out;
  }
  std::optional<T> GetUntil(const StopSignal& stop,
                            std::chrono::steady_clock::time_point deadline) {
    T out{};
    if (!GetUntil(stop, deadline, out)) return std::nullopt;
    return out;
  }
  std::optional<T> TryGet() {
    T out{};
    if (!TryGet(out)) return std::nullopt;
    return out;
  }

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return count_;
  }
  std::size_t capacity() const { return capacity_; }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  template <typename U>
  bool Put(U&& item) {
    {
      std::lock_guard lk(mu_);
      if (count_ >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      std::size_t tail = head_ + count_;
      if (tail >= slots_.size()) tail -= slots_.size();
      slots_[tail] = std::forward<U>(item);
      ++count_;
    }
    cv_.notify_one();
    return true;
  }

  void PopLocked(T& out) {
    out = std::move(slots_[head_]);
    if (++head_ == slots_.size()) head_ = 0;
    --count_;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> slots_;  // sized once; never grows
  const std::size_t capacity_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace quorvane
