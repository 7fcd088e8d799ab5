/*
 * Reads and writes protobuf messages field by field, with no knowledge of their schemas. The
 * reader moves a position through borrowed input and keeps its first error, after which it yields
 * no more fields, so callers loop on Next and check the outcome once at the end. The writer
 * appends a tag and payload per call, to its own buffer or to one the caller supplied.
 */
#include "p2p/encoding/protobuf.h"

#include <bit>
#include <cstring>

namespace quorvane::p2p {

namespace {
// Assembles from the last byte down, so the result is the same on any host: 01 02 00 00 gives
// 0x0201.
std::uint64_t LoadLe(BytesView b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<std::uint8_t>(b[i]);
  return v;
}
}  // namespace

bool ProtoReader::Fail(std::string message) {
  // The first error is kept, since later ones could be mere consequences. Returning false lets
  // Next pass the result straight on.
  if (error_.empty()) error_ = std::move(message);
  pos_ = data_.size();
  return false;
}

Status ProtoReader::status() const {
  if (error_.empty()) return OkStatus();
  return Error{error_};
}

bool ProtoReader::Next(ProtoField& field) {
  if (!error_.empty() || pos_ >= data_.size()) return false;
  if (depth_ > kMaxProtoDepth) return Fail("protobuf: messages nested too deeply");
  const BytesView rest = data_.substr(pos_);
  // Unlike multiaddr codes, protobuf varints may be up to 10 bytes long and need not be minimal.
  const VarintRead tag = ReadUvarint(rest, kMaxProtoVarintBytes, false);
  if (tag.status != VarintStatus::kOk) return Fail("protobuf: bad field tag");
  pos_ += tag.length;
  // The low three bits are the wire type and the rest the number: tag 0x12 is field 2,
  // length-delimited.
  const std::uint64_t number = tag.value >> 3;
  if (number == 0 || number > kMaxFieldNumber) return Fail("protobuf: bad field number");
  // Clears what the previous field left behind, as callers reuse one object across the loop.
  field = ProtoField{};
  field.number = static_cast<std::uint32_t>(number);
  switch (tag.value & 7) {
    case 0: {
      const VarintRead v = ReadUvarint(data_.substr(pos_), kMaxProtoVarintBytes, false);
      if (v.status != VarintStatus::kOk) return Fail("protobuf: bad varint");
      pos_ += v.length;
      field.type = WireType::kVarint;
      field.value = v.value;
      return true;
    }
    case 1:
    case 5: {
      const std::size_t n = (tag.value & 7) == 1 ? 8 : 4;
      if (data_.size() - pos_ < n) return Fail("protobuf: truncated fixed field");
      field.type = n == 8 ? WireType::kFixed64 : WireType::kFixed32;
      field.value = LoadLe(data_.substr(pos_, n));
      pos_ += n;
      return true;
    }
    case 2: {
      const VarintRead len = ReadUvarint(data_.substr(pos_), kMaxProtoVarintBytes, false);
      if (len.status != VarintStatus::kOk) return Fail("protobuf: bad length");
      pos_ += len.length;
      // Compares with the bytes left instead of adding to pos_, which a huge length could
      // overflow.
      if (len.value > data_.size() - pos_) return Fail("protobuf: length past the end");
      field.type = WireType::kLengthDelimited;
      field.bytes = data_.substr(pos_, static_cast<std::size_t>(len.value));
      pos_ += static_cast<std::size_t>(len.value);
      return true;
    }
    // Wire types 3 and 4, the old group markers, end here along with the undefined 6 and 7.
    default:
      return Fail("protobuf: unsupported wire type");
  }
}

// Returns a reader even on failure, with the error already set, so a caller's usual loop and final
// check cover it.
ProtoReader ProtoReader::Nested(const ProtoField& field) const {
  ProtoReader r(field.bytes, depth_ + 1);
  if (field.type != WireType::kLengthDelimited) r.Fail("protobuf: field is not a message");
  if (r.depth_ > kMaxProtoDepth) r.Fail("protobuf: messages nested too deeply");
  return r;
}

Result<std::vector<ProtoField>> ProtoReader::ReadAll(BytesView data, int depth) {
  ProtoReader r(data, depth);
  // Next returns at the end of input before it looks at depth, so this check is what refuses an
  // empty message nested too deeply.
  if (depth > kMaxProtoDepth) return Error{"protobuf: messages nested too deeply"};
  // The listed fields still borrow from `data`, which must outlive them.
  std::vector<ProtoField> fields;
  ProtoField f;
  while (r.Next(f)) fields.push_back(f);
  if (!r.ok()) return Error{r.error()};
  return fields;
}

void ProtoWriter::Tag(std::uint32_t field, WireType type) {
  AppendUvarint(*out_, (static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint8_t>(type));
}

void ProtoWriter::Varint(std::uint32_t field, std::uint64_t v) {
  Tag(field, WireType::kVarint);
  AppendUvarint(*out_, v);
}

void ProtoWriter::Sint64(std::uint32_t field, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  // Zigzag keeps small negatives short: -1 becomes 1, 1 becomes 2, -2 becomes 3. The right shift
  // gives all ones for a negative value, and the left shift is done unsigned to avoid signed
  // overflow.
  Varint(field, (u << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

void ProtoWriter::Fixed32(std::uint32_t field, std::uint32_t v) {
  Tag(field, WireType::kFixed32);
  // Low byte first, whatever the host's byte order.
  for (int i = 0; i < 4; ++i) out_->push_back(static_cast<char>(v >> (8 * i)));
}

void ProtoWriter::Fixed64(std::uint32_t field, std::uint64_t v) {
  Tag(field, WireType::kFixed64);
  for (int i = 0; i < 8; ++i) out_->push_back(static_cast<char>(v >> (8 * i)));
}

void ProtoWriter::Float(std::uint32_t field, float v) {
  Fixed32(field, std::bit_cast<std::uint32_t>(v));
}

void ProtoWriter::Double(std::uint32_t field, double v) {
  Fixed64(field, std::bit_cast<std::uint64_t>(v));
}

// An empty value still writes its tag and a zero length, so the field counts as present.
void ProtoWriter::BytesField(std::uint32_t field, BytesView v) {
  Tag(field, WireType::kLengthDelimited);
  AppendUvarint(*out_, v.size());
  out_->append(v);
}

void ProtoWriter::PackedVarints(std::uint32_t field, const std::vector<std::uint64_t>& values) {
  if (values.empty()) return;
  // The length precedes the values, so their sizes are summed first: {1, 300} in field 1 is 0A 03
  // 01 AC 02.
  std::size_t n = 0;
  for (auto v : values) n += UvarintSize(v);
  Tag(field, WireType::kLengthDelimited);
  AppendUvarint(*out_, n);
  for (auto v : values) AppendUvarint(*out_, v);
}

Result<std::uint64_t> ProtoVarint(const ProtoField& f) {
  if (f.type != WireType::kVarint) return MakeError("protobuf: field {} is not a varint", f.number);
  return f.value;
}

// The view borrows from the input the field was read from.
Result<BytesView> ProtoBytes(const ProtoField& f) {
  if (f.type != WireType::kLengthDelimited) {
    return MakeError("protobuf: field {} is not length-delimited", f.number);
  }
  return f.bytes;
}

}  // namespace quorvane::p2p
