#include "clocksync/clients/gnss/reports.h"

namespace quorvane::gnss {}  // namespace quorvane::gnss
