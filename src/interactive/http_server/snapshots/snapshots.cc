#include "interactive/http_server/snapshots/snapshots.h"

#include <fmt/format.h>

#include <ctime>
#include <utility>

#include "common/gofmt.h"
#include "config/access.h"
#include "config/identity.h"

namespace quorvane::http_server {
namespace {

using nlohmann::ordered_json;

// Peer identity keys in the record's own order (the event form sorts them).
ordered_json IdentityJSON(const config::Identity& identity) {
  ordered_json out;
  out["id"] = identity.id;
  out["data"] = identity.data;
  out["associations"] = identity.associations;
  out["json_data"] = identity.json_data;
  out["json_associations"] = identity.json_associations;
  return out;
}

}  // namespace

std::string FormatPortID(std::uint64_t clock_identity, std::uint16_t port_number) {
  return fmt::format("{{{:016X}}}:{}", clock_identity, port_number);
}

void StatusSnapshots::SetHTTPTimeSourcesStatus(std::vector<logging::TimeSourceLogEntry> list) {
  // Built outside the lock: the lock only covers the exchange of the pointer.
  auto fresh = std::make_shared<const std::vector<logging::TimeSourceLogEntry>>(std::move(list));
  TimeSourcesStatus old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(time_sources_, std::move(fresh));
  }
  // `old` may be the last reference: freed here, after the lock.
}

void StatusSnapshots::SetHTTPUMT(std::vector<UnicastMaster> list) {
  auto fresh = std::make_shared<const std::vector<UnicastMaster>>(std::move(list));
  UnicastMasters old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(masters_, std::move(fresh));
  }
}

TimeSourcesStatus StatusSnapshots::GetHTTPTimeSourcesStatus() const {
  std::lock_guard lk(mu_);
  return time_sources_;
}

UnicastMasterTable StatusSnapshots::GetHTTPUMT() const {
  std::lock_guard lk(mu_);
  return UnicastMasterTable{masters_};
}

StatusSnapshots& GetStatusSnapshots() {
  static auto* snapshots = new StatusSnapshots;
  return *snapshots;
}

bool HTTPSnapshotsEnabled() { return config::GetAppConfig().clock_sync.advanced.http.enable; }

void SetHTTPTimeSourcesStatus(std::vector<logging::TimeSourceLogEntry> list) {
  if (HTTPSnapshotsEnabled()) GetStatusSnapshots().SetHTTPTimeSourcesStatus(std::move(list));
}

void SetHTTPUMT(std::vector<UnicastMaster> list) {
  if (HTTPSnapshotsEnabled()) GetStatusSnapshots().SetHTTPUMT(std::move(list));
}

Result<std::string> FormatLocalRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  std::tm tm{};
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  if (localtime_r(&tt, &tm) == nullptr) return MakeError("time out of range");
  const long year = static_cast<long>(tm.tm_year) + 1900;
  if (year < 0 || year > 9999) {
    return MakeError("Time.MarshalJSON: year outside of range [0,9999]");
  }
  const long off = tm.tm_gmtoff;
  // The UTC form of the shifted time has the local wall clock digits; only the zone differs.
  std::string out = FormatRFC3339Nano(t + seconds(off));
  if (off == 0) return out;
  out.pop_back();  // 'Z'
  const long mag = off < 0 ? -off : off;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", off < 0 ? '-' : '+', mag / 3600,
                 (mag / 60) % 60);
  return out;
}

Result<ordered_json> TimeSourcesStatusJSON(const TimeSourcesStatus& list) {
  if (!list) return ordered_json(nullptr);
  ordered_json out = ordered_json::array();
  for (const auto& e : *list) {
    ordered_json row;
    row["source"] = e.Source;
    row["log_name"] = e.LogSource;
    if (!e.ConfiguredLogSource.empty()) row["configured_name"] = e.ConfiguredLogSource;
    row["protocol"] = e.Protocol;
    row["priority"] = e.Type;
    // Source minus host, as every offset the agent shows: positive when the source is ahead
    // (ptp4l and chrony print the opposite sign). A PTP source's warm-up reports carry 0 here
    // and in path_delay_ns.
    row["offset_ns"] = e.Offset;
    row["path_delay_ns"] = e.OnewayDelay;
    row["ema_ns"] = e.EMA;
    row["rms_ns"] = e.RawRMS;
    row["monitor_only"] = e.MonitorOnly;
    row["filtered"] = e.Filtered;
    auto ts = FormatLocalRFC3339Nano(e.LocalTs);
    if (!ts.ok()) return ts.error();
    row["update_time"] = std::move(*ts);
    row["peer_identity"] = e.Identity ? IdentityJSON(*e.Identity) : ordered_json(nullptr);
    out.push_back(std::move(row));
  }
  return out;
}

ordered_json UnicastMasterTableJSON(const UnicastMasterTable& table) {
  ordered_json out;
  if (!table.Masters) {
    out["masters"] = nullptr;
    return out;
  }
  ordered_json& rows = out["masters"] = ordered_json::array();
  for (const auto& m : *table.Masters) {
    ordered_json row;
    row["src_ip"] = m.SrcIP;
    row["src_interface"] = m.Iface;
    row["ptp_domain"] = m.PTPDomain;
    row["is_master"] = m.BestMaster;
    row["port_id"] = m.PortID;
    row["clock_class"] = m.ClockClass;
    row["clock_accuracy"] = m.ClockAccuracy;
    row["offset_scaled_log_varinace"] = m.OffsetScaledLogVarinace;
    rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace quorvane::http_server
