// Queries over groups of sources and the filter exemptions that go with them: members, counts,
// traceability and accuracy of a source group, the candidates of the master election, the NMEA
// lookup of a linked device, and the outlier filter switched off for a peer or, for a while, for
// a group. The HTTP server's group offsets come from here; the mesh and GNSS features add theirs
// here too.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "clocksync/servo/offsets/store_state.h"
#include "interactive/http_server/snapshots/group_offsets.h"

namespace quorvane::servo::offsets {

struct GroupTraceability {
  int count = 0;
  bool time_traceable = false;
  bool frequency_traceable = false;
};

struct GroupAccuracy {
  int count = 0;
  std::chrono::nanoseconds max_abs_offset{0};
  std::uint8_t worst_accuracy = 0;
};

struct ElectionCandidate {
  int Protocol = 0;
  int Priority = 0;
  std::string Device{};
  std::string Clock{};
  std::string URI{};
  std::int64_t Offset = 0;
  std::string LinkedDevice{};
  int ExtTsSrc = 0;
  bool TimeTraceable = false;
  bool FrequencyTraceable = false;
};

// (timestamp source code, error text); code -1 with the error when no device matched.
struct ExtTsLookup {
  int ext_ts_src = -1;
  std::string error{};
};

class GroupQueries final : public http_server::GroupOffsetQuery {
 public:
  explicit GroupQueries(StoreState& state) : s_(state) {}
  // Cancels the pending ends of temporary filter exemptions: they refer to this object.
  ~GroupQueries() override;
  GroupQueries(const GroupQueries&) = delete;
  GroupQueries& operator=(const GroupQueries&) = delete;

  // Steering and monitor-only members of `group` with their offset range.
  http_server::GroupMembers GetActiveSourceGroupMembers(const std::string& group) const override;
  std::pair<int, int> GetTimeSourceCount() const;  // (role 1, role 2) steering sources
  GroupTraceability GetSourceGroupTraceability(const std::string& group) const;
  // Keys of the members that do not announce both traceabilities, sorted.
  std::vector<std::string> GetSourceGroupNotTraceable(const std::string& group) const;
  GroupAccuracy GetSourceGroupAccuracy(const std::string& group) const;
  // The primary sources, or the secondary ones when there is no primary.
  std::vector<ElectionCandidate> GetSourceCandidates() const;
  ExtTsLookup getNMEAExtTsValueForLinkedDevice(const std::string& device) const;

  void DisableFilterForPeerID(const std::string& peer_id);
  void EnableFilterForPeerID(const std::string& peer_id);
  void TemporarilyDisableClientFilterForSourceGroupMembers(const std::string& group,
                                                           std::chrono::nanoseconds d);

 private:
  StoreState& s_;
  std::mutex timers_mu_;
  std::vector<TimerService::Id> timers_;  // ends of temporary exemptions
};

}  // namespace quorvane::servo::offsets
