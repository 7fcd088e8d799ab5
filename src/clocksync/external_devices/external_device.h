// What every external-device poller offers its controller.
#pragma once

namespace quorvane::extdev {

// (The name keeps its historical spelling.)
class ExternaLDevice {
 public:
  virtual ~ExternaLDevice() = default;
  // Runs the poller until the stop signal it was given fires.
  virtual void Start() = 0;
};

}  // namespace quorvane::extdev
