// A realistic agent state for the status server: a dozen time sources (some with peer
// identities), a master table of two contexts, a "lab" source group and a few show commands.
#pragma once

#include <vector>

#include "interactive/http_server/snapshots/group_offsets.h"
#include "interactive/http_server/snapshots/snapshots.h"
#include "interactive/registry/registry.h"

namespace quorvane::http_server::fixture {

std::vector<logging::TimeSourceLogEntry> TimeSources();
std::vector<UnicastMaster> Masters();

// "lab": 3 members at -5..40 ns; every other group is empty.
class LabGroup : public GroupOffsetQuery {
 public:
  GroupMembers GetActiveSourceGroupMembers(const std::string& group) const override;
};

// The base commands, "show ptp peers" (with data), "show configuration timesources" (text only)
// and "show nan" (data that JSON cannot express).
void RegisterCommands(registry::Registry& registry);

}  // namespace quorvane::http_server::fixture
