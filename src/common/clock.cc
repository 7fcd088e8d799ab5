#include "common/clock.h"

namespace quorvane {

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace quorvane
