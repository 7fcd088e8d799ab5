#include "common/clock.h"

namespace quorvane {

Clock& SystemClock() {
  // Never destroyed: process-wide loops may still be waiting on it while static destructors run
  // at exit.
  static RealClock* clock = new RealClock;
  return *clock;
}

}  // namespace quorvane
