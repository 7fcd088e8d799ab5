// libFuzzer target: unsigned varints as frame lengths and multiaddr codes read them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2p/encoding/varint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::p2p;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool minimal : {true, false}) {
    for (std::size_t max : {kMaxUvarintBytes, kMaxProtoVarintBytes}) {
      const VarintRead r = ReadUvarint(in, max, minimal);
      if (r.status != VarintStatus::kOk) continue;
      if (r.length == 0 || r.length > max || r.length > size) __builtin_trap();
      // A minimal varint re-encodes to the very same bytes.
      if (minimal) {
        Bytes out;
        AppendUvarint(out, r.value);
        if (out != in.substr(0, r.length)) __builtin_trap();
      }
    }
  }
  return 0;
}
