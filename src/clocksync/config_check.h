// What `run` would refuse or complain about in the agent's configuration record, found without
// starting anything: no socket, no thread, no store, no log line. Each rule is the one the
// component applies when it starts (the store's source rules, the servo's and host clocks'
// durations, the NTP poll period, the SSH login set-up), called here on the record alone.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/config.h"

namespace quorvane::clocksync {

struct ConfigReport {
  std::vector<std::string> errors;    // `run` would end the process
  std::vector<std::string> warnings;  // `run` would log it and carry on without
};

// Whether the system has a network interface of that name; the error is the reason. The default
// looks in /sys/class/net, so that checking opens no socket.
using InterfaceCheck = std::function<Status(const std::string& name)>;
Status InterfaceInSysfs(const std::string& name);

ConfigReport CheckAgentConfig(const config::Config& cfg,
                              const InterfaceCheck& interface_known = InterfaceInSysfs);

}  // namespace quorvane::clocksync
