// Little-endian payload writer for building receiver reports in tests.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace quorvane::gnss::ubx::testing {

// Builds a payload by appending each value to one growing buffer; calls return the writer, so they
// chain in wire order. No padding or length is added, so reserved bytes must be written too.
class LEWriter {
 public:
  LEWriter& U1(uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  LEWriter& I1(int8_t v) { return U1(static_cast<uint8_t>(v)); }
  LEWriter& U2(uint16_t v) { return Put(v, 2); }
  LEWriter& I2(int16_t v) { return Put(static_cast<uint16_t>(v), 2); }
  LEWriter& U4(uint32_t v) { return Put(v, 4); }
  LEWriter& I4(int32_t v) { return Put(static_cast<uint32_t>(v), 4); }
  LEWriter& R4(float v) { return Put(std::bit_cast<uint32_t>(v), 4); }
  LEWriter& R8(double v) { return Put(std::bit_cast<uint64_t>(v), 8); }
  LEWriter& Raw(std::initializer_list<uint8_t> v) {
    b_.insert(b_.end(), v);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return b_; }

 private:
  // Takes values already cast to unsigned: I2(-3) arrives as 0xFFFD and is stored as FD FF. n must
  // not exceed 8.
  LEWriter& Put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> b_;
};

}  // namespace quorvane::gnss::ubx::testing
