/*
 * Reads and writes integers in groups of seven bits, lowest first, with the high bit of a byte set
 * when more follow: 300 is AC 02.
 */
#include "p2p/encoding/varint.h"

namespace quorvane::p2p {

VarintRead ReadUvarint(BytesView in, std::size_t max_bytes, bool minimal) {
  // Starts out as kInvalid, so each bare return below reports a broken varint.
  VarintRead r;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < max_bytes; ++i) {
    // Running out of input is kept apart from bad input, so a caller can retry with more bytes.
    if (i == in.size()) {
      r.status = VarintStatus::kNeedMore;
      return r;
    }
    const auto b = static_cast<std::uint8_t>(in[i]);
    const unsigned shift = 7 * i;
    // The tenth byte may only carry the top bit of a 64-bit value.
    if (shift == 63 && (b & 0x7e) != 0) return r;
    value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      if (minimal && i > 0 && b == 0) return r;  // a redundant trailing zero group
      r.status = VarintStatus::kOk;
      r.value = value;
      r.length = i + 1;
      return r;
    }
  }
  return r;  // longer than allowed
}

std::size_t UvarintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Does no bounds check: `out` must have room for the longest encoding.
std::size_t PutUvarint(std::uint8_t* out, std::uint64_t v) {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(v) | 0x80;
    v >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(v);
  return n;
}

void AppendUvarint(Bytes& out, std::uint64_t v) {
  std::uint8_t buf[kMaxProtoVarintBytes];
  const std::size_t n = PutUvarint(buf, v);
  out.append(reinterpret_cast<const char*>(buf), n);
}

}  // namespace quorvane::p2p
