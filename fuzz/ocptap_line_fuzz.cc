// libFuzzer target for the temperature sensor's line parser: any bytes of one line. A reading is
// only ever taken from digits, dots and one leading sign (then at most the line's "\r\n"), and
// its sign is the line's.
// Built by scripts/fuzz.sh (clang only; not part of the default build).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clocksync/clients/vendors/ocptap/device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto v = quorvane::vendors::ocptap::ParseTemperatureLine(line);
  if (!v) return 0;
  std::string body;
  for (char c : line) {
    if (c != '.') body.push_back(c);
  }
  if (body.ends_with("\r\n")) body.resize(body.size() - 2);
  if (body.empty()) __builtin_trap();
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    const bool sign = i == 0 && (c == '+' || c == '-');
    if (!sign && (c < '0' || c > '9')) __builtin_trap();
  }
  if ((*v < 0) != (body[0] == '-' && body.find_first_not_of("-0") != std::string::npos)) {
    __builtin_trap();
  }
  return 0;
}
