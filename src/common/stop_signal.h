// The stop signal every background loop waits on: a std::stop_source that can be waited on
// together with a condition (item arrived, deadline reached) in one call, and, for loops blocked
// in poll() on a socket, a descriptor that becomes readable on stop.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace quorvane {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  ~StopSignal() {
    if (const int fd = wake_fd_.load(std::memory_order_relaxed); fd >= 0) ::close(fd);
  }

  // Requests stop. Safe to call more than once and from any thread.
  void Stop() {
    source_.request_stop();
    std::lock_guard lk(mu_);
    cv_.notify_all();
    Wake(wake_fd_.load(std::memory_order_relaxed));
  }

  // An eventfd that is readable from the moment of stop on (it is never drained), for waits that
  // block in poll() on other descriptors too. Made on first use; -1 when the kernel refuses one,
  // in which case such a wait has to look at stopped() in slices. Owned by the signal.
  int WakeFd() const {
    if (const int fd = wake_fd_.load(std::memory_order_acquire); fd >= 0) return fd;
    std::lock_guard lk(mu_);
    int fd = wake_fd_.load(std::memory_order_relaxed);
    if (fd < 0) {
      fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd < 0) return -1;
      // Stop() requests stop before it takes the lock: either it sees this descriptor, or the
      // request is visible here.
      if (stopped()) Wake(fd);
      wake_fd_.store(fd, std::memory_order_release);
    }
    return fd;
  }

  bool stopped() const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }

  // Sleeps until `deadline` or until stop. Returns false when stopped.
  template <typename Clock, typename Dur>
  bool SleepUntil(std::chrono::time_point<Clock, Dur> deadline) const {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, token(), deadline, [] { return false; });
    return !stopped();
  }

  // Sleeps for `d` or until stop. Returns false when stopped.
  template <typename Rep, typename Period>
  bool SleepFor(std::chrono::duration<Rep, Period> d) const {
    return SleepUntil(std::chrono::steady_clock::now() + d);
  }

  // Blocks until stop.
  void Wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, token(), [] { return false; });
  }

 private:
  static void Wake(int fd) {
    if (fd < 0) return;
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }

  std::stop_source source_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  mutable std::atomic<int> wake_fd_{-1};
};

// Waits on a plain std::condition_variable that a StopSignal also ends. A notify of
// std::condition_variable_any takes a lock of its own, which the woken waiter then often finds
// held: a second sleep for every hand-off. With a plain condition variable the waiter only
// retakes the caller's mutex, which the notifier has released.
//
// Make the StopWake before locking `mu` and let it go after unlocking: its callback takes `mu`,
// so a stop cannot fall between a waiter's last look at stopped() and its sleep, and a callback
// running during the StopWake's destruction must be able to finish.
class StopWake {
 public:
  StopWake(const StopSignal& stop, std::mutex& mu, std::condition_variable& cv)
      : callback_(stop.token(), Notify{&mu, &cv}) {}

  // With `lk` holding `mu`: waits until `ready()`, a stop or `deadline`. Returns ready().
  template <typename Ready>
  static bool Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                   const StopSignal& stop, std::chrono::steady_clock::time_point deadline,
                   Ready ready) {
    while (!ready()) {
      if (stop.stopped()) return false;
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        cv.wait(lk);
      } else if (cv.wait_until(lk, deadline) == std::cv_status::timeout) {
        return ready();
      }
    }
    return true;
  }

 private:
  struct Notify {
    std::mutex* mu;
    std::condition_variable* cv;
    void operator()() const {
      { std::lock_guard lk(*mu); }
      cv->notify_all();
    }
  };
  std::stop_callback<Notify> callback_;
};

}  // namespace quorvane
