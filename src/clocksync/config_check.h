// What `run` would refuse or complain about in the agent's configuration record, found without
// starting anything: no socket, no thread, no store, no log line. Each rule is the one the
// component applies when it starts (the store's source rules, the servo's and host clocks'
// durations, the NTP poll period, the SSH login set-up), called here on the record alone.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "clocksync/clients/vendors/hardware.h"
#include "common/result.h"
#include "config/config.h"
#include "zell/config_node.h"
#include "zell/settings_check.h"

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

// Looks a host name up (never called for an address literal); the error is the reason.
using HostLookup = std::function<Status(const std::string& host)>;
// The system's resolver (getaddrinfo).
Status ResolveWithSystem(const std::string& host);

struct SectionCheckOptions {
  hardware::HostProbe probe = hardware::SystemHostProbe();
  InterfaceCheck interface_known = InterfaceInSysfs;
  // Empty: host names are not looked up (a check that must not wait on the network).
  HostLookup lookup;
};

// The agent's whole check of its `quorvane` section, shared by `test config` and by config sync's
// check of a delivered file: every value the record cannot take (all of them, not the first),
// unknown keys, the rules of CheckAgentConfig, addresses that cannot name a host, names that do
// not resolve (a warning: the source may come back), and the board check `run` stops on.
zell::SectionCheck CheckAgentSection(const zell::ConfigNode& section,
                                     const SectionCheckOptions& options);

}  // namespace quorvane::clocksync
