// The status views of the HTTP server: the latest status of every time source (written by the
// servo every 10 s) and the unicast master table (written by the PTP engine after each best-master
// selection). The HTTP server reads them through StatusSnapshotSource and never reaches into the
// producers, and the producers never see the server: this library depends on neither.
//
// A snapshot is a whole immutable list swapped under one lock. Writers build a fresh list and hand
// it over; readers copy the pointer under the lock and encode outside it, so the lock is held for a
// pointer copy only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/result.h"
#include "logging/clock_events.h"

namespace quorvane::http_server {

// One foreign clock of the PTP engine as the master table shows it.
struct UnicastMaster {
  std::string SrcIP;
  std::string Iface;
  std::uint8_t PTPDomain = 0;
  bool BestMaster = false;
  std::string PortID;  // written form, see FormatPortID
  std::uint8_t ClockClass = 0;
  std::uint8_t ClockAccuracy = 0;
  std::uint16_t OffsetScaledLogVarinace = 0;
};

using TimeSourcesStatus = std::shared_ptr<const std::vector<logging::TimeSourceLogEntry>>;
using UnicastMasters = std::shared_ptr<const std::vector<UnicastMaster>>;

// The master table record; a null list was never written.
struct UnicastMasterTable {
  UnicastMasters Masters;
};

// "{001B21FFFE010203}:999": the clock identity's 16 upper-case hex digits in braces, the port.
std::string FormatPortID(std::uint64_t clock_identity, std::uint16_t port_number);

// What the HTTP server reads. A null list means "never written".
class StatusSnapshotSource {
 public:
  virtual ~StatusSnapshotSource() = default;
  virtual TimeSourcesStatus GetHTTPTimeSourcesStatus() const = 0;
  virtual UnicastMasterTable GetHTTPUMT() const = 0;
};

class StatusSnapshots : public StatusSnapshotSource {
 public:
  StatusSnapshots() = default;
  StatusSnapshots(const StatusSnapshots&) = delete;
  StatusSnapshots& operator=(const StatusSnapshots&) = delete;

  void SetHTTPTimeSourcesStatus(std::vector<logging::TimeSourceLogEntry> list);
  void SetHTTPUMT(std::vector<UnicastMaster> list);
  TimeSourcesStatus GetHTTPTimeSourcesStatus() const override;
  UnicastMasterTable GetHTTPUMT() const override;

 private:
  mutable std::mutex mu_;  // httpLock; never held with any other lock
  TimeSourcesStatus time_sources_;
  UnicastMasters masters_;
};

// The process-wide snapshots.
StatusSnapshots& GetStatusSnapshots();

// Writers on the process-wide snapshots. They store nothing unless
// clock_sync.advanced.http.enable is on; producers should check HTTPSnapshotsEnabled() before
// building a list at all.
bool HTTPSnapshotsEnabled();
void SetHTTPTimeSourcesStatus(std::vector<logging::TimeSourceLogEntry> list);
void SetHTTPUMT(std::vector<UnicastMaster> list);

// JSON values in the served key order. A null list is JSON null.
Result<nlohmann::ordered_json> TimeSourcesStatusJSON(const TimeSourcesStatus& list);
nlohmann::ordered_json UnicastMasterTableJSON(const UnicastMasterTable& table);

// RFC 3339 with up to nine fraction digits and the local zone offset of `t` ("Z" when zero);
// fails for years outside 0..9999, which RFC 3339 cannot write.
Result<std::string> FormatLocalRFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace quorvane::http_server
