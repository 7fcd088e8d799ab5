// libFuzzer target: the mesh's capability entries ("type-parameter", one per line) and their merge
// with a server's list: our own types always survive the merge, and an "hqosc" only ever falls.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clocksync/clients/ptpvelmesh/scores.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::velmesh;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  for (;;) {
    const auto nl = rest.find('\n');
    entries.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const CapabilityMap own = ParseThisHostCapabilities(entries);
  std::vector<Capability> upstream;
  for (const auto& [type, param] : ParseThisHostCapabilities(entries)) {
    upstream.push_back({type, param + "0"});
  }
  const CapabilityMap merged = DetermineUpstreamCapabilitiesToSendDownstream(own, upstream);
  for (const auto& [type, param] : own) {
    auto it = merged.find(type);
    if (it == merged.end()) __builtin_trap();
    if (type == "hqosc") {
      const auto before = ParseHqosc(param), after = ParseHqosc(it->second);
      if (before && after && *after > *before) __builtin_trap();
    }
  }
  return 0;
}
