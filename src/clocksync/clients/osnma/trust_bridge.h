// The OSNMA trust bridge: keeps a GNSS receiver supplied with the Galileo OSNMA trust material
// (Merkle tree root, public key, trusted time) fetched from the trust proxy, switches the
// receiver's OSNMA settings, watches whether it authenticates signals, and polls its security
// reports in background loops.
//
// Cancellation: every operation runs under a Context whose stop signal is the controller's (or a
// test's). The bridge's own `done_` ends the loops on Stop; a poll's 3 s wait and an MGA-ACK wait
// end on the context only, so a loop stopped by `done_` alone finishes its action first.
//
// Lock order: operation_mu_ -> mu_. mu_ is never held across a frame write or a confirmed
// command (the receiver's flag setter and callback setters excepted, which only store);
// operation_mu_ is held for a whole injection pass, SetEnabled and each start-up retry attempt.
// The report queues' own mutexes are leaves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "clocksync/clients/gnss/device.h"
#include "clocksync/clients/gnss/ubx/payloads.h"
#include "clocksync/clients/osnma/context.h"
#include "clocksync/clients/osnma/report_queue.h"
#include "clocksync/clients/osnma/trust_material.h"
#include "common/clock.h"
#include "common/result.h"
#include "common/stop_signal.h"
#include "logging/logger.h"

namespace quorvane::osnma {

using gnss::UbloxGNSSDevice;

// The bridge's own defaults, kept when the configuration leaves a value empty or non-positive.
inline constexpr const char* kDefaultProxyURL = "http://127.0.0.1:8080";
inline constexpr std::int64_t kDefaultRetryAttempts = 3;

// The bridge settings. Built from clock_sync.trust_bridge (enabled, proxy URL, retry attempts)
// and the configured signal tokens; the rest keep their defaults.
struct BridgeSettings {
  bool enabled = false;
  std::string proxy_url = kDefaultProxyURL;
  std::chrono::nanoseconds poll_interval = std::chrono::hours(24);
  std::chrono::nanoseconds time_trusted_poll_interval = std::chrono::seconds(1);
  std::chrono::nanoseconds trusted_time_inject_interval = std::chrono::hours(6);
  std::chrono::nanoseconds trusted_time_bootstrap_base = std::chrono::seconds(30);
  std::chrono::nanoseconds sec_osnma_poll_interval = std::chrono::seconds(1);  // unused
  std::chrono::nanoseconds http_timeout = std::chrono::seconds(30);
  std::int64_t retry_attempts = kDefaultRetryAttempts;             // unused
  std::chrono::nanoseconds retry_delay = std::chrono::minutes(5);  // unused
  bool force_update = false;
  std::vector<std::string> signals;  // GNSSSignalTokens of the configuration
};

// One decoded MGA-ACK-DATA0.
struct MGAAckResult {
  bool Accepted = false;
  uint8_t InfoCode = 0;
  std::string InfoMsg;
  uint8_t MsgId = 0;
};

// What the controller drives; the trust bridge below, or a test's stand-in.
class Bridge {
 public:
  virtual ~Bridge() = default;
  // Binds `receiver` and starts under `ctx` (the controller's context).
  virtual Status Start(const StopSignal& ctx, std::shared_ptr<UbloxGNSSDevice> receiver) = 0;
  virtual Status Stop() = 0;
  virtual Status SetEnabled(const StopSignal& ctx, bool on) = 0;
};

class TrustBridge final : public Bridge {
 public:
  // `clock` times every wait, ticker and "current system time" of the bridge.
  TrustBridge(BridgeSettings settings, Clock& clock, logging::Logger logger,
              std::string cache_path = kTrustAnchorCachePath);
  ~TrustBridge() override;

  // "proxy_url is required" for an empty proxy URL.
  static Result<std::unique_ptr<TrustBridge>> New(BridgeSettings settings, Clock& clock,
                                                  logging::Logger logger,
                                                  std::string cache_path = kTrustAnchorCachePath);

  // Bridge: SetGNSSDevice, then StartBound.
  Status Start(const StopSignal& ctx, std::shared_ptr<UbloxGNSSDevice> receiver) override;
  // Clears `running`, drops the receiver's bridge-active flag, closes `done` once and joins the
  // loops, then the background authentication checks (which end at once when the context they
  // were started under is cancelled, as the controller does before calling this).
  Status Stop() override;
  Status SetEnabled(const StopSignal& ctx, bool on) override;

  // Binds the receiver: the previous one's flag goes false first, the new one gets its flag and
  // the nine report callbacks.
  void SetGNSSDevice(std::shared_ptr<UbloxGNSSDevice> receiver);
  // "GNSS device not set" without a receiver; else one injection pass, one status pass, the
  // loops, and then `running`.
  Status StartBound(const StopSignal& ctx);

  // The injection pass and its parts.
  Status FetchAndInject(const Context& ctx);
  Status InjectTrustedTimeFromProxy(const Context& ctx);
  Status InjectTrustAnchor(const TrustAnchorData& anchor);
  Status InjectTimeUTC(const Context& ctx, int8_t leap_seconds, uint16_t accuracy_seconds);
  Status EnableMGAAckAiding();
  Status EnableOSNMA();
  Status DisableOSNMA();
  Status EnableOsnmaTimesync();
  Status DisableOsnmaTimesync();
  Status EnableRxmSfrbx();
  Status WaitForMGAAck(const Context& ctx, std::string_view description);
  Status VerifyAuthentication(const Context& ctx);

  // Status polls.
  void PollOSNMAStatus(const Context& ctx);
  void PollCfgGalUseOSNMA(const Context& ctx);
  void PollNavTimeTrusted(const Context& ctx);
  std::optional<gnss::ubx::UBXSecOsnmaPayload> PollSecOsnma(const Context& ctx);
  void PollSecSig(const Context& ctx);
  void PollNavPvt(const Context& ctx);
  void PollNavTimeUTC(const Context& ctx);
  void PollSecSiglog(const Context& ctx);
  Status PollNavSigStatus();
  Status PollNavSatStatus();
  void LogSecOsnmaStatus(const gnss::ubx::UBXSecOsnmaPayload& report);

  // Settings readers.
  bool IsEnabled() const;
  bool HasTrustedTime() const { return material_.CurrentTrustedTime().has_value(); }
  bool Running() const;
  int OsnmaAuthCount() const;
  BridgeSettings Settings() const;
  TrustMaterial& material() { return material_; }

 private:
  std::shared_ptr<UbloxGNSSDevice> Device() const;
  static void ClearCallbacks(UbloxGNSSDevice& d);
  void SetEnabledFlag(bool on);
  void SyncDeviceBridgeActive();
  void DeactivateDevice();
  void NotifyOSNMAAuthenticated(int count);
  void DrainMGAAckChan() { mga_ack_chan_.Drain(); }
  Status SendUBXMessage(const gnss::ubx::Bytes& frame, std::string_view description);
  Status SendUBXMessageConfirmed(const gnss::ubx::Bytes& frame, std::string_view description,
                                 std::chrono::nanoseconds timeout);
  void PollOsnmaProgress(const Context& ctx, int n);
  void StartBackgroundCheck(const Context& ctx);

  // One empty-payload poll and its 3 s wait for the report in `queue`.
  template <typename T>
  std::optional<T> PollReport(const Context& ctx, uint8_t cls, uint8_t id, ReportQueue<T>& queue,
                              std::string_view send_failure, std::string_view timed_out, bool warn);

  // The loops: a ticker of `period` running `action` until `done_` or the context ends.
  template <typename Action>
  void TickLoop(const StopSignal& ctx, std::chrono::nanoseconds period, Action action);
  void BootstrapTrustedTimeRetryLoop(const StopSignal& ctx);

  Clock& clock_;
  logging::Logger logger_;
  TrustMaterial material_;  // the current anchor and trusted time; its own lock is a leaf

  std::mutex operation_mu_;
  mutable std::shared_mutex mu_;  // guards settings_, device_, running_
  BridgeSettings settings_;
  std::shared_ptr<UbloxGNSSDevice> device_;
  bool running_ = false;

  StopSignal done_;
  std::vector<std::jthread> loops_;  // started by StartBound, joined by Stop
  std::mutex stop_mu_;               // makes Stop's work happen once

  struct Check {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex checks_mu_;
  std::vector<Check> checks_;

  mutable std::mutex auth_count_mu_;
  int osnma_auth_count_ = 0;

  ReportQueue<bool> osnma_verified_;
  ReportQueue<bool> ping_chan_;
  ReportQueue<MGAAckResult> mga_ack_chan_;
  ReportQueue<gnss::ubx::UBXSecSigPayload> sec_sig_chan_;
  ReportQueue<gnss::ubx::UBXSecOsnmaPayload> sec_osnma_chan_;
  ReportQueue<gnss::ubx::UbxNavTimeTrustedPayload> nav_time_trusted_chan_;
  ReportQueue<gnss::ubx::UBXSecSiglogPayload> sec_siglog_chan_;
  ReportQueue<gnss::ubx::UBXNavPvtPayload> nav_pvt_chan_;
  ReportQueue<gnss::ubx::UBXNavTimeUTCPayload> nav_time_utc_chan_;
};

// The key type of a compressed point: "P-256" in the text gives 1, else "P-521" gives 3; with
// neither, a 67-byte point is P-521 (3) and any other P-256 (1).
uint8_t DerivePubKeyType(const std::optional<std::string>& pk_type, std::size_t point_length);

}  // namespace quorvane::osnma
