// libFuzzer target for the eAPI connection file reader (INI text).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "eapi/config.h"

// Input that parses must yield only named sections with non-empty keys, and Get must find each key
// its section lists; input the parser refuses ends the run quietly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::eapi;
  auto sections = ParseIni(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!sections.ok()) return 0;
  for (const auto& s : *sections) {
    if (s.name.empty()) __builtin_trap();
    for (const auto& [k, v] : s.keys) {
      if (k.empty() || s.Get(k) == nullptr) __builtin_trap();
    }
  }
  return 0;
}
