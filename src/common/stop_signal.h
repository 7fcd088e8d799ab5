// The stop signal every background loop waits on: a std::stop_source that can be waited on
// together with a condition (item arrived, deadline reached) in one call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace quorvane {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Requests stop. Safe to call more than once and from any thread.
  void Stop() {
    source_.request_stop();
    std::lock_guard lk(mu_);
    cv_.notify_all();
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
  std::stop_source source_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
};

}  // namespace quorvane
