#include "clocksync/config_check.h"

#include <fmt/format.h>
#include <net/if.h>

#include <filesystem>

#include "clocksync/clients/ntp/controller.h"
#include "clocksync/hostclocks/host_clock.h"
#include "clocksync/hostclocks/step_limits.h"
#include "clocksync/servo/controller/controller.h"
#include "clocksync/sources/store.h"
#include "common/net/address.h"
#include "config/config_loader.h"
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

Status ResolveWithSystem(const std::string& host) {
  auto found = net::Resolve(host, 0);
  if (!found.ok()) return found.error();
  return OkStatus();
}

namespace {

// A unicast master may be written "[2001:db8::1]" or with a zone, "fe80::1%eth0".
std::string_view BareHost(std::string_view entry) {
  if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
    entry = entry.substr(1, entry.size() - 2);
  }
  if (const auto pct = entry.find('%'); pct != std::string_view::npos && pct > 0) {
    entry = entry.substr(0, pct);
  }
  return entry;
}

// The addresses the record names: a malformed one is an error (nothing can ever reach it); a
// name that does not resolve now is a warning, since `run` keeps trying it.
void CheckAddresses(const config::Config& cfg, const HostLookup& lookup, zell::SectionCheck& out) {
  auto check = [&](const std::string& key, std::string_view host) {
    if (Status st = net::CheckHostSyntax(host); !st.ok()) {
      out.errors.push_back(fmt::format("{}: \"{}\" is {}", key, host, st.message()));
      return;
    }
    if (!lookup || net::IsIPLiteral(host)) return;
    if (Status st = lookup(std::string(host)); !st.ok()) {
      out.warnings.push_back(
          fmt::format("{}: {} (the source stays silent until it resolves)", key, st.message()));
    }
  };
  const auto& cs = cfg.clock_sync;
  for (const auto& [name, list] : {std::pair{"primary_clocks", &cs.primary_clocks},
                                   std::pair{"secondary_clocks", &cs.secondary_clocks}}) {
    for (size_t i = 0; i < list->size(); ++i) {
      const config::ClockConfig& c = (*list)[i];
      if (c.disable) continue;
      const std::string key = fmt::format("quorvane.clock_sync.{}.{}", name, i);
      if (c.protocol == "ntp" && !c.server_only) check(key + ".ip", c.ip);
      if (c.protocol == "ptp") {
        for (size_t j = 0; j < c.unicast_master_table.size(); ++j) {
          check(fmt::format("{}.unicast_master_table.{}", key, j),
                BareHost(c.unicast_master_table[j]));
        }
      }
    }
  }
  // An empty listen address is the wildcard; anything else must be an address or a name.
  const auto& adv = cs.advanced;
  for (const auto& [key, host] :
       {std::pair{"quorvane.clock_sync.advanced.cli.bind_host", &adv.cli.bind_host},
        std::pair{"quorvane.clock_sync.advanced.http.bind_host", &adv.http.bind_host}}) {
    if (host->empty()) continue;
    if (Status st = net::CheckHostSyntax(*host); !st.ok()) {
      out.errors.push_back(fmt::format("{}: \"{}\" is {}", key, *host, st.message()));
    }
  }
}

}  // namespace

zell::SectionCheck CheckAgentSection(const zell::ConfigNode& section,
                                     const SectionCheckOptions& options) {
  zell::SectionCheck out;
  std::vector<std::string> unknown;
  std::vector<std::string> unreadable;
  // Every value is read that can be; a bad one keeps its default, so the rules below still see a
  // whole record and name their own problems too.
  const config::Config cfg = config::UnpackAll(section, &unknown, unreadable);
  for (const auto& e : unreadable) out.errors.push_back("Error reading config file: " + e);
  for (const auto& key : unknown) out.warnings.push_back(config::UnknownKeyWarning(key));

  ConfigReport report = CheckAgentConfig(cfg, options.interface_known);
  out.errors.insert(out.errors.end(), report.errors.begin(), report.errors.end());
  out.warnings.insert(out.warnings.end(), report.warnings.begin(), report.warnings.end());
  CheckAddresses(cfg, options.lookup, out);

  // The board check runs after the record is in place and stops `run` on its refusal.
  if (options.probe.is_compute_module) {
    hardware::CheckResult board = hardware::Check(cfg, options.probe);
    if (board.stop) out.errors.push_back("hardware config: " + *board.stop);
  }
  return out;
}

}  // namespace quorvane::clocksync
