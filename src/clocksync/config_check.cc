#include "clocksync/config_check.h"

#include <fmt/format.h>
#include <net/if.h>

#include <filesystem>

#include "clocksync/clients/ntp/controller.h"
#include "clocksync/hostclocks/host_clock.h"
#include "clocksync/hostclocks/step_limits.h"
#include "clocksync/servo/controller/controller.h"
#include "clocksync/sources/store.h"
#include "interactive/daemon/keys.h"

namespace quorvane::clocksync {

Status InterfaceInSysfs(const std::string& name) {
  // A name that could leave the directory is no interface name at all.
  bool plausible = !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
                   name.find('/') == std::string::npos;
  std::error_code ec;
  if (!plausible || !std::filesystem::exists("/sys/class/net/" + name, ec)) {
    return MakeError("no such network interface");
  }
  return OkStatus();
}

ConfigReport CheckAgentConfig(const config::Config& cfg, const InterfaceCheck& interface_known) {
  ConfigReport report;
  auto error = [&](std::string text) { report.errors.push_back(std::move(text)); };
  auto warn = [&](std::string text) { report.warnings.push_back(std::move(text)); };

  // The store, in generation order.
  sources::SourceFindings found = sources::CheckTimeSources(cfg, interface_known);
  for (const auto& f : found.corrected) warn(fmt::format("{}: {}", f.key, f.text));
  for (const auto& f : found.fatal) error(fmt::format("{}: {}", f.key, f.text));

  // The servo controller and the host clocks it makes.
  if (auto d = servo::ParseServoDurations(cfg); !d.ok()) error(d.message());
  if (Status st = hostclocks::CheckConfiguredStepLimits(cfg); !st.ok()) {
    error(
        fmt::format("step limits (quorvane.clock_sync.step_limit, "
                    "quorvane.clock_sync.advanced.extended_step_limits): {}",
                    st.message()));
  }
  if (auto b = hostclocks::ParseInterferenceBackoff(cfg); !b.ok()) {
    error(fmt::format("quorvane.clock_sync.advanced.interference_monitor.backoff_timer: {}",
                      b.message()));
  }

  // The NTP controller leaves a source with a bad period without a poller.
  const auto& cs = cfg.clock_sync;
  for (const auto& [name, list] : {std::pair{"primary_clocks", &cs.primary_clocks},
                                   std::pair{"secondary_clocks", &cs.secondary_clocks}}) {
    for (size_t i = 0; i < list->size(); ++i) {
      const config::ClockConfig& c = (*list)[i];
      if (c.disable || c.protocol != "ntp" || c.server_only) continue;
      if (auto p = ntp::PollPeriod(c); !p.ok()) {
        warn(fmt::format("quorvane.clock_sync.{}.{}: {}", name, i, p.message()));
      }
    }
  }

  // The SSH command line.
  const auto& cli = cs.advanced.cli;
  if (cli.enable) {
    std::string w = daemon::NoLoginWarning(
        daemon::LoadAuthorisedKeysQuietly(cli.authorised_keys).size(), cli.password);
    if (!w.empty()) warn(std::move(w));
  }
  return report;
}

}  // namespace quorvane::clocksync
