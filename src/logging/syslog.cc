/*
 * Keeps StartSyslogClient callable while doing nothing, so callers need no platform check.
 */
#include "logging/syslog.h"

namespace quorvane::logging {

void StartSyslogClient() {}

}  // namespace quorvane::logging
