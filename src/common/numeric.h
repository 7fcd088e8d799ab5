// Integer conversions and sums that cannot invoke undefined behaviour on extreme inputs (offsets
// from a broken source, nanosecond sums over long runs).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace quorvane {

// double -> int64 truncating toward zero, saturating at the int64 range; NaN gives 0. A plain
// cast is undefined outside the range.
inline int64_t TruncToInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exact in a double; everything below it converts.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// |v|, with |INT64_MIN| saturating to INT64_MAX instead of overflowing.
constexpr int64_t SaturatingAbs(int64_t v) {
  if (v == std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::max();
  return v < 0 ? -v : v;
}

// a + b and a - b clamped to the int64 range instead of overflowing.
constexpr int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}
constexpr int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}
// An __int128 clamped to the int64 range.
constexpr int64_t SaturateToInt64(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Sum and mean of int64 samples whose sum may leave the int64 range.
class Int128Sum {
 public:
  void Add(int64_t v) {
    sum_ += v;
    ++count_;
  }
  void Reset() { *this = Int128Sum(); }

  __int128 sum() const { return sum_; }
  int64_t count() const { return count_; }

  // 0 when empty. Divides in integers first so the mean keeps the precision a double of the
  // whole sum would lose.
  double Mean() const {
    if (count_ == 0) return 0;
    __int128 q = sum_ / count_;
    __int128 r = sum_ % count_;
    return static_cast<double>(q) + static_cast<double>(r) / static_cast<double>(count_);
  }

 private:
  __int128 sum_ = 0;
  int64_t count_ = 0;
};

}  // namespace quorvane
