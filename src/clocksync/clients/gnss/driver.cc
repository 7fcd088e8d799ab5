#include "clocksync/clients/gnss/driver.h"

namespace quorvane::gnss {

Status DispatchFrame(UbloxGNSSDevice&, const ubx::FrameView&,
                     std::chrono::system_clock::time_point) {
  return MakeError("not implemented");
}
int ModuleFromMonVer(ubx::ByteView) { return ubx::MODULE_UNKNOWN; }
void Register(const std::shared_ptr<UbloxGNSSDevice>&, const ReceiverIdentity&) {}
void Unregister(const std::string&) {}

}  // namespace quorvane::gnss
