// A registry filled like a full agent's: every component's command words in registration order.
#pragma once

#include <string>
#include <vector>

#include "interactive/registry/registry.h"

namespace quorvane::registry::testing {

// The list is built once, on first call, and the returned reference stays valid for later callers.
// Order and count are part of what the tests rely on: the first eight lines hold no ptp or velmesh
// command and are picked by index, and the 37 lines plus three base commands make the 40 that
// "show all-commands" reports.
inline const std::vector<std::string>& FullAgentCommandLines() {
  static const std::vector<std::string> lines = {
      "show configuration timesources",
      "show clocks offset",
      "show tai offset",
      "show servo sources",
      "show servo pid",
      "show clock class",
      "set phc device frequency",
      "set servo pid coefficient",
      "show ptp sockets",
      "show ptp peers",
      "show ptp foreign clocks",
      "show ptp packet stats",
      "show ptp peer eos",
      "show ptp peer info associations",
      "show ptp peer info data",
      "show ptp peer info jsonassociations",
      "show ptp peer info jsondata",
      "show ptp peer simulator",
      "show ptp peer subscription",
      "show ptp peer timeslots",
      "set ptp packet stats disable",
      "set ptp packet stats enable",
      "set ptp peer announce update",
      "set ptp peer info associations add",
      "set ptp peer info associations delete",
      "set ptp peer info data",
      "set ptp peer info jsonassociations add",
      "set ptp peer info jsonassociations delete",
      "set ptp peer info jsondata",
      "set ptp peer monitoronly",
      "set ptp peer simulator",
      "show velmesh clients",
      "show velmesh servers",
      "show velmesh seats",
      "show velmesh capacity",
      "show velmesh network",
      "show velmesh reservations",
  };
  return lines;
}

// Each command answers "<its words>|<args joined by commas>" so tests see what ran with what.
inline void FillFullAgent(Registry& r) {
  for (const auto& line : FullAgentCommandLines()) {
    // The handler captures its line by value, so it owns the text it answers with and does not
    // depend on the loop variable.
    r.RegisterCommand({SplitWords(line),
                       [line](const std::vector<std::string>& args, BroadcastSink*) {
                         std::string out = line + "|";
                         for (std::size_t i = 0; i < args.size(); ++i) {
                           // The comma goes before every argument but the first, so {"a", "", "b"}
                           // gives "a,,b". No arguments and one empty argument both give nothing
                           // after the bar; a test that must tell them apart has to look at the
                           // args themselves.
                           out += (i ? "," : "") + args[i];
                         }
                         return out;
                       },
                       {}});
  }
  // Base commands come last, which puts version, help and all-commands at the end of the listing.
  RegisterBaseCommands(r);
}

}  // namespace quorvane::registry::testing
