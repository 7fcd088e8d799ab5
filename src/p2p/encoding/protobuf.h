// A bounds-checked protocol-buffers reader and a writer for the stack's hand-written messages
// (keys, the Noise payload, Identify, the mesh's messages). No schema compiler: every message
// that is signed or hashed must come out byte for byte as its peers produce it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "p2p/encoding/varint.h"

namespace quorvane::p2p {

enum class WireType : std::uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kFixed32 = 5
};

inline constexpr std::uint32_t kMaxFieldNumber = (1u << 29) - 1;
// Nesting of messages the reader follows (the outer message is depth 0).
inline constexpr int kMaxProtoDepth = 8;

// One field as it appears on the wire. `bytes` borrows from the reader's input.
struct ProtoField {
  std::uint32_t number = 0;
  WireType type = WireType::kVarint;
  std::uint64_t value = 0;  // varint, fixed32 or fixed64 fields
  BytesView bytes;          // length-delimited fields (may be empty: still present)
};

// Walks the fields of one message in wire order:
//   ProtoReader r(data);
//   ProtoField f;
//   while (r.Next(f)) { ... }
//   if (!r.ok()) return r.status();
// Every field is reported, empty ones included, so callers can tell "absent" from "empty".
class ProtoReader {
 public:
  explicit ProtoReader(BytesView data, int depth = 0) : data_(data), depth_(depth) {}

  // False at the end of the input or on the first malformed field (then ok() is false).
  bool Next(ProtoField& field);
  bool ok() const { return error_.empty(); }
  Status status() const;
  const std::string& error() const { return error_; }

  // A reader for the embedded message in a length-delimited field, one level deeper. Fails (a
  // reader that reports the error at its first Next) past kMaxProtoDepth.
  ProtoReader Nested(const ProtoField& field) const;

  // Reads the whole message into a list (for messages of a few fields).
  static Result<std::vector<ProtoField>> ReadAll(BytesView data, int depth = 0);

 private:
  bool Fail(std::string message);

  BytesView data_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;
};

// Appends fields; callers write them in ascending field order.
class ProtoWriter {
 public:
  ProtoWriter() = default;
  explicit ProtoWriter(Bytes* out) : out_(out) {}

  void Varint(std::uint32_t field, std::uint64_t v);
  void Bool(std::uint32_t field, bool v) { Varint(field, v ? 1 : 0); }
  // proto3 int32/int64: negative values take ten bytes (two's complement).
  void Int64(std::uint32_t field, std::int64_t v) { Varint(field, static_cast<std::uint64_t>(v)); }
  void Sint64(std::uint32_t field, std::int64_t v);
  void Fixed32(std::uint32_t field, std::uint32_t v);
  void Fixed64(std::uint32_t field, std::uint64_t v);
  void Float(std::uint32_t field, float v);
  void Double(std::uint32_t field, double v);
  void BytesField(std::uint32_t field, BytesView v);
  void String(std::uint32_t field, std::string_view v) { BytesField(field, v); }
  // Packed repeated varints in one length-delimited field (nothing for an empty list).
  void PackedVarints(std::uint32_t field, const std::vector<std::uint64_t>& values);

  const Bytes& bytes() const { return *out_; }
  Bytes Take() { return std::move(*out_); }

 private:
  void Tag(std::uint32_t field, WireType type);

  Bytes own_;
  Bytes* out_ = &own_;
};

// Decoders of scalar payloads from a ProtoField, checking the wire type.
Result<std::uint64_t> ProtoVarint(const ProtoField& f);
Result<BytesView> ProtoBytes(const ProtoField& f);

}  // namespace quorvane::p2p
