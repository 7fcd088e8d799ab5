// Durations of log2 intervals: message, poll and precision fields carry a signed exponent n and
// mean 2^n seconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace quorvane {

// The range of message intervals the protocols define (1/128 s to 128 s). A peer may send any
// byte; intervals are clamped to it before they become durations.
inline constexpr int kMinLogInterval = -7;
inline constexpr int kMaxLogInterval = 7;

// 2^exp seconds in whole nanoseconds, for any exponent. A shift of 64 bits or more gives 0 (the
// value has left the integer either way); results beyond the int64 range (exp 34 to 63) saturate
// instead of overflowing.
constexpr std::chrono::nanoseconds Log2SecondsToDuration(int exp) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  if (exp >= 64 || exp <= -64) return std::chrono::nanoseconds(0);
  if (exp >= 34) return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max());
  return std::chrono::nanoseconds(exp >= 0 ? kSecond << exp : kSecond >> -exp);
}

// The period of a message interval from the network: clamped to -7..7 first, so a broken or
// hostile peer can neither overflow a sum of periods nor make one vanish.
constexpr std::chrono::nanoseconds LogIntervalToDuration(int log2_interval) {
  return Log2SecondsToDuration(std::clamp(log2_interval, kMinLogInterval, kMaxLogInterval));
}

}  // namespace quorvane
