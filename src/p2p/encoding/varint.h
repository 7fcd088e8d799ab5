// Unsigned varints (LEB128) as the peer-to-peer wire protocols use them: frame lengths,
// multiaddr codes and protobuf fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::p2p {

// Byte buffers of the stack are std::string (owning) and std::string_view (borrowed).
using Bytes = std::string;
using BytesView = std::string_view;

// Lengths and codes on the wire: at most 9 bytes (63 bits), minimally encoded.
inline constexpr std::size_t kMaxUvarintBytes = 9;
// Protobuf varints: up to 10 bytes (a full 64-bit value).
inline constexpr std::size_t kMaxProtoVarintBytes = 10;

enum class VarintStatus {
  kOk,        // `value` and `length` are set
  kNeedMore,  // the input ends inside the varint: read more and try again
  kInvalid,   // too long, not minimal or overflowing: the peer is broken
};

struct VarintRead {
  VarintStatus status = VarintStatus::kInvalid;
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes consumed
};

// Reads one varint from the front of `in`. With `minimal` set a varint with redundant trailing
// zero groups (e.g. 80 00) is invalid, as the multiformats rules require; protobuf allows them.
VarintRead ReadUvarint(BytesView in, std::size_t max_bytes = kMaxUvarintBytes, bool minimal = true);

// Bytes the minimal encoding of `v` takes (1 to 10).
std::size_t UvarintSize(std::uint64_t v);

// Appends the minimal encoding of `v`.
void AppendUvarint(Bytes& out, std::uint64_t v);

// Writes the minimal encoding of `v` to `out` (at least 10 bytes); returns the length.
std::size_t PutUvarint(std::uint8_t* out, std::uint64_t v);

}  // namespace quorvane::p2p
