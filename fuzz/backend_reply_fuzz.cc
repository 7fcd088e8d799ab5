// libFuzzer target for the management backend's replies: the three decoders must fail cleanly
// on anything, and a decoded record must survive a second decode of the same bytes unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "configsync/backend_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::configsync;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto reg = DecodeRegistrationResponse(body);
  auto cfg = DecodeConfigResponse(body);
  auto cmds = DecodeCommandList(body);
  if (cfg.ok()) {
    auto again = DecodeConfigResponse(body);
    if (!again.ok() || again->version != cfg->version || again->config_yaml != cfg->config_yaml) {
      __builtin_trap();
    }
  }
  (void)reg;
  (void)cmds;
  (void)PathEscape(body);
  return 0;
}
