// One u-blox receiver on a serial link: what the rest of the agent may ask of it (callbacks for its
// reports, acknowledged configuration sets, finished frames with or without an acknowledgement)
// and the state its driver keeps for the report readers (reports.h).
//
// This build has no receiver driver: no device is created at run time and GnssClient() stays
// empty. The driver side below (SetSerialPort, Deliver*, HandleAck, the state setters) is what a
// driver, or the test double, calls.
//
// Lock order: process_one_mu_ -> write_mu_ -> queue_mu_. A callback slot's mutex is held while its
// callback runs (so a setter that clears it returns only when no call is in flight); it may be
// taken with write_mu_ held (the double answers from inside a write), never the other way.
// ubx_mu_, security_mu_, rawx_mu_, pvt_mu_, sats_mu_ and hooks_mu_ are leaves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clocksync/clients/gnss/ubx/frame.h"
#include "clocksync/clients/gnss/ubx/payloads.h"
#include "common/clock.h"
#include "common/result.h"
#include "common/stop_signal.h"
#include "logging/logger.h"

namespace quorvane::gnss {

// The serial link, written to. Each call takes one whole frame; the device serialises the calls.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual Status Write(ubx::ByteView frame) = 0;
};

enum class ConfirmedCommandStatus : int {
  Queued = 0,
  Running = 1,
  Success = 2,
  Failure = 3,
  TimedOut = 4,
};
// "Queued", "Running", "Success", "Failure", "Timed Out"; any other value "Unknown".
std::string_view String(ConfirmedCommandStatus s);

// A frame sent and then watched for ACK-ACK / ACK-NAK of its class and ID.
struct ConfirmedCommand {
  const ubx::UBXMessage* Message = nullptr;  // owned by the caller for the command's duration
  ConfirmedCommandStatus Status = ConfirmedCommandStatus::Queued;
  std::chrono::nanoseconds Timeout{std::chrono::seconds(1)};
};

// How many times a confirmed command looks at its status, and how long it sleeps in between: no
// command waits much longer than 5 s whatever its time-out.
inline constexpr int kConfirmedPolls = 50;
inline constexpr std::chrono::milliseconds kConfirmedPollInterval{100};
inline constexpr std::chrono::seconds kConfigSetTimeout{1};

struct SecOsnmaWindowSummary {
  uint8_t AuthSVs = 0;
  bool TeslaAuth = false;
  bool DSMAuth = false;
  std::vector<ubx::UBXSecOsnmaSVAuth> SVAuth;
};

// The copy of the security state that readers look at.
struct GnssSecuritySnapshot {
  SecOsnmaWindowSummary OsnmaWindowSummary;
};

// Conditions whose presence ("yes") or absence ("no") the receiver reports; each side latches
// until the next security report.
enum class SecurityCondition { kJamming, kSpoofing, kOSNMAFailed };

// The result of the last precise-position check (PPPCheckReport of the reports).
struct PPPCheck {
  std::chrono::system_clock::time_point CheckedAt{};
  std::string Outcome;
  std::string Day;
  std::string Tier;
};

// One satellite in view: the constellation text the driver chose, and the talker it came from.
struct SatelliteInView {
  std::string URI;
  std::string Constellation;
  std::string TalkerID;
};

class UbloxGNSSDevice {
 public:
  using OSNMACallback = std::function<void(int)>;
  using NavTimeTrustedCallback = std::function<void(const ubx::UbxNavTimeTrustedPayload&)>;
  using NavPvtCallback = std::function<void(const ubx::UBXNavPvtPayload&)>;
  using NavTimeUTCCallback = std::function<void(const ubx::UBXNavTimeUTCPayload&)>;
  using MonVerCallback = std::function<void()>;
  using MGAAckCallback = std::function<void(const ubx::UBXMGAAckPayload&)>;
  using SecSigCallback = std::function<void(const ubx::UBXSecSigPayload&)>;
  using SecOsnmaCallback = std::function<void(const ubx::UBXSecOsnmaPayload&)>;
  using SecSiglogCallback = std::function<void(const ubx::UBXSecSiglogPayload&)>;

  // `clock` paces the confirmed commands' polls and time-outs; it must outlive the device.
  UbloxGNSSDevice(std::string uri, Clock& clock, logging::Logger logger);
  ~UbloxGNSSDevice();
  UbloxGNSSDevice(const UbloxGNSSDevice&) = delete;
  UbloxGNSSDevice& operator=(const UbloxGNSSDevice&) = delete;

  const std::string& Uri() const { return uri_; }

  // ---- Callbacks. Each replaces its slot; an empty function clears it. ----
  void SetOSNMACallback(OSNMACallback cb);
  void SetNavTimeTrustedCallback(NavTimeTrustedCallback cb);
  void SetNavPvtCallback(NavPvtCallback cb);
  void SetNavTimeUTCCallback(NavTimeUTCCallback cb);
  void SetMonVerCallback(MonVerCallback cb);
  void SetMGAAckCallback(MGAAckCallback cb);
  void SetSecSigCallback(SecSigCallback cb);
  void SetSecOsnmaCallback(SecOsnmaCallback cb);
  void SetSecSiglogCallback(SecSiglogCallback cb);

  // ---- Acknowledged configuration sets (1 s time-out each). ----
  ConfirmedCommandStatus EnableGalileoOSNMA(bool enable);
  ConfirmedCommandStatus SetNavspgOnlyAuthdata(bool enable);
  ConfirmedCommandStatus SetNav2NavspgOnlyAuthdata(bool enable);
  // Both of the above, the second only when the first succeeded.
  ConfirmedCommandStatus SetOnlyAuthenticatedNavData(bool enable);
  ConfirmedCommandStatus SetOsnmaTimesync(bool enable);
  ConfirmedCommandStatus EnableRxmSfrbxOutput(uint8_t rate);
  ConfirmedCommandStatus EnableMGAAckAiding(bool enable);

  // A finished frame, no acknowledgement awaited: "serial port not initialized", "failed to write
  // to serial port: ...".
  Status SendRawUBX(ubx::ByteView frame);
  // A finished frame watched for its acknowledgement. The error is set only for a frame that
  // NewRawUBXMessage refuses ("invalid UBX message: ..."), with Failure.
  Result<ConfirmedCommandStatus> SendRawUBXConfirmed(ubx::ByteView frame,
                                                     std::chrono::nanoseconds timeout);
  // Runs one command: sends its frame and waits for its answer, one command per receiver at a
  // time.
  ConfirmedCommandStatus ProcessConfirmedCommand(ConfirmedCommand& cmd);

  // Clears the latched data-signature authentication (OSNMA switched off).
  void ResetOSNMADSMAuthLatched();
  // A trust bridge drives OSNMA on this receiver; false also clears the six security latches.
  void SetOSNMABridgeActive(bool active);
  bool OSNMABridgeActive() const;

  // ---- Driver side. ----
  // The serial link; null closes it.
  void SetSerialPort(std::shared_ptr<FrameSink> sink);
  // The receiver model (ubx::MODULE_*), from its MON-VER reply.
  void SetModule(int module);
  int Module() const;
  // Prints a line on standard output for each raw frame sent.
  void SetDebug(bool debug);
  // The label of the last configuration command sent.
  std::string LastCommand() const;
  // ACK-ACK (ack true) or ACK-NAK for (cls, id): settles the command in flight when it matches.
  void HandleAck(bool ack, uint8_t cls, uint8_t id);
  // Hands a decoded report to its callback (none set: dropped).
  void DeliverOSNMAProgress(int authenticated_svs);
  void DeliverNavTimeTrusted(const ubx::UbxNavTimeTrustedPayload& p);
  void DeliverNavPvt(const ubx::UBXNavPvtPayload& p);
  void DeliverNavTimeUTC(const ubx::UBXNavTimeUTCPayload& p);
  void DeliverMonVer();
  void DeliverMGAAck(const ubx::UBXMGAAckPayload& p);
  void DeliverSecSig(const ubx::UBXSecSigPayload& p);
  void DeliverSecOsnma(const ubx::UBXSecOsnmaPayload& p);
  void DeliverSecSiglog(const ubx::UBXSecSiglogPayload& p);
  // Ends confirmed commands' waits at once (the receiver is going away).
  void Close();

  // ---- State kept for the report readers. ----
  using TimePoint = std::chrono::system_clock::time_point;
  void StoreRawx(ubx::UbxRxmRawxPayload p, TimePoint at);
  // A fresh arrival time with no payload kept (a payload that failed to decode).
  void StoreRawxTimestamp(TimePoint at);
  void StoreNavSig(ubx::UbxNavSigPayload p, TimePoint at);
  void SetUniqueID(std::string id, std::string conflict);
  void SetFixedPositionConfigured(bool fixed);
  void SetPPPLastCheck(std::optional<PPPCheck> check);
  void LatchSecurity(SecurityCondition c, bool present);
  void SetSecOsnmaWindow(SecOsnmaWindowSummary summary, bool dsm_auth_latched);
  void SetSatInView(const std::string& key, SatelliteInView sat);
  void ClearSatsInView();
  void SetNavPvtNumSV(uint8_t n);

  // ---- Readers. ----
  int SatsInViewCount() const;
  int SatsUsedCount() const;
  std::map<std::string, int> SatsInViewByConstellation() const;
  bool FixedPositionFromConfig() const;
  // The unique identity when one is known without conflict.
  std::optional<std::string> PPPDeviceID() const;
  GnssSecuritySnapshot SecuritySnapshot() const;
  bool DSMAuthLatched() const;

  struct RawxState {
    std::optional<ubx::UbxRxmRawxPayload> payload;
    std::optional<TimePoint> at;
  };
  RawxState Rawx() const;
  struct NavSigState {
    std::optional<ubx::UbxNavSigPayload> payload;
    std::optional<TimePoint> at;
  };
  NavSigState NavSig() const;
  std::optional<PPPCheck> PPPLastCheck() const;
  struct SecurityLatches {
    bool jam_yes = false, jam_no = false, spoof_yes = false, spoof_no = false,
         osnma_fail_yes = false, osnma_fail_no = false;
  };
  // The latches, cleared by the read.
  SecurityLatches TakeSecurityLatches();

 private:
  template <typename Fn>
  struct Slot {
    std::mutex mu;
    Fn fn;
  };
  ConfirmedCommandStatus ConfigSet(ubx::UBXMessage& msg, std::string_view label);
  void WriteBytesToSerialPort(ubx::ByteView frame);
  Status WriteFrame(ubx::ByteView frame);
  uint8_t Layers() const;
  // Fires the command's time-out when its moment has come; queue_mu_ held.
  void FireTimerIfDueLocked();

  const std::string uri_;
  Clock& clock_;
  logging::Logger logger_;
  StopSignal closing_;

  mutable std::mutex write_mu_;
  std::shared_ptr<FrameSink> serial_port_;  // guarded by write_mu_
  std::atomic<bool> debug_{false};
  std::atomic<int> module_{ubx::MODULE_NOT_PROBED};

  mutable std::mutex ubx_mu_;
  std::string ubx_last_command_;

  // The confirmed-command queue: process_one_mu_ held for a whole command; queue_mu_ over the
  // command in flight, its status and its timer.
  std::mutex process_one_mu_;
  std::mutex queue_mu_;
  ConfirmedCommand* current_ = nullptr;
  std::optional<Clock::Mono> timer_deadline_;

  Slot<OSNMACallback> osnma_cb_;
  Slot<NavTimeTrustedCallback> nav_time_trusted_cb_;
  Slot<NavPvtCallback> nav_pvt_cb_;
  Slot<NavTimeUTCCallback> nav_time_utc_cb_;
  Slot<MonVerCallback> mon_ver_cb_;
  Slot<MGAAckCallback> mga_ack_cb_;
  Slot<SecSigCallback> sec_sig_cb_;
  Slot<SecOsnmaCallback> sec_osnma_cb_;
  Slot<SecSiglogCallback> sec_siglog_cb_;

  mutable std::mutex security_mu_;
  bool sec_osnma_dsm_auth_ = false;
  SecOsnmaWindowSummary sec_osnma_window_;
  GnssSecuritySnapshot security_snapshot_;
  SecurityLatches latches_;
  bool osnma_bridge_active_ = false;
  std::optional<ubx::UbxNavSigPayload> last_nav_sig_;
  std::optional<TimePoint> last_nav_sig_at_;

  mutable std::mutex rawx_mu_;
  std::optional<ubx::UbxRxmRawxPayload> last_rawx_;
  std::optional<TimePoint> last_rawx_at_;
  std::string unique_id_;
  std::string unique_id_conflict_;
  bool fixed_position_configured_ = false;
  std::optional<PPPCheck> ppp_last_check_;

  mutable std::mutex pvt_mu_;
  uint8_t last_nav_pvt_num_sv_ = 0;

  mutable std::mutex sats_mu_;
  std::map<std::string, SatelliteInView> sats_in_view_;
};

// The active receiver, or null (always null at run time on this platform).
std::shared_ptr<UbloxGNSSDevice> GnssClient();
void SetGnssClient(std::shared_ptr<UbloxGNSSDevice> device);

// The two hooks through which an operator command could switch OSNMA on or off. The controller
// sets them when it is created and clears them (two empty hooks) when it stops.
using OSNMACLIHandler = std::function<Status()>;
void SetOSNMACLIHandlers(OSNMACLIHandler enable, OSNMACLIHandler disable);
std::pair<OSNMACLIHandler, OSNMACLIHandler> OSNMACLIHandlers();

// Lower-case system name to constellation bit ("gps" 1 ... "glonass" 32).
const std::map<std::string, uint32_t, std::less<>>& GNSSConstellations();
// Indexed UNKNOWN 0, GPS 1, GLONASS 2, GALILEO 3, BEIDOU 4, QZSS 5, IRNSS 6, SBAS 7, IMES 8.
std::string_view GNSSSystemName(int index);
// NMEA talker ID to system name; empty for talkers not in the table.
std::string_view GNSSTalker(std::string_view talker);

}  // namespace quorvane::gnss
