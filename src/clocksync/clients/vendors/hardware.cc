#include "clocksync/clients/vendors/hardware.h"

#include <mutex>

namespace quorvane::hardware {

Status Init(const config::Config& cfg) {
  static std::once_flag once;
  static Status* result = nullptr;
  std::call_once(once, [&] { result = new Status(OkStatus()); });
  return *result;
}

}  // namespace quorvane::hardware
