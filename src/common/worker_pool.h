// A fixed set of threads behind a bounded job queue. Posting never waits: a full queue refuses the
// job (counted), so a caller on a reactor or a receive path is never held up by slow jobs. Stop
// ends the threads after the jobs they are running; jobs still queued are dropped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "common/bounded_queue.h"
#include "common/stop_signal.h"

namespace quorvane {

class WorkerPool {
 public:
  // At least one thread; `queue` jobs may wait (0: only when a thread is idle).
  WorkerPool(std::size_t threads, std::size_t queue) : q_(queue) {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) {
      threads_.emplace_back([this] {
        while (auto job = q_.Get(stop_)) (*job)();
      });
    }
  }
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Never waits. False when the pool is stopped or its queue is full.
  bool TryPost(std::function<void()> job) { return !stop_.stopped() && q_.TryPut(std::move(job)); }
  // Idempotent; joins the threads. Not from one of the pool's own jobs.
  void Stop() {
    stop_.Stop();
    threads_.clear();
  }
  // Jobs refused because the queue was full.
  std::uint64_t dropped() const { return q_.dropped(); }

 private:
  BoundedQueue<std::function<void()>> q_;
  StopSignal stop_;
  std::vector<std::jthread> threads_;
};

}  // namespace quorvane
