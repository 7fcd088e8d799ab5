// The read side of the receivers' state: the process-wide receiver registries and the reports the
// config-sync telemetry and inventory are built from. Without a receiver driver the registries
// stay empty and every reader returns its empty result.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clocksync/clients/gnss/device.h"
#include "common/result.h"

namespace quorvane::gnss {

using TimePoint = std::chrono::system_clock::time_point;

// The default place of the saved receiver position.
inline constexpr const char* kPositionFile = "/etc/quorvane/gnss_position.json";
// Observations older than this give no band report.
inline constexpr std::chrono::seconds kBandsStaleAfter{120};

struct ReceiverIdentity {
  std::string Uri;
  std::string Protocol;
  std::string Model;
  std::string DeviceID;
  std::string SecUniqIDHex;
  bool operator==(const ReceiverIdentity&) const = default;
};

struct GNSSBandsSystem {
  std::string System;
  std::vector<std::string> Bands;
  int DualSats = 0;
};

struct GNSSBandsReport {
  std::string Uri;
  std::string DeviceID;
  std::string Source;  // "rawx" or "nav_sig"
  TimePoint ObservedAt{};
  std::string Verdict;  // "pass" or "fail"
  std::vector<GNSSBandsSystem> Systems;
};

struct PPPAppliedReport {
  std::string Day;
  std::string Tier;
  std::string Verdict;
  TimePoint AppliedAt{};
  bool HighPrecisionHonoured = false;
};

struct PPPReport {
  std::string Uri;
  std::string DeviceID;
  std::string Source;  // "config", "ppp" or "survey-in"
  std::optional<PPPAppliedReport> Applied;
  std::optional<PPPCheck> LastCheck;
};

struct SecurityReport {
  std::string Uri;
  std::optional<bool> Jamming;
  std::optional<bool> Spoofing;
  std::optional<bool> OSNMAFailed;
};

// The provenance of a precise position in the saved-position file (its "PPP" member).
struct SavedPPP {
  std::string Device;
  std::string Day;
  std::string Tier;
  std::string Verdict;
  TimePoint AppliedAt{};
  bool HighPrecisionHonoured = false;
};

// What the reports read of the saved-position file.
struct SavedPosition {
  std::optional<SavedPPP> PPP;
};

// Decodes the saved-position file's text. Refused: text that is not a JSON object, a "PPP"
// member that is not an object or whose fields have the wrong types or an unreadable time.
Result<SavedPosition> DecodeSavedPosition(std::string_view json);
// Reads and decodes the file at `path`.
Result<SavedPosition> LoadPosition(const std::string& path = kPositionFile);

// The per-receiver steps, exposed for tests.
std::optional<GNSSBandsReport> BandsReport(const UbloxGNSSDevice& device, TimePoint now);
std::optional<PPPReport> MakePPPReport(const UbloxGNSSDevice& device,
                                       const std::optional<SavedPosition>& saved);
SecurityReport MakeSecurityReport(UbloxGNSSDevice& device);

// The band report of the active receiver at `now`; nullopt without one or without a fresh
// observation.
std::optional<GNSSBandsReport> GnssBandsReport(TimePoint now);
// One per precise-position reporter with a device identity, ascending by Uri. `position_path` is
// the saved-position file (a parameter so that tests never touch /etc).
std::vector<PPPReport> PPPReports(const std::string& position_path = kPositionFile);
// One per security reporter, ascending by Uri; reading clears the latches it reports.
std::vector<SecurityReport> SecurityReports();
struct SatCount {
  int in_view = 0;
  int used = 0;
};
// The active receiver's satellites in view and used; nullopt without one.
std::optional<SatCount> GnssSatCounts();
// The active receiver's satellites in view by constellation; nullopt without one.
std::optional<std::map<std::string, int>> GnssSatsByConstellation();
// The identities that have a DeviceID, ascending by Uri.
std::vector<ReceiverIdentity> ReceiverIdentities();
// Called after a new or changed identity is stored; an empty function clears it. Once the call
// that clears it returns, the old listener is not running and will not run again.
void SetReceiverIdentityListener(std::function<void()> listener);

// Registry operations, used by Register / Unregister (driver.h).
// Stores the identity; true when it was new or changed (the listener has then been called).
bool StoreReceiverIdentity(const ReceiverIdentity& identity);
void AddPPPReporter(const std::shared_ptr<UbloxGNSSDevice>& device);
void AddSecurityReporter(const std::shared_ptr<UbloxGNSSDevice>& device);
void RemoveReceiver(const std::string& uri);

}  // namespace quorvane::gnss
