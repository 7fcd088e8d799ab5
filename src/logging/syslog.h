// Remote-syslog forwarding of log lines.
#pragma once

namespace quorvane::logging {

// The remote-syslog client task. There is no syslog client on this platform: returns at once.
void StartSyslogClient();

}  // namespace quorvane::logging
