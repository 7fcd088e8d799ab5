// libFuzzer target for the SecureSync reply mappers: the login rule, the feature list, the
// Ethernet service and the three status records, for any body. None may crash; a section's
// derived values must stay consistent with the rules they come from.
// Built by scripts/fuzz.sh (clang only; not part of the default build).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clocksync/clients/vendors/orolia/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::vendors::orolia;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)DecodeLoginRefusal(body);
  if (auto ids = DecodeFeatures(body); ids.ok()) {
    // Every id must make a path with exactly the fixed slashes.
    for (const std::string& id : {ids->ptp_gb, ids->gnss}) {
      std::string p = FeatureStatusPath(id);
      size_t slashes = 0;
      for (char c : p) slashes += c == '/';
      if (slashes != 4) __builtin_trap();
    }
  }
  (void)DecodeEthernetHostname(body);
  if (auto osc = DecodeOscillator(body); osc.ok() && osc->has_value()) {
    if ((*osc)->Description.find(" - ") == std::string::npos) __builtin_trap();
  }
  if (auto ptp = DecodePtpGb(body); ptp.ok() && ptp->has_value()) {
    if ((*ptp)->StateID == 0 && (*ptp)->State != "Disabled") __builtin_trap();
    if ((*ptp)->ClockID.find(':') != std::string::npos) __builtin_trap();
  }
  (void)DecodeGnss(body);
  (void)AtoiOrZero(body);
  (void)TransformClockId(body);
  return 0;
}
