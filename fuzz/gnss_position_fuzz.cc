// libFuzzer target for the saved-position file: any text decoded, then turned into the precise-
// position report of a receiver with a device identity. Decoding never throws; a decoded file's
// "PPP" member decides the source, and its result is reported only for the receiver it names (or
// when it names none).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "clocksync/clients/gnss/reports.h"

namespace gnss = quorvane::gnss;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

gnss::UbloxGNSSDevice& Device() {
  static quorvane::ManualClock clock;
  static gnss::UbloxGNSSDevice device("fuzz", clock, quorvane::logging::Logger("GNSS"));
  static const bool identified = (device.SetUniqueID("ID-A", ""), true);
  (void)identified;
  return device;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // exactly sized for ASan
  auto saved = gnss::DecodeSavedPosition(text);
  std::optional<gnss::SavedPosition> pos;
  if (saved.ok()) pos = *saved;
  std::optional<gnss::PPPReport> r = gnss::MakePPPReport(Device(), pos);
  Check(r.has_value() && r->DeviceID == "ID-A");
  const bool has_ppp = pos && pos->PPP;
  Check(r->Source == (has_ppp ? "ppp" : "survey-in"));
  Check(r->Applied.has_value() ==
        (has_ppp && (pos->PPP->Device.empty() || pos->PPP->Device == "ID-A")));
  return 0;
}
