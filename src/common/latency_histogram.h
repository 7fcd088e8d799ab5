// A lock-free histogram of durations for hot paths: recording is one relaxed atomic increment into
// a fixed array (no allocation, no lock), readers take a snapshot whenever they like.
//
// Buckets are log-linear: 1 us wide below 100 us, 10 us below 1 ms, 100 us below 10 ms, 1 ms
// below 100 ms, and one bucket for 100 ms and over. A quantile is read as the upper edge of the
// bucket it falls in (never optimistic); the top bucket reads as 100 ms.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorvane {

class LatencyHistogram {
 public:
  static constexpr size_t kBuckets = 100 + 90 + 90 + 90 + 1;

  void Record(std::chrono::nanoseconds d) noexcept {
    buckets_[BucketOf(d)].fetch_add(1, std::memory_order_relaxed);
  }

  void Reset() noexcept {
    for (auto& b : buckets_) b.store(0, std::memory_order_relaxed);
  }

  struct Snapshot {
    std::array<uint64_t, kBuckets> counts{};
    uint64_t total = 0;
    // The upper edge of the bucket holding the q-th quantile (0 <= q <= 1); 0 when empty.
    std::chrono::microseconds Quantile(double q) const noexcept {
      if (total == 0) return std::chrono::microseconds(0);
      if (q < 0) q = 0;
      if (q > 1) q = 1;
      const uint64_t want = static_cast<uint64_t>(q * static_cast<double>(total - 1)) + 1;
      uint64_t seen = 0;
      for (size_t i = 0; i < kBuckets; ++i) {
        seen += counts[i];
        if (seen >= want) return UpperEdge(i);
      }
      return UpperEdge(kBuckets - 1);
    }
    // How many recorded durations were `limit` or longer, counted by whole buckets (exact when
    // `limit` is a bucket edge, as 1 ms is).
    uint64_t AtLeast(std::chrono::nanoseconds limit) const noexcept {
      uint64_t n = 0;
      for (size_t i = BucketOf(limit); i < kBuckets; ++i) n += counts[i];
      return n;
    }
  };

  Snapshot Take() const noexcept {
    Snapshot s;
    for (size_t i = 0; i < kBuckets; ++i) {
      s.counts[i] = buckets_[i].load(std::memory_order_relaxed);
      s.total += s.counts[i];
    }
    return s;
  }

  static constexpr size_t BucketOf(std::chrono::nanoseconds d) noexcept {
    const int64_t us = d.count() <= 0 ? 0 : d.count() / 1000;
    if (us < 100) return static_cast<size_t>(us);
    if (us < 1'000) return 100 + static_cast<size_t>((us - 100) / 10);
    if (us < 10'000) return 190 + static_cast<size_t>((us - 1'000) / 100);
    if (us < 100'000) return 280 + static_cast<size_t>((us - 10'000) / 1'000);
    return kBuckets - 1;
  }
  static constexpr std::chrono::microseconds UpperEdge(size_t i) noexcept {
    if (i < 100) return std::chrono::microseconds(static_cast<int64_t>(i) + 1);
    if (i < 190) return std::chrono::microseconds(100 + 10 * (static_cast<int64_t>(i) - 99));
    if (i < 280) return std::chrono::microseconds(1'000 + 100 * (static_cast<int64_t>(i) - 189));
    if (i < 370) return std::chrono::microseconds(10'000 + 1'000 * (static_cast<int64_t>(i) - 279));
    return std::chrono::microseconds(100'000);
  }

 private:
  std::array<std::atomic<uint64_t>, kBuckets> buckets_{};
};

}  // namespace quorvane
