// libFuzzer target for the authorised-keys parser the SSH command line reads at start: any text,
// every key it yields, and the rest pointer that walks the file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "interactive/daemon/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::daemon;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Each call must consume input, or a file could keep the reader in a loop.
  for (int guard = 0; !rest.empty(); ++guard) {
    auto parsed = ParseAuthorisedKey(rest);
    if (!parsed.ok()) break;
    if (parsed->rest.size() >= rest.size()) __builtin_trap();
    if (parsed->key) (void)Fingerprint(parsed->key.get());
    rest = parsed->rest;
    if (guard > 1 << 20) __builtin_trap();
  }
  return 0;
}
