/*
 * Renders the configured time sources as indented text for an operator command, one block per
 * source. The registered command calls GetConfigurationTimeSources, which hands over to the
 * store's GetSourcesForCLI, and that walks sources_ without changing it. The values printed are
 * those after platform and profile corrections, because the store keeps its adjusted copy of an
 * entry.
 */
#include "clocksync/sources/cli.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvane::sources {
namespace {

// Labels are padded so that every value starts in the same column as the protocol's.
void Line(std::string& out, std::string_view label, std::string_view value) {
  // The colon is joined to the label before padding, so it stays next to the name: "protocol:"
  // takes 9 of the 24 columns and 15 spaces follow.
  fmt::format_to(std::back_inserter(out), "  {:<24}{}\n", fmt::format("{}:", label), value);
}

std::string_view Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string TimeSourceStore::GetSourcesForCLI() const {
  // The sources are fixed once generation is over, and every call builds its own text, so
  // concurrent sessions need no lock here.
  std::vector<const TimeSourceConfiguration*> ordered;
  ordered.reserve(sources_.size());
  for (const auto& [hash, ts] : sources_) ordered.push_back(&ts);
  // sources_ is keyed by configuration hash, so its own order means nothing to an operator.
  // Indexes are handed out to the primaries first and then to the secondaries, and sorting by them
  // restores the order of the configuration.
  std::sort(ordered.begin(), ordered.end(),
            [](const auto* a, const auto* b) { return a->index < b->index; });

  std::string out;
  for (const TimeSourceConfiguration* ts : ordered) {
    const config::ClockConfig& c = ts->external_clock_config;
    fmt::format_to(std::back_inserter(out), "Time source index: {}\n", ts->index);
    Line(out, "protocol", c.protocol);
    // Sources of other protocols show only the protocol line.
    if (c.protocol == ProtocolName[PTP]) {
      Line(out, "use_layer2", Bool(c.use_layer2));
      Line(out, "domain", std::to_string(c.domain));
      Line(out, "serve_unicast", Bool(c.serve_unicast));
      Line(out, "serve_multicast", Bool(c.serve_multicast));
      Line(out, "server_only", Bool(c.server_only));
      Line(out, "announce_interval", std::to_string(c.announce_interval));
      Line(out, "sync_interval", std::to_string(c.sync_interval));
      Line(out, "delayrequest_interval", std::to_string(c.delayrequest_interval));
      Line(out, "profile", c.profile.empty() ? "<none>" : c.profile);
      Line(out, "unicast_master_table",
           c.unicast_master_table.empty()
               ? std::string("<empty>")
               : fmt::format("{}", fmt::join(c.unicast_master_table, ", ")));
      Line(out, "priority1", std::to_string(c.priority1));
      Line(out, "priority2", std::to_string(c.priority2));
      Line(out, "delay_strategy", c.delay_strategy);
      Line(out, "hybrid_e2e", Bool(c.hybrid_e2e));
      Line(out, "monitor_only", Bool(c.monitor_only));
    }
    out += '\n';
  }
  return out;
}

std::string GetConfigurationTimeSources(const TimeSourceStore& store,
                                        const std::vector<std::string>&) {
  return store.GetSourcesForCLI();
}

void RegisterConfigurationCommands(registry::Registry& registry, const TimeSourceStore& store) {
  registry.RegisterCommand(
      {{"show", "configuration", "timesources"},
       [&store](const std::vector<std::string>& args, registry::BroadcastSink*) {
         return GetConfigurationTimeSources(store, args);
       },
       {}});
}

}  // namespace quorvane::sources
