// libFuzzer target: the protobuf reader, following every length-delimited field as a nested
// message down to the depth limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2p/encoding/protobuf.h"

namespace {
using namespace quorvane::p2p;

void Walk(ProtoReader r, int depth) {
  ProtoField f;
  while (r.Next(f)) {
    if (f.number == 0 || f.number > kMaxFieldNumber) __builtin_trap();
    if (f.type == WireType::kLengthDelimited && depth < kMaxProtoDepth + 2) {
      Walk(r.Nested(f), depth + 1);
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Walk(ProtoReader(in), 0);
  // What reads whole writes back to the same fields.
  auto all = ProtoReader::ReadAll(in);
  if (!all) return 0;
  ProtoWriter w;
  for (const ProtoField& f : *all) {
    switch (f.type) {
      case WireType::kVarint:
        w.Varint(f.number, f.value);
        break;
      case WireType::kFixed32:
        w.Fixed32(f.number, static_cast<uint32_t>(f.value));
        break;
      case WireType::kFixed64:
        w.Fixed64(f.number, f.value);
        break;
      case WireType::kLengthDelimited:
        w.BytesField(f.number, f.bytes);
        break;
    }
  }
  auto again = ProtoReader::ReadAll(w.bytes());
  if (!again || again->size() != all->size()) __builtin_trap();
  return 0;
}
