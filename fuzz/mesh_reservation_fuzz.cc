// libFuzzer target: the mesh's reservation entries from the configuration. The first byte is the
// number of seats offered, the rest one entry per line. The blocks never hold more seats than are
// offered, never a negative count, and the per-domain minimum scores come from blocks that exist.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clocksync/clients/ptpvelmesh/reservations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::velmesh;
  if (size == 0) return 0;
  const int64_t seats = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> entries;
  for (;;) {
    const auto nl = rest.find('\n');
    entries.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const std::set<uint32_t> served = {44, 115};
  for (const std::string& e : entries) (void)ParseReservationEntry(e, served);
  const auto blocks = CreateReservationAllocations(entries, seats, served);
  int64_t total = 0;
  for (const auto& b : blocks) {
    if (b->seatsTotal < 0) __builtin_trap();
    total += b->seatsTotal;
  }
  if (total > seats) __builtin_trap();
  for (const DMS& d : CalculateLowestAvailableSeatScore(blocks, served)) {
    if (served.count(d.domain) == 0) __builtin_trap();
  }
  return 0;
}
