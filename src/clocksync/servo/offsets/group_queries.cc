/*
 * Answers questions about the filed sources by walking the maps under the store lock and returning
 * copies, so no result points into the store. It also switches the outlier filter off and on by
 * setting a flag on the sources, which filing reads for each steering observation. Exemptions by
 * peer ID are recorded for sources still to come as well; those for a group last until a timer
 * ends them.
 */
#include "clocksync/servo/offsets/group_queries.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/numeric.h"

namespace quorvane::servo::offsets {

GroupQueries::~GroupQueries() {
  std::lock_guard lk(timers_mu_);
  // The pending tasks capture this object by pointer, so their ids are kept for cancelling here.
  for (auto id : timers_) s_.timers.Cancel(id);
}

http_server::GroupMembers GroupQueries::GetActiveSourceGroupMembers(
    const std::string& group) const {
  http_server::GroupMembers m;
  std::lock_guard lk(s_.mu);
  for (const auto* map : {&s_.sources, &s_.monitored}) {
    for (const auto& [key, ts] : *map) {
      // Every member counts, including one whose last measurement was rejected; its filtered
      // offset of 0 then takes part in the range.
      if (ts->sourceGroup != group) continue;
      ++m.count;
      m.min_offset = std::min(m.min_offset, ts->filteredOffset);
      m.max_offset = std::max(m.max_offset, ts->filteredOffset);
    }
  }
  return m;
}

std::pair<int, int> GroupQueries::GetTimeSourceCount() const {
  std::pair<int, int> n{0, 0};
  std::lock_guard lk(s_.mu);
  for (const auto& [key, ts] : s_.sources) {
    // A source with any other role is counted in neither number.
    if (ts->role == PRIMARY_SOURCE) ++n.first;
    if (ts->role == SECONDARY_SOURCE) ++n.second;
  }
  return n;
}

void GroupQueries::DisableFilterForPeerID(const std::string& peer_id) {
  {
    std::lock_guard lk(s_.mu);
    // The entry outlives the sources: filing looks it up when it creates one, so a peer seen later
    // starts out exempt. The loop below handles those already filed.
    s_.filter_disabled_peer_ids[peer_id] = true;
    for (auto& [key, ts] : s_.sources) {
      if (ts->peerID == peer_id) ts->filterDisabled = true;
    }
  }
  s_.logger.Info("Filter disabled for peerID: " + peer_id);
}

void GroupQueries::EnableFilterForPeerID(const std::string& peer_id) {
  std::lock_guard lk(s_.mu);
  // Stored as false rather than erased; filing copies the value into new sources of this peer.
  s_.filter_disabled_peer_ids[peer_id] = false;
  for (auto& [key, ts] : s_.sources) {
    if (ts->peerID == peer_id) ts->filterDisabled = false;
  }
}

void GroupQueries::TemporarilyDisableClientFilterForSourceGroupMembers(const std::string& group,
                                                                       std::chrono::nanoseconds d) {
  {
    std::lock_guard lk(s_.mu);
    // Only steering members filed at this moment are exempted; one that joins the group later is
    // filtered as usual.
    for (auto& [key, ts] : s_.sources) {
      if (ts->sourceGroup == group) ts->filterDisabled = true;
    }
  }
  // The timer is scheduled outside the store lock: its callback takes that lock, and a service
  // may run a due callback at once.
  std::lock_guard lk(timers_mu_);
  // The task takes the store lock but not timers_mu_, so it can run while that mutex is held here.
  // It carries the group name and looks up the members afresh, since sources may have come and
  // gone meanwhile.
  timers_.push_back(s_.timers.Schedule(d, [this, group] {
    std::lock_guard lk2(s_.mu);
    for (auto& [key, ts] : s_.sources) {
      if (ts->sourceGroup == group) ts->filterDisabled = false;
    }
  }));
}

// A group is traceable only if all its steering members are. With two members, one lacking time
// traceability, the result is count 2, time false, and frequency true if both announce it.
GroupTraceability GroupQueries::GetSourceGroupTraceability(const std::string& group) const {
  GroupTraceability t;
  bool time = true;
  bool freq = true;
  std::lock_guard lk(s_.mu);
  for (const auto& [key, ts] : s_.sources) {
    if (ts->sourceGroup != group) continue;
    ++t.count;
    time = time && ts->timeTraceable;
    freq = freq && ts->frequencyTraceable;
  }
  // Without this check an empty group would report true for both, because the running values start
  // as true.
  if (t.count > 0) {
    t.time_traceable = time;
    t.frequency_traceable = freq;
  }
  return t;
}

std::vector<std::string> GroupQueries::GetSourceGroupNotTraceable(const std::string& group) const {
  std::vector<std::string> out;
  std::lock_guard lk(s_.mu);
  for (const auto& [key, ts] : s_.sources) {
    if (ts->sourceGroup == group && !(ts->timeTraceable && ts->frequencyTraceable)) {
      out.push_back(key);
    }
  }
  // Sorting makes the result independent of the map's iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

GroupAccuracy GroupQueries::GetSourceGroupAccuracy(const std::string& group) const {
  GroupAccuracy a;
  std::lock_guard lk(s_.mu);
  for (const auto* map : {&s_.sources, &s_.monitored}) {
    for (const auto& [key, ts] : *map) {
      if (ts->sourceGroup != group) continue;
      std::uint8_t code = ts->clockAccuracy;
      // Codes 0x17 to 0x31 pass unchanged and other non-zero codes become 254, which IEEE 1588
      // defines as unknown. A 0 also becomes 254 for PTP, but stays 0 for protocols that announce
      // no accuracy.
      if ((code != 0 && (code < 0x17 || code > 0x31)) ||
          (code == 0 && ts->protocol == sources::PTP)) {
        code = 254;
      }
      // Higher codes mean lower accuracy, so the maximum is the worst: 0x21 and 0x25 give 0x25.
      a.worst_accuracy = std::max(a.worst_accuracy, code);
      // A member at offset 0 still adds its accuracy code, but not to the count or the largest
      // offset, so count can be below the group size.
      if (ts->filteredOffset != 0) {
        ++a.count;
        a.max_abs_offset =
            std::max(a.max_abs_offset, std::chrono::nanoseconds(SaturatingAbs(ts->filteredOffset)));
      }
    }
  }
  return a;
}

std::vector<ElectionCandidate> GroupQueries::GetSourceCandidates() const {
  std::vector<ElectionCandidate> primary, secondary;
  std::lock_guard lk(s_.mu);
  for (const auto& [key, ts] : s_.sources) {
    ElectionCandidate c;
    c.Protocol = ts->protocol;
    c.URI = ts->ifname;
    // A source without an interface stands for the system clock. Priority and Clock keep their
    // defaults here.
    c.Device = ts->ifname.empty() ? sources::kSystemClockName : ts->ifname;
    c.Offset = ts->filteredOffset;
    c.LinkedDevice = ts->nmeaLinkedDevice;
    c.ExtTsSrc = ts->exttssrc;
    c.TimeTraceable = ts->timeTraceable;
    c.FrequencyTraceable = ts->frequencyTraceable;
    if (ts->role == PRIMARY_SOURCE) primary.push_back(std::move(c));
    if (ts->role == SECONDARY_SOURCE) secondary.push_back(std::move(c));
  }
  // Secondary candidates are returned only when no primary is filed; the two are never mixed.
  return primary.empty() ? secondary : primary;
}

ExtTsLookup GroupQueries::getNMEAExtTsValueForLinkedDevice(const std::string& device) const {
  std::string search = device;
  if (device.rfind("ocp", 0) == 0) {
    // The closing colon makes the device name match whole: "ocp1" searches for
    // "nmea(ocp_timecard):ocp1:", which a key with "ocp10" does not contain.
    search = fmt::format("{}:{}:", ProtocolLabel(sources::NMEA, sources::DV_OCP_TIMECARD), device);
  }
  std::lock_guard lk(s_.mu);
  for (const auto& [key, ts] : s_.sources) {
    bool nmea =
        key.find("nmea") != std::string::npos || key.find("openhalvecta") != std::string::npos;
    if (nmea && key.find(search) != std::string::npos) return {ts->exttssrc, {}};
  }
  return {-1, fmt::format("unable to find NMEA device with ParentURI: {}", device)};
}

}  // namespace quorvane::servo::offsets
