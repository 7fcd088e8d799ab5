// libFuzzer target for the config-sync state file: any bytes decode or fail cleanly, and a
// decoded state written back decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "configsync/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::configsync;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = DecodeState(text);
  if (!state.ok()) return 0;
  auto again = DecodeState(EncodeState(*state));
  if (!again.ok() || !(*again == *state)) __builtin_trap();
  return 0;
}
