// Bounds-checked big-endian reading and writing over a span of bytes.
//
// Every PTP field is read and written through these two classes, byte by byte with shifts: no
// struct overlays or copies of raw bytes into records, so alignment, padding and host byte order
// never matter. Both fail sticky: a read or write that does not fit leaves the buffer untouched,
// yields zero and marks the reader or writer failed, and so do all later calls. A decoder can read
// a whole record and check `ok()` once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvane::ptp {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) noexcept : data_(data) {}

  bool ok() const noexcept { return ok_; }
  size_t Offset() const noexcept { return pos_; }
  size_t Remaining() const noexcept { return ok_ ? data_.size() - pos_ : 0; }

  uint8_t U8() noexcept { return static_cast<uint8_t>(Get(1)); }
  uint16_t U16() noexcept { return static_cast<uint16_t>(Get(2)); }
  uint32_t U32() noexcept { return static_cast<uint32_t>(Get(4)); }
  uint64_t U48() noexcept { return Get(6); }
  uint64_t U64() noexcept { return Get(8); }
  int8_t I8() noexcept { return static_cast<int8_t>(U8()); }
  int16_t I16() noexcept { return static_cast<int16_t>(U16()); }
  int32_t I32() noexcept { return static_cast<int32_t>(U32()); }
  int64_t I64() noexcept { return static_cast<int64_t>(U64()); }

  template <size_t N>
  void Read(std::array<uint8_t, N>& out) noexcept {
    if (!Fits(N)) {
      out = {};
      return;
    }
    for (size_t i = 0; i < N; ++i) out[i] = data_[pos_ + i];
    pos_ += N;
  }

  // The next `n` bytes as a view (empty, and the reader failed, when fewer remain).
  std::span<const uint8_t> Take(size_t n) noexcept {
    if (!Fits(n)) return {};
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  void Skip(size_t n) noexcept {
    if (Fits(n)) pos_ += n;
  }

 private:
  bool Fits(size_t n) noexcept {
    if (ok_ && n <= data_.size() - pos_) return true;
    ok_ = false;
    return false;
  }
  uint64_t Get(size_t n) noexcept {
    if (!Fits(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    return v;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class ByteWriter {
 public:
  explicit ByteWriter(std::span<uint8_t> out) noexcept : out_(out) {}

  bool ok() const noexcept { return ok_; }
  // Bytes written so far.
  size_t Offset() const noexcept { return pos_; }
  std::span<uint8_t> Written() const noexcept { return out_.first(pos_); }

  void U8(uint8_t v) noexcept { Put(v, 1); }
  void U16(uint16_t v) noexcept { Put(v, 2); }
  void U32(uint32_t v) noexcept { Put(v, 4); }
  // The low 48 bits of `v`.
  void U48(uint64_t v) noexcept { Put(v, 6); }
  void U64(uint64_t v) noexcept { Put(v, 8); }
  void I8(int8_t v) noexcept { U8(static_cast<uint8_t>(v)); }
  void I16(int16_t v) noexcept { U16(static_cast<uint16_t>(v)); }
  void I32(int32_t v) noexcept { U32(static_cast<uint32_t>(v)); }
  void I64(int64_t v) noexcept { U64(static_cast<uint64_t>(v)); }

  void Write(std::span<const uint8_t> bytes) noexcept {
    if (!Fits(bytes.size())) return;
    for (size_t i = 0; i < bytes.size(); ++i) out_[pos_ + i] = bytes[i];
    pos_ += bytes.size();
  }
  void Zeros(size_t n) noexcept {
    if (!Fits(n)) return;
    for (size_t i = 0; i < n; ++i) out_[pos_ + i] = 0;
    pos_ += n;
  }
  // Overwrites two bytes already written (a length field that is known only at the end).
  void PatchU16(size_t offset, uint16_t v) noexcept {
    if (!ok_ || offset > pos_ || pos_ - offset < 2) {
      ok_ = false;
      return;
    }
    out_[offset] = static_cast<uint8_t>(v >> 8);
    out_[offset + 1] = static_cast<uint8_t>(v);
  }

 private:
  bool Fits(size_t n) noexcept {
    if (ok_ && n <= out_.size() - pos_) return true;
    ok_ = false;
    return false;
  }
  void Put(uint64_t v, size_t n) noexcept {
    if (!Fits(n)) return;
    for (size_t i = 0; i < n; ++i) out_[pos_ + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    pos_ += n;
  }

  std::span<uint8_t> out_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace quorvane::ptp
