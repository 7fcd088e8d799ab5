// A latest-value mailbox: the producer never waits and a newer value replaces an unread one, so
// a slow consumer always acts on the most recent state rather than working through a backlog.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "common/stop_signal.h"

namespace quorvane {

template <typename T>
class Mailbox {
 public:
  Mailbox() = default;
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Stores `v`, replacing any value not yet taken. Never waits for a consumer.
  void Put(T v) {
    {
      std::lock_guard lk(mu_);
      value_ = std::move(v);
    }
    cv_.notify_one();
  }

  // Blocks until a value is present (and takes it) or `stop` fires. A value already present is
  // returned even after stop.
  std::optional<T> Take(const StopSignal& stop) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, stop.token(), [&] { return value_.has_value(); });
    return Extract();
  }

  // As Take, but gives up at `deadline`.
  template <typename Clock, typename Dur>
  std::optional<T> Take(const StopSignal& stop, std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, stop.token(), deadline, [&] { return value_.has_value(); });
    return Extract();
  }

  // Takes the value if there is one; never waits.
  std::optional<T> TryTake() {
    std::lock_guard lk(mu_);
    return Extract();
  }

 private:
  std::optional<T> Extract() {
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> value_;
};

}  // namespace quorvane
