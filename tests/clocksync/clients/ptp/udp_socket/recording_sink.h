// A sink for the transport's tests: keeps every record it is given, for the test to wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "clocksync/clients/ptp/udp_socket/udp_socket.h"

namespace quorvane::ptp::udp_socket {

// Keeps every record it is given (up to a reserved capacity, so delivering allocates nothing).
class RecordingSink : public DatagramSink {
 public:
  explicit RecordingSink(size_t capacity = 1024) { got_.reserve(capacity); }

  bool Deliver(const MessageData& m) noexcept override {
    std::lock_guard lk(mu_);
    if (refuse_ || got_.size() == got_.capacity()) return false;
    got_.push_back(m);
    cv_.notify_all();
    return true;
  }

  // The first record kept that matches, waiting up to `limit` for it.
  std::optional<MessageData> WaitFor(const std::function<bool(const MessageData&)>& match,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    std::optional<MessageData> found;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& m : got_) {
        if (match(m)) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits up to 5 s until `n` records are kept.
  bool WaitForCount(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return got_.size() >= n; });
  }
  std::vector<MessageData> Records() {
    std::lock_guard lk(mu_);
    return got_;
  }
  void Refuse(bool on) {
    std::lock_guard lk(mu_);
    refuse_ = on;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MessageData> got_;
  bool refuse_ = false;
};

}  // namespace quorvane::ptp::udp_socket
