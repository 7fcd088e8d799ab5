// Warnings about malformed datagrams, held to a rate a log can take. Anyone who can reach a PTP
// port can send undecodable datagrams by the ten thousand a second; one warning each would flood
// the log and the event outputs. Each sender gets at most kPerSender warnings a second (a few, so
// that different faults of one sender still show), and all senders together at most
// kMaxPerSecond; what is held back is counted, and the sender's next warning is followed by a
// line saying how many of its datagrams went unreported.
//
// Used on the receive side of a port, never on the timestamp path: it takes a lock and may
// allocate (a sender's address text).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/net/address.h"
#include "logging/logger.h"

namespace quorvane::ptp {

class MalformedLog {
 public:
  static constexpr std::chrono::seconds kWindow{1};
  static constexpr int kPerSender = 5;
  static constexpr int kMaxPerSecond = 20;
  // Senders remembered at once; beyond it the one heard longest ago is forgotten.
  static constexpr size_t kMaxSenders = 128;

  // `now`: a monotonic reading; the steady clock when null.
  using Now = std::function<std::chrono::nanoseconds()>;
  explicit MalformedLog(Now now = nullptr);

  // Writes the warning (or error) about a datagram from `from` unless it is held back (see
  // above).
  template <typename... Args>
  void Warn(const logging::Logger& logger, const net::Endpoint& from, fmt::format_string<Args...> f,
            Args&&... args) {
    Emit(logger, false, from, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Error(const logging::Logger& logger, const net::Endpoint& from,
             fmt::format_string<Args...> f, Args&&... args) {
    Emit(logger, true, from, fmt::format(f, std::forward<Args>(args)...));
  }

  // Datagrams whose warning was held back so far.
  uint64_t suppressed() const;

 private:
  struct Sender {
    std::string host;
    std::chrono::nanoseconds since{};  // the start of its current second
    int written = 0;                   // warnings written in that second
    uint64_t held = 0;                 // held back since its last warning
  };
  void Emit(const logging::Logger& logger, bool error, const net::Endpoint& from,
            const std::string& line);
  // Whether a warning about `from` may be written now; `host` gets its address text and `held`
  // how many of its warnings were held back since its last one.
  bool Allow(const net::Endpoint& from, std::string* host, uint64_t* held);

  const Now now_;
  mutable std::mutex mu_;
  std::vector<Sender> senders_;
  std::chrono::nanoseconds window_start_{std::chrono::nanoseconds::min() / 2};
  int in_window_ = 0;
  uint64_t suppressed_ = 0;
};

}  // namespace quorvane::ptp
