// Splits a fuzz input into records: fixed-size heads, each followed by a body whose length the
// head gives. Shared by the harnesses that replay datagrams to a PTP port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvane::fuzz {

class RecordReader {
 public:
  explicit RecordReader(std::span<const uint8_t> in) : in_(in) {}

  std::size_t left() const { return in_.size() - pos_; }

  // The next `n` bytes, or false (taking nothing) when fewer are left.
  bool Take(std::size_t n, const uint8_t*& p) {
    if (left() < n) return false;
    p = in_.data() + pos_;
    pos_ += n;
    return true;
  }

  // The next `n` bytes, or as many as are left.
  std::span<const uint8_t> TakeUpTo(std::size_t n) {
    if (n > left()) n = left();
    std::span<const uint8_t> out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::span<const uint8_t> in_;
  std::size_t pos_ = 0;
};

// A datagram arriving some milliseconds after the one before it. Layout: flags (1), arrival offset
// in ms (2, big-endian), length (2, big-endian), then that many bytes. A length above `max_len`
// counts as `max_len`, so the next record starts right after those; at the end of the input the
// datagram is what is left.
struct TimedDatagram {
  uint8_t flags = 0;
  uint16_t advance_ms = 0;
  std::span<const uint8_t> bytes;
};

inline bool NextTimedDatagram(RecordReader& r, std::size_t max_len, TimedDatagram& d) {
  const uint8_t* p = nullptr;
  if (!r.Take(5, p)) return false;
  d.flags = p[0];
  d.advance_ms = static_cast<uint16_t>(p[1] << 8 | p[2]);
  std::size_t len = static_cast<std::size_t>(p[3] << 8 | p[4]);
  if (len > max_len) len = max_len;
  d.bytes = r.TakeUpTo(len);
  return true;
}

}  // namespace quorvane::fuzz
