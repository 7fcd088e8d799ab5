// libFuzzer target for the RFC 3339 parser of the Go-style time value: any bytes as a time. A
// parsed time writes out as RFC 3339 that parses back to the same instant and offset, and
// writes out the same again.
// Built by scripts/fuzz.sh (clang only; not part of the default build).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/gofmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = quorvane::GoTime::ParseRFC3339(text);
  if (!t) return 0;
  const std::string written = t->RFC3339();
  auto back = quorvane::GoTime::ParseRFC3339(written);
  if (!back || !back->Equal(*t) || back->offset_seconds() != t->offset_seconds() ||
      back->RFC3339() != written) {
    __builtin_trap();
  }
  (void)t->String();
  return 0;
}
