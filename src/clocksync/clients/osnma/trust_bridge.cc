/*
 * Supplies a GNSS receiver with Galileo OSNMA trust anchors and trusted time, and polls it for its
 * authentication status. Start binds the receiver, makes one injection pass and one status pass on
 * the caller's thread, then starts a thread for each periodic job. The receiver's callbacks only
 * fill small queues; a poll or an acknowledgement wait empties them. mu_ guards the device
 * pointer, the settings and the running flag, operation_mu_ serializes FetchAndInject, the
 * bootstrap retry and SetEnabled, and stop_mu_ orders Stop against the creation of the loops.
 */
#include "clocksync/clients/osnma/trust_bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "clocksync/clients/gnss/ubx/conf.h"
#include "clocksync/clients/gnss/ubx/mga.h"
#include "clocksync/clients/gnss/ubx/valset.h"
#include "common/ticker.h"

namespace quorvane::osnma {
namespace {

namespace ubx = gnss::ubx;
using gnss::ConfirmedCommandStatus;
using namespace std::chrono_literals;

// The offset between GPS time and UTC, sent with each time injection. It is a constant, read
// neither from the receiver nor from the profile, so a new leap second means a change here.
constexpr int8_t kLeapSeconds = 18;
// In seconds; used when the proxy gave no trusted-time profile to take an accuracy from.
constexpr uint16_t kDefaultTimeAccuracy = 2;
// Longer than kStatusPoll, so with a silent receiver one poll lasts beyond the 1 s period of its
// loop.
constexpr auto kPollWait = 3s;
constexpr auto kTimeUTCAckWait = 3s;
// One budget for both anchor acknowledgements together, not 5 s for each.
constexpr auto kMGAGalAckWait = 5s;
constexpr auto kVerifyDeadline = 15min;
constexpr auto kVerifyPoll = 1s;
constexpr auto kCfgQueryTimeout = 2s;
constexpr auto kStatusPoll = 1s;       // SEC-OSNMA, SEC-SIG, NAV-SIG
constexpr auto kSiglogPoll = 30s;      // SEC-SIGLOG
constexpr auto kRetryCapDefault = 6h;  // cap of the start-up retry when no re-injection period

const char* Bool(bool b) { return b ? "true" : "false"; }

// A frame with the two debug lines every built frame gets.
ubx::Bytes BuildUBXMessage(const logging::Logger& log, uint8_t cls, uint8_t id,
                           ubx::ByteView payload) {
  ubx::Bytes frame;
  ubx::AppendFrame(frame, cls, id, payload);  // payloads here are far below the 16-bit limit
  log.Debug(ubx::FrameDebugLine(frame));
  log.Debug(ubx::FrameHexDumpLine(frame));
  return frame;
}

// Maps a switch's status to its error texts; Success is no error.
Status SwitchStatus(ConfirmedCommandStatus st, std::string_view what) {
  switch (st) {
    case ConfirmedCommandStatus::Success:
      return OkStatus();
    case ConfirmedCommandStatus::Failure:
      return MakeError("{} rejected (NAK)", what);
    case ConfirmedCommandStatus::TimedOut:
      return MakeError("{} timed out — no ACK from receiver", what);
    default:
      return MakeError("{} unexpected status: {}", what, gnss::String(st));
  }
}

// Two configuration keys under one label, because a single call, SetOnlyAuthenticatedNavData,
// stands for both in the messages and logs.
constexpr std::string_view kOnlyAuth = "CFG-NAVSPG-ONLY_AUTHDATA / CFG-NAV2-NAVSPG_ONLY_AUTHDATA";

}  // namespace

// The type text wins over the length, and the length decides only when the text is absent or names
// neither curve. A compressed point is one prefix byte plus the x coordinate: 1 + 32 = 33 bytes
// for P-256, 1 + 66 = 67 for P-521. So no text and 67 bytes give P-521, while the text "P-256"
// gives P-256 whatever the length.
uint8_t DerivePubKeyType(const std::optional<std::string>& pk_type, std::size_t point_length) {
  if (pk_type) {
    if (pk_type->find("P-256") != std::string::npos) return ubx::PubKeyTypeECDSA_P256;
    if (pk_type->find("P-521") != std::string::npos) return ubx::PubKeyTypeECDSA_P521;
  }
  return point_length == 67 ? ubx::PubKeyTypeECDSA_P521 : ubx::PubKeyTypeECDSA_P256;
}

// material_ reads settings and settings_ then takes it by move. Members are initialized in the
// order the class declares them, so material_ has to be declared before settings_. The report
// queues hold one item, enough for one poll and its answer; the acknowledgement queue holds four,
// since one pass sends several messages.
TrustBridge::TrustBridge(BridgeSettings settings, Clock& clock, logging::Logger logger,
                         std::string cache_path)
    : clock_(clock),
      logger_(logger),
      material_(TrustSettings{settings.proxy_url,
                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                  settings.http_timeout),
                              settings.force_update, ""},
                clock, logger, std::move(cache_path)),
      settings_(std::move(settings)),
      osnma_verified_(clock, 1),
      ping_chan_(clock, 1),
      mga_ack_chan_(clock, 4),
      sec_sig_chan_(clock, 1),
      sec_osnma_chan_(clock, 1),
      nav_time_trusted_chan_(clock, 1),
      sec_siglog_chan_(clock, 1),
      nav_pvt_chan_(clock, 1),
      nav_time_utc_chan_(clock, 1) {}

TrustBridge::~TrustBridge() {
  (void)Stop();
  // The receiver outlives the bridge: its callbacks must not call into a destroyed one.
  if (auto d = Device()) ClearCallbacks(*d);
}

Result<std::unique_ptr<TrustBridge>> TrustBridge::New(BridgeSettings settings, Clock& clock,
                                                      logging::Logger logger,
                                                      std::string cache_path) {
  if (settings.proxy_url.empty()) return MakeError("proxy_url is required");
  return std::make_unique<TrustBridge>(std::move(settings), clock, std::move(logger),
                                       std::move(cache_path));
}

// Must mirror the callbacks set in SetGNSSDevice. Each of them captures the bridge's this, so one
// added there and forgotten here could run on a destroyed bridge.
void TrustBridge::ClearCallbacks(UbloxGNSSDevice& d) {
  d.SetOSNMACallback(nullptr);
  d.SetMonVerCallback(nullptr);
  d.SetMGAAckCallback(nullptr);
  d.SetSecSigCallback(nullptr);
  d.SetSecOsnmaCallback(nullptr);
  d.SetSecSiglogCallback(nullptr);
  d.SetNavTimeTrustedCallback(nullptr);
  d.SetNavPvtCallback(nullptr);
  d.SetNavTimeUTCCallback(nullptr);
}

// ---- settings readers and the receiver binding ----

bool TrustBridge::IsEnabled() const {
  std::shared_lock lk(mu_);
  return settings_.enabled;
}

bool TrustBridge::Running() const {
  std::shared_lock lk(mu_);
  return running_;
}

int TrustBridge::OsnmaAuthCount() const {
  std::lock_guard lk(auth_count_mu_);
  return osnma_auth_count_;
}

BridgeSettings TrustBridge::Settings() const {
  std::shared_lock lk(mu_);
  return settings_;
}

// Returns an owning copy, so callers can send slow commands without holding mu_, and the receiver
// stays alive even if another one is bound meanwhile.
std::shared_ptr<UbloxGNSSDevice> TrustBridge::Device() const {
  std::shared_lock lk(mu_);
  return device_;
}

void TrustBridge::SetEnabledFlag(bool on) {
  std::unique_lock lk(mu_);
  settings_.enabled = on;
}

// The flag is computed and handed over under one exclusive lock, so two concurrent changes cannot
// leave the receiver with the older value. Callers must not hold mu_, which is not recursive.
void TrustBridge::SyncDeviceBridgeActive() {
  std::unique_lock lk(mu_);
  if (device_ != nullptr) device_->SetOSNMABridgeActive(running_ && settings_.enabled);
}

// Forces the flag off whatever the settings say; SyncDeviceBridgeActive brings it back if the
// switch-off then fails.
void TrustBridge::DeactivateDevice() {
  if (std::shared_ptr<UbloxGNSSDevice> d = Device()) d->SetOSNMABridgeActive(false);
}

// Called from the receiver's callback and from PollOsnmaProgress. The count is stored before the
// token is queued, so a waiter that wakes reads the new count. A full queue is no loss: the token
// already there wakes the waiter just as well.
void TrustBridge::NotifyOSNMAAuthenticated(int count) {
  {
    std::lock_guard lk(auth_count_mu_);
    osnma_auth_count_ = count;
  }
  osnma_verified_.TryPut(true);
}

// Null unbinds the receiver. Binding the same receiver again skips the clean-up and simply
// replaces its callbacks.
void TrustBridge::SetGNSSDevice(std::shared_ptr<UbloxGNSSDevice> receiver) {
  std::unique_lock lk(mu_);
  if (device_ != nullptr && device_ != receiver) {
    device_->SetOSNMABridgeActive(false);
    // Its reports are no longer ours, and it may outlive the bridge.
    ClearCallbacks(*device_);
  }
  device_ = std::move(receiver);
  if (device_ == nullptr) return;
  UbloxGNSSDevice* d = device_.get();
  // Set directly, since SyncDeviceBridgeActive would lock mu_ a second time. On a first start
  // running_ is still false, so the receiver stays inactive until StartBound has created the
  // loops.
  d->SetOSNMABridgeActive(running_ && settings_.enabled);
  // Each callback runs on the receiver's reader and only hands the report over.
  d->SetOSNMACallback([this](int n) { NotifyOSNMAAuthenticated(n); });
  d->SetMonVerCallback([this] { ping_chan_.TryPut(true); });
  d->SetMGAAckCallback([this](const ubx::UBXMGAAckPayload& p) {
    // Type 1 alone sets Accepted; WaitForMGAAck also demands an InfoCode of 0 before it reports
    // success.
    MGAAckResult r{p.Type == 1, p.InfoCode, ubx::MGAAckInfoCodeString(p.InfoCode), p.MsgId};
    // A dropped acknowledgement would otherwise show only as a later MGA-ACK timeout.
    if (!mga_ack_chan_.TryPut(std::move(r))) logger_.Warn("MGA-ACK channel full, dropping result");
  });
  d->SetSecSigCallback([this](const ubx::UBXSecSigPayload& p) { sec_sig_chan_.TryPut(p); });
  d->SetSecOsnmaCallback([this](const ubx::UBXSecOsnmaPayload& p) { sec_osnma_chan_.TryPut(p); });
  d->SetSecSiglogCallback(
      [this](const ubx::UBXSecSiglogPayload& p) { sec_siglog_chan_.TryPut(p); });
  d->SetNavTimeTrustedCallback(
      [this](const ubx::UbxNavTimeTrustedPayload& p) { nav_time_trusted_chan_.TryPut(p); });
  d->SetNavPvtCallback([this](const ubx::UBXNavPvtPayload& p) { nav_pvt_chan_.TryPut(p); });
  d->SetNavTimeUTCCallback(
      [this](const ubx::UBXNavTimeUTCPayload& p) { nav_time_utc_chan_.TryPut(p); });
}

// ---- lifecycle ----

Status TrustBridge::Start(const StopSignal& ctx, std::shared_ptr<UbloxGNSSDevice> receiver) {
  SetGNSSDevice(std::move(receiver));
  return StartBound(ctx);
}

// ctx is captured by reference in the loops and by pointer in the background checks, so it must
// outlive both. A failed first injection is only logged: the start still succeeds, and the fetch
// loop tries again after poll_interval.
Status TrustBridge::StartBound(const StopSignal& ctx) {
  if (Device() == nullptr) return MakeError("GNSS device not set");
  const Context c{&ctx};
  if (Status st = FetchAndInject(c); !st.ok()) {
    logger_.Error("Initial trust anchor fetch failed: {}", st.message());
  }
  PollOSNMAStatus(c);

  // Under stop_mu_: a Stop that came during the passes above either ran before (then no loop
  // starts: a stopped bridge stays stopped) or waits for the loops to exist and joins them.
  std::lock_guard once(stop_mu_);
  if (done_.stopped()) return OkStatus();
  // One snapshot gives the loops their periods; a later change of the settings does not reach a
  // loop that is already running.
  const BridgeSettings s = Settings();
  auto add = [this](auto fn) { loops_.emplace_back(std::move(fn)); };
  add([this, &ctx, p = s.poll_interval] {
    TickLoop(ctx, p, [this](const Context& c) {
      if (Status st = FetchAndInject(c); !st.ok()) {
        logger_.Error("Failed to fetch and inject trust anchors: {}", st.message());
      }
    });
  });
  if (s.time_trusted_poll_interval > 0ns) {
    add([this, &ctx, p = s.time_trusted_poll_interval] {
      TickLoop(ctx, p, [this](const Context& c) { PollNavTimeTrusted(c); });
    });
  }
  if (s.trusted_time_inject_interval > 0ns) {
    add([this, &ctx, p = s.trusted_time_inject_interval] {
      TickLoop(ctx, p, [this](const Context& c) {
        if (Status st = InjectTrustedTimeFromProxy(c); !st.ok()) {
          logger_.Debug("Trusted-time re-injection: {}", st.message());
        }
      });
    });
  }
  // Needed only when the passes above left no trusted time. The loop ends by itself once there is
  // some.
  if (s.trusted_time_bootstrap_base > 0ns && !HasTrustedTime()) {
    add([this, &ctx] { BootstrapTrustedTimeRetryLoop(ctx); });
  }
  add([this, &ctx] {
    TickLoop(ctx, kStatusPoll, [this](const Context& c) { (void)PollSecOsnma(c); });
  });
  add([this, &ctx] { TickLoop(ctx, kStatusPoll, [this](const Context& c) { PollSecSig(c); }); });
  add([this, &ctx] {
    TickLoop(ctx, kStatusPoll, [this](const Context&) { (void)PollNavSigStatus(); });
  });
  add([this, &ctx] { TickLoop(ctx, kSiglogPoll, [this](const Context& c) { PollSecSiglog(c); }); });

  {
    // Still under stop_mu_, so a concurrent Stop clears the flag after this and not before. The
    // inner block releases mu_ because SyncDeviceBridgeActive takes it again.
    std::unique_lock lk(mu_);
    running_ = true;
  }
  SyncDeviceBridgeActive();
  return OkStatus();
}

// Marks the receiver inactive, wakes the loops, then joins them. done_ ends the wait between
// ticks, but a poll or a background check already under way watches only ctx; stop ctx first, as
// the controller does, or the join lasts until their own deadlines, up to 15 minutes for a check.
// A second call finds nothing left to join.
Status TrustBridge::Stop() {
  std::lock_guard once(stop_mu_);
  {
    std::unique_lock lk(mu_);
    running_ = false;
  }
  SyncDeviceBridgeActive();
  done_.Stop();
  for (auto& t : loops_) {
    if (t.joinable()) t.join();
  }
  loops_.clear();
  // Collected only after the loops are joined, because the fetch loop can still start a check. The
  // swap lets the joins run without checks_mu_.
  std::vector<Check> checks;
  {
    std::lock_guard lk(checks_mu_);
    checks.swap(checks_);
  }
  checks.clear();  // joins
  return OkStatus();
}

// Waits first and acts afterwards, so the first action comes one full period after the start;
// StartBound has already made the initial passes. The action sees ctx alone, not done_.
template <typename Action>
void TrustBridge::TickLoop(const StopSignal& ctx, std::chrono::nanoseconds period, Action action) {
  // Woken by the context or by done_, whichever ends first.
  StopSignal either;
  // A stop_callback on a token that is already stopped runs at once, so a stop from before this
  // line is not missed. either is declared first and so outlives both callbacks.
  std::stop_callback on_ctx(ctx.token(), [&either] { either.Stop(); });
  std::stop_callback on_done(done_.token(), [&either] { either.Stop(); });
  Ticker ticker(clock_, period);
  const Context c{&ctx};
  while (ticker.Wait(either)) action(c);
}

// Retries with waits that grow as a Fibonacci series up to a cap. With a base of 30 s and a cap of
// 300 s the waits are 30, 60, 90, 150 and 240 s; the next sum, 390, is cut to 300, and from then
// on delay no longer grows, so it cannot overflow.
void TrustBridge::BootstrapTrustedTimeRetryLoop(const StopSignal& ctx) {
  if (HasTrustedTime()) return;
  const BridgeSettings s = Settings();
  const std::chrono::nanoseconds base = s.trusted_time_bootstrap_base;
  if (base <= 0ns) return;
  const std::chrono::nanoseconds cap = s.trusted_time_inject_interval > 0ns
                                           ? s.trusted_time_inject_interval
                                           : std::chrono::nanoseconds(kRetryCapDefault);
  StopSignal either;
  std::stop_callback on_ctx(ctx.token(), [&either] { either.Stop(); });
  std::stop_callback on_done(done_.token(), [&either] { either.Stop(); });
  std::chrono::nanoseconds delay = base, previous = base;
  int attempts = 0;
  const Context c{&ctx};
  for (;;) {
    if (!clock_.WaitUntil(Clock::After(clock_.Now(), std::min(delay, cap)), either)) return;
    // Another loop may have obtained the time during the wait.
    if (HasTrustedTime()) return;
    {
      // Keeps this attempt apart from FetchAndInject and SetEnabled; InjectTrustedTimeFromProxy
      // does not take the lock itself.
      std::lock_guard op(operation_mu_);
      Status st = InjectTrustedTimeFromProxy(c);
      ++attempts;
      if (!st.ok()) {
        logger_.Debug("Bootstrap trusted-time retry attempt {} failed: {}", attempts, st.message());
      }
    }
    // The status is not enough to tell success: it is also ok when OSNMA is disabled or the proxy
    // has no profile, and in those cases the retries go on.
    if (HasTrustedTime()) {
      logger_.Info(
          "Bootstrap trusted-time retry succeeded after {} attempt(s); steady-state interval "
          "takes over",
          attempts);
      return;
    }
    if (delay < cap) {
      const auto next = delay + previous;
      previous = delay;
      delay = next;
    }
  }
}

// ---- sending ----

Status TrustBridge::SendUBXMessage(const ubx::Bytes& frame, std::string_view description) {
  // Success means only that the frame was handed to the receiver. Whether the receiver accepted it
  // is learned separately, through WaitForMGAAck.
  std::shared_ptr<UbloxGNSSDevice> d = Device();
  Status st = d ? d->SendRawUBX(frame) : Status(MakeError("GNSS device not available"));
  if (!st.ok()) {
    logger_.Error("OSNMA: failed to send {}: {}", description, st.message());
    return MakeError("failed to send {}: {}", description, st.message());
  }
  return OkStatus();
}

Status TrustBridge::SendUBXMessageConfirmed(const ubx::Bytes& frame, std::string_view description,
                                            std::chrono::nanoseconds timeout) {
  std::shared_ptr<UbloxGNSSDevice> d = Device();
  if (d == nullptr) return MakeError("failed to send {}: GNSS device not available", description);
  auto sent = d->SendRawUBXConfirmed(frame, timeout);
  if (!sent.ok()) return MakeError("failed to send {}: {}", description, sent.message());
  switch (const ConfirmedCommandStatus st = *sent) {
    case ConfirmedCommandStatus::Success:
      return OkStatus();
    case ConfirmedCommandStatus::Failure:
      // PollCfgGalUseOSNMA searches this text for "rejected" and "NAK" to recognize a refusal, so
      // a new wording here changes what it logs.
      return MakeError("receiver rejected {} (UBX-ACK-NAK)", description);
    case ConfirmedCommandStatus::TimedOut:
      return MakeError("ACK timeout for {}", description);
    default:
      return MakeError("unexpected confirmed command status {} for {}", static_cast<int>(st),
                       description);
  }
}

// Takes the oldest queued acknowledgement and does not match its MsgId to the message sent;
// description serves the error text only. Callers therefore drain the queue before sending and
// wait in sending order.
Status TrustBridge::WaitForMGAAck(const Context& ctx, std::string_view description) {
  auto r = mga_ack_chan_.Take(ctx.deadline, *ctx.stop);
  if (!r) return MakeError("MGA-ACK timeout for {}: {}", description, ctx.Err());
  if (r->Accepted && r->InfoCode == 0) return OkStatus();
  return MakeError("MGA-ACK {} — rejected: infoCode={} ({}) msgId=0x{:02X}", description,
                   r->InfoCode, r->InfoMsg, r->MsgId);
}

// ---- receiver switches ----

Status TrustBridge::EnableMGAAckAiding() {
  std::shared_ptr<UbloxGNSSDevice> d = Device();
  if (d == nullptr) return MakeError("GNSS device not available");
  // Without this switch the receiver need not acknowledge aiding messages, and a wait for an
  // acknowledgement may run to its deadline.
  return SwitchStatus(d->EnableMGAAckAiding(true), "CFG-NAVSPG-ACKAIDING");
}

Status TrustBridge::EnableOsnmaTimesync() {
  std::shared_ptr<UbloxGNSSDevice> d = Device();
  if (d == nullptr) return MakeError("GNSS device not available");
  return SwitchStatus(d->SetOsnmaTimesync(true), "CFG-GAL-OSNMA_TIMESYNC");
}

Status TrustBridge::DisableOsnmaTimesync() {
  std::shared_ptr<UbloxGNSSDevice> d = Device();
  if (d == nullptr) return MakeError("GNSS device not available");
  return SwitchStatus(d->SetOsnmaTimesync(false), "CFG-GAL-OSNMA_TIMESYNC disable");
}

Status TrustBridge::EnableRxmSfrbx() {
  std::shared_ptr<UbloxGNSSDevice> d = Device();
  if (d == nullptr) return MakeError("GNSS device not available");
  return SwitchStatus(d->EnableRxmSfrbxOutput(1), "RXM-SFRBX");
}

// Stops at the first step that fails and does not undo the earlier ones: if CFG-GAL-USE_OSNMA is
// refused, the restriction to authenticated data stays set.
Status TrustBridge::EnableOSNMA() {
  std::shared_ptr<UbloxGNSSDevice> d = Device();
  if (d == nullptr) return MakeError("GNSS device not available");
  const std::vector<std::string> signals = Settings().signals;
  // Checked before any command is sent, so a signal set without Galileo E1 leaves the receiver
  // untouched.
  if (Status st = ubx::conf::RequireGalileoE1ForOSNMA(signals); !st.ok()) return st;
  ConfirmedCommandStatus st = d->SetOnlyAuthenticatedNavData(true);
  if (Status s = SwitchStatus(st, kOnlyAuth); !s.ok()) return s;
  logger_.Info("OSNMA:{} set to true. Cmd: {}", kOnlyAuth, gnss::String(st));
  st = d->EnableGalileoOSNMA(true);
  // Caught ahead of SwitchStatus to give a refusal of this key its own hint about receiver
  // support.
  if (st == ConfirmedCommandStatus::Failure) {
    return MakeError("CFG-GAL-USE_OSNMA rejected (NAK) — receiver may not support OSNMA");
  }
  if (Status s = SwitchStatus(st, "CFG-GAL-USE_OSNMA"); !s.ok()) return s;
  logger_.Info("OSNMA:CFG-GAL-USE_OSNMA set to true. Cmd: {}", gnss::String(st));
  return OkStatus();
}

// Undoes EnableOSNMA in reverse: OSNMA goes off first, then the restriction to authenticated data.
// The latched authentication state is reset only when the receiver has confirmed both.
Status TrustBridge::DisableOSNMA() {
  std::shared_ptr<UbloxGNSSDevice> d = Device();
  if (d == nullptr) return MakeError("GNSS device not available");
  d->SetOSNMABridgeActive(false);
  ConfirmedCommandStatus st = d->EnableGalileoOSNMA(false);
  if (Status s = SwitchStatus(st, "CFG-GAL-USE_OSNMA disable"); !s.ok()) return s;
  logger_.Info("OSNMA:CFG-GAL-USE_OSNMA set to false. Cmd: {}", gnss::String(st));
  st = d->SetOnlyAuthenticatedNavData(false);
  if (Status s = SwitchStatus(st, std::string(kOnlyAuth) + " disable"); !s.ok()) return s;
  d->ResetOSNMADSMAuthLatched();
  logger_.Info("OSNMA:{} set to false. Cmd: {}", kOnlyAuth, gnss::String(st));
  return OkStatus();
}

// The stop signal is not used. The stored flag changes only after each receiver command has
// succeeded, so after an error IsEnabled still gives the old value and the same request can be
// repeated. Switching off runs the two steps in the opposite order to switching on.
Status TrustBridge::SetEnabled(const StopSignal&, bool on) {
  std::lock_guard op(operation_mu_);
  if (on == IsEnabled()) return OkStatus();
  if (on) {
    if (Status st = EnableOSNMA(); !st.ok()) return st;
    if (Status st = EnableOsnmaTimesync(); !st.ok()) return st;
    SetEnabledFlag(true);
    SyncDeviceBridgeActive();
    return OkStatus();
  }
  DeactivateDevice();
  Status st = DisableOsnmaTimesync();
  if (st.ok()) st = DisableOSNMA();
  if (!st.ok()) {
    SyncDeviceBridgeActive();  // still enabled: the flag comes back
    return st;
  }
  SetEnabledFlag(false);
  SyncDeviceBridgeActive();
  return OkStatus();
}

// ---- injection ----

Status TrustBridge::InjectTimeUTC(const Context& ctx, int8_t leap_seconds,
                                  uint16_t accuracy_seconds) {
  std::shared_ptr<UbloxGNSSDevice> d = Device();
  if (d == nullptr) return MakeError("GNSS device not available");
  // The time sent is the host's wall clock at this moment; a proxy profile contributes only the
  // accuracy.
  auto frame = ubx::BuildMGAINITimeUTC(clock_.WallNow(), leap_seconds, accuracy_seconds);
  if (!frame.ok()) return MakeError("failed to build MGA-INI-TIME_UTC: {}", frame.message());
  logger_.Debug(ubx::FrameDebugLine(*frame));
  logger_.Debug(ubx::FrameHexDumpLine(*frame));
  if (Status st = d->SendRawUBX(*frame); !st.ok()) {
    return MakeError("failed to send MGA-INI-TIME_UTC: {}", st.message());
  }
  // Only a failure to build or send the message is an error. A missing or negative acknowledgement
  // is logged and the result is still ok, so callers then record the profile as current.
  if (Status st = WaitForMGAAck(ctx.WithTimeout(clock_.Now(), kTimeUTCAckWait), "MGA-INI-TIME_UTC");
      !st.ok()) {
    logger_.Debug("OSNMA: MGA-INI-TIME_UTC ACK: {} (time may still have been accepted)",
                  st.message());
  }
  return OkStatus();
}

// Sends the Merkle root and then the public key, and waits for no acknowledgement; FetchAndInject
// does that. An error at the key stage comes after the root has already gone out.
Status TrustBridge::InjectTrustAnchor(const TrustAnchorData& anchor) {
  auto root = DecodeHex(anchor.MerkleRootData);
  if (!root.ok()) return MakeError("failed to decode merkle root: {}", root.message());
  auto merkle = ubx::BuildMGAGalOSNMAMerkleRoot(*root, ubx::MerkleApplicabilityCurrent);
  if (!merkle.ok()) return MakeError("failed to build merkle root message: {}", merkle.message());
  logger_.Debug(ubx::FrameDebugLine(*merkle));
  logger_.Debug(ubx::FrameHexDumpLine(*merkle));
  if (Status st =
          SendUBXMessage(*merkle, fmt::format("MGA-GAL-OSNMA_MERKLE (version {})", anchor.Version));
      !st.ok()) {
    return MakeError("failed to inject merkle root: {}", st.message());
  }
  // The key is optional: an anchor with a root alone counts as injected.
  if (anchor.PublicKeyPoint.empty() || !anchor.PKID) {
    logger_.Debug(
        "Trust anchor missing compressed public key point or PKID, skipping key injection");
    return OkStatus();
  }
  auto point = DecodeHex(anchor.PublicKeyPoint);
  if (!point.ok()) return MakeError("failed to decode public key point: {}", point.message());
  // Only the two compressed lengths pass, so DerivePubKeyType never falls back to P-256 for some
  // other size here.
  if (point->size() != 33 && point->size() != 67) {
    return MakeError("invalid public key length: {} bytes (expected 33 or 67)", point->size());
  }
  const uint8_t key_type = DerivePubKeyType(anchor.PKType, point->size());
  auto key = ubx::BuildMGAGalOSNMAPublicKey(*point, *anchor.PKID, key_type);
  if (!key.ok()) return MakeError("failed to build public key message: {}", key.message());
  logger_.Debug(ubx::FrameDebugLine(*key));
  logger_.Debug(ubx::FrameHexDumpLine(*key));
  if (Status st = SendUBXMessage(
          *key, fmt::format("MGA-GAL-OSNMA_PUBKEY (PKID {}, type {})", *anchor.PKID, key_type));
      !st.ok()) {
    return MakeError("failed to inject public key: {}", st.message());
  }
  return OkStatus();
}

Status TrustBridge::FetchAndInject(const Context& ctx) {
  // Held for the whole pass, network fetches and acknowledgement waits included, so a SetEnabled
  // call may have to wait that long.
  std::lock_guard op(operation_mu_);
  // While OSNMA is disabled, each pass tells the receiver so again and fetches nothing. Failures
  // only warn.
  if (!IsEnabled()) {
    if (Status st = DisableOsnmaTimesync(); !st.ok()) {
      logger_.Warn("OSNMA: could not disable OSNMA_TIMESYNC: {}", st.message());
    }
    if (Status st = DisableOSNMA(); !st.ok()) {
      logger_.Warn("OSNMA: could not disable CFG-GAL-USE_OSNMA: {}", st.message());
    }
    return OkStatus();
  }

  std::optional<TrustAnchorData> anchor;
  // The cache stands in for a failed fetch only. A fetch that succeeds without an anchor ends the
  // pass below without looking at the cache.
  if (auto fetched = material_.FetchLatestTrustAnchor(*ctx.stop); fetched.ok()) {
    anchor = std::move(*fetched);
  } else {
    auto cached = material_.LoadCachedTrustAnchor();
    // With no usable cache the fetch error is reported, not the cache error.
    if (!cached.ok()) return MakeError("fetch failed: {}", fetched.message());
    logger_.Warn(
        "OSNMA: proxy unreachable ({}), using cached trust anchor version {} (valid until {})",
        fetched.message(), cached->Version, cached->ValidUntil.String());
    anchor = std::move(*cached);
  }
  if (!anchor) {
    logger_.Debug("No trust anchor available from proxy");
    return OkStatus();
  }

  std::optional<TrustedTimeData> profile;
  // The profile is optional: on a failure the pass continues with kDefaultTimeAccuracy.
  if (auto fetched = material_.FetchLatestTrustedTime(*ctx.stop); fetched.ok()) {
    profile = std::move(*fetched);
  } else {
    logger_.Debug("Failed to fetch trusted time profile: {} (falling back to defaults)",
                  fetched.message());
  }

  // Either one being new is enough to go on. A current anchor with a new profile, for example,
  // leads to a time injection and the receiver switches, but the anchor is not sent again and no
  // background check starts.
  const bool anchor_new = material_.ShouldUpdate(&*anchor);
  const bool profile_new = material_.ShouldUpdateTrustedTime(profile ? &*profile : nullptr);
  if (anchor_new) {
    if (Status st = material_.ValidateTrustAnchor(*anchor); !st.ok()) {
      return MakeError("validation failed: {}", st.message());
    }
  } else if (!profile_new) {
    logger_.Debug("Trust anchor version {} and trusted-time profile already current",
                  anchor->Version);
    return OkStatus();
  }
  // Both validations come before the first receiver command of the pass. A profile that fails ends
  // the pass even when the anchor is new and valid.
  if (profile) {
    if (Status st = material_.ValidateTrustedTime(*profile); !st.ok()) {
      return MakeError("trusted-time validation failed: {}", st.message());
    }
  }

  // When false, the waits after the anchor injection are skipped, as they could only run out their
  // 5 s.
  bool acks_on = true;
  if (Status st = EnableMGAAckAiding(); !st.ok()) {
    logger_.Warn(
        "OSNMA: could not enable MGA-ACK aiding: {} (will inject without ACK confirmation)",
        st.message());
    acks_on = false;
  }
  // Acknowledgements of earlier messages must go, or the time injection would take one of them as
  // its own.
  DrainMGAAckChan();
  // accuracy_seconds was validated to fit 16 bits.
  const uint16_t accuracy =
      profile ? static_cast<uint16_t>(profile->AccuracySeconds) : kDefaultTimeAccuracy;
  // Time goes in before OSNMA is switched on, since the receiver needs trusted time to verify
  // OSNMA data. From here to the anchor injection, failures only warn and the pass continues.
  if (Status st = InjectTimeUTC(ctx, kLeapSeconds, accuracy); !st.ok()) {
    logger_.Warn("OSNMA: could not inject MGA-INI-TIME_UTC: {} (OSNMA may lack trusted time)",
                 st.message());
  } else if (profile) {
    // Recorded only for a real profile; an injection with the default accuracy leaves the current
    // profile as it was.
    material_.SetCurrentTrustedTime(profile);
  }
  if (Status st = EnableOSNMA(); !st.ok()) {
    logger_.Warn("OSNMA: could not enable CFG-GAL-USE_OSNMA: {} (proceeding with injection)",
                 st.message());
  }
  // Once time synchronization is accepted, EnableOSNMA runs a second time. When it is refused, the
  // result of the first EnableOSNMA stands.
  if (Status st = EnableOsnmaTimesync(); !st.ok()) {
    logger_.Warn("OSNMA: could not enable OSNMA_TIMESYNC: {} (proceeding with injection)",
                 st.message());
  } else if (Status again = EnableOSNMA(); !again.ok()) {
    logger_.Warn(
        "OSNMA: could not re-enable CFG-GAL-USE_OSNMA after OSNMA_TIMESYNC: {} (proceeding with "
        "injection)",
        again.message());
  }
  if (Status st = EnableRxmSfrbx(); !st.ok()) {
    logger_.Warn("OSNMA: could not enable RXM-SFRBX: {} (will not get raw DVS/HS)", st.message());
  }

  if (anchor_new) {
    // A time acknowledgement arriving after its 3 s wait would otherwise be taken as the one for
    // the Merkle root.
    DrainMGAAckChan();
    if (Status st = InjectTrustAnchor(*anchor); !st.ok()) {
      return MakeError("injection failed: {}", st.message());
    }
    if (acks_on) {
      // Both waits share this deadline: if the Merkle root takes 4 s, the public key has 1 s left.
      const Context acks = ctx.WithTimeout(clock_.Now(), kMGAGalAckWait);
      if (Status st = WaitForMGAAck(acks, "Merkle Root"); !st.ok()) {
        logger_.Warn("OSNMA: {}", st.message());
      }
      if (Status st = WaitForMGAAck(acks, "Public Key"); !st.ok()) {
        logger_.Warn("OSNMA: {}", st.message());
      }
    }
    // Reached once sending has succeeded; acknowledgement problems have only produced warnings.
    // The copy saved next is the one a later pass loads when the proxy cannot be reached.
    material_.SetCurrentAnchor(anchor);
    if (Status st = material_.SaveTrustAnchor(*anchor); !st.ok()) {
      logger_.Warn("OSNMA: failed to cache trust anchor to disk: {}", st.message());
    }
    StartBackgroundCheck(ctx);
  }
  return OkStatus();
}

// Injects on each successful call, even when the profile is unchanged, so the receiver gets the
// current host time again. Unlike FetchAndInject it has no default accuracy: without a profile
// nothing is sent.
Status TrustBridge::InjectTrustedTimeFromProxy(const Context& ctx) {
  if (!IsEnabled()) return OkStatus();
  if (Device() == nullptr) return MakeError("GNSS device not available");
  auto fetched = material_.FetchLatestTrustedTime(*ctx.stop);
  if (!fetched.ok()) return MakeError("fetch failed: {}", fetched.message());
  if (!*fetched) {
    logger_.Debug("Trusted-time re-injection: no profile from proxy (404), skipping");
    return OkStatus();
  }
  const TrustedTimeData& profile = **fetched;
  // Must precede the injection below, which narrows AccuracySeconds to 16 bits and relies on the
  // range checked here.
  if (Status st = material_.ValidateTrustedTime(profile); !st.ok()) {
    return MakeError("validation failed: {}", st.message());
  }
  if (Status st = EnableMGAAckAiding(); !st.ok()) {
    logger_.Debug("Trusted-time re-injection: could not enable MGA-ACK: {}", st.message());
  }
  DrainMGAAckChan();
  if (Status st = InjectTimeUTC(ctx, kLeapSeconds, static_cast<uint16_t>(profile.AccuracySeconds));
      !st.ok()) {
    return MakeError("injection failed: {}", st.message());
  }
  material_.SetCurrentTrustedTime(profile);
  return OkStatus();
}

// ---- background authentication check ----

void TrustBridge::StartBackgroundCheck(const Context& ctx) {
  // Runs the check on its own thread, because FetchAndInject holds operation_mu_ here and the
  // check may take 15 minutes.
  std::lock_guard lk(checks_mu_);
  // Forget the checks that have ended (at most one a day starts, so this stays short).
  std::erase_if(checks_, [](const Check& c) { return c.finished->load(); });
  // Shared by the thread and its list entry. The thread sets it as its last step, so erasing a
  // finished entry joins a thread that is all but done.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const Context check = ctx.WithTimeout(clock_.Now(), kVerifyDeadline);
  checks_.push_back(Check{std::jthread([this, check, finished] {
                            if (Status st = VerifyAuthentication(check); !st.ok()) {
                              logger_.Warn("OSNMA background verification: {}", st.message());
                            }
                            finished->store(true);
                          }),
                          finished});
}

// Waits for a token from NotifyOSNMAAuthenticated, polling about once a second to provoke one. The
// final poll after a success can queue another token, which is why the queue is emptied on entry:
// a leftover from an earlier check must not pass for a new result.
Status TrustBridge::VerifyAuthentication(const Context& ctx) {
  (void)osnma_verified_.TryTake();
  Ticker ticker(clock_, kVerifyPoll);
  int n = 0;
  PollOsnmaProgress(ctx, n++);
  (void)osnma_verified_.TryTake();  // a success seen by the first poll does not count
  for (;;) {
    if (!ctx.Ended(clock_)) {
      // Wakes for the next poll or the deadline, whichever is nearer, and earlier if a token
      // arrives.
      const Clock::Mono wake = std::min(ticker.next(), ctx.deadline);
      if (osnma_verified_.Take(wake, *ctx.stop)) {
        PollOsnmaProgress(ctx, n++);
        return OkStatus();
      }
    }
    // Tested again because the wait above may have used up the time. Cancellation and an expired
    // deadline both end here with the same timeout error.
    if (ctx.Ended(clock_)) {
      logger_.Warn("OSNMA: authentication deadline reached");
      PollOsnmaProgress(ctx, n++);
      return MakeError(
          "OSNMA authentication timeout: no authenticated signals detected within "
          "deadline");
    }
    if (ticker.TakeIfDue(clock_.Now())) PollOsnmaProgress(ctx, n++);
  }
}

// A SEC-OSNMA report with at least one authenticated satellite queues the token that
// VerifyAuthentication waits for. The two NAV polls are only sent; they neither wait for an answer
// nor affect the verdict.
void TrustBridge::PollOsnmaProgress(const Context& ctx, int) {
  if (auto report = PollSecOsnma(ctx); report && report->AuthSVs > 0) {
    NotifyOSNMAAuthenticated(report->AuthSVs);
  }
  if (Status st = PollNavSigStatus(); !st.ok()) {
    logger_.Debug("OSNMA: NAV-SIG poll failed: {}", st.message());
  }
  if (Status st = PollNavSatStatus(); !st.ok()) {
    logger_.Debug("OSNMA: NAV-SAT poll failed: {}", st.message());
  }
}

// ---- status polls ----

Status TrustBridge::PollNavSigStatus() {
  std::shared_ptr<UbloxGNSSDevice> d = Device();
  if (d == nullptr) return MakeError("GNSS device not available");
  // An empty payload makes the frame a poll request. The method returns right after sending, since
  // the bridge has no queue for NAV-SIG reports.
  const ubx::Bytes frame = BuildUBXMessage(logger_, ubx::UBX_NAV, ubx::UBX_NAV_SIG, {});
  if (Status st = d->SendRawUBX(frame); !st.ok()) {
    return MakeError("failed to send NAV-SIG poll: {}", st.message());
  }
  logger_.Debug("OSNMA: NAV-SIG poll sent");
  return OkStatus();
}

Status TrustBridge::PollNavSatStatus() {
  std::shared_ptr<UbloxGNSSDevice> d = Device();
  if (d == nullptr) return MakeError("GNSS device not available");
  const ubx::Bytes frame = BuildUBXMessage(logger_, ubx::UBX_NAV, ubx::UBX_NAV_SAT, {});
  if (Status st = d->SendRawUBX(frame); !st.ok()) {
    return MakeError("failed to send NAV-SAT poll: {}", st.message());
  }
  return OkStatus();
}

// The common path of the polls that wait: discard an old report, send an empty frame, then wait up
// to 3 s, or less if ctx ends sooner. nullopt covers a missing receiver, a failed send and a
// timeout alike; the last two are logged, as warnings when warn is set.
template <typename T>
std::optional<T> TrustBridge::PollReport(const Context& ctx, uint8_t cls, uint8_t id,
                                         ReportQueue<T>& queue, std::string_view send_failure,
                                         std::string_view timed_out, bool warn) {
  std::shared_ptr<UbloxGNSSDevice> d = Device();
  if (d == nullptr) return std::nullopt;
  (void)queue.TryTake();  // only a report that answers this poll counts
  if (id == ubx::UBX_SEC_SIGLOG && cls == ubx::UBX_SEC) {
    logger_.Info("SEC-SIGLOG: sending poll request");
  }
  const ubx::Bytes frame = BuildUBXMessage(logger_, cls, id, {});
  if (Status st = d->SendRawUBX(frame); !st.ok()) {
    // The format arrives as a runtime argument, so it is not checked at compile time; it may refer
    // to one argument only, the error text.
    const std::string line = fmt::format(fmt::runtime(send_failure), st.message());
    warn ? logger_.Warn(line) : logger_.Debug(line);
    return std::nullopt;
  }
  auto report = queue.Take(ctx.WithTimeout(clock_.Now(), kPollWait).deadline, *ctx.stop);
  if (!report) warn ? logger_.Warn(timed_out) : logger_.Debug(timed_out);
  return report;
}

void TrustBridge::PollNavTimeTrusted(const Context& ctx) {
  (void)PollReport(ctx, ubx::UBX_NAV, ubx::UBX_NAV_TIMETRUSTED, nav_time_trusted_chan_,
                   "OSNMA status: failed to send NAV-TIMETRUSTED poll: {}",
                   "OSNMA status: NAV-TIMETRUSTED poll timed out — receiver may not support this "
                   "message",
                   false);
}

// The report is logged here and also returned, because PollOsnmaProgress needs its satellite count
// while the status loop ignores it.
std::optional<ubx::UBXSecOsnmaPayload> TrustBridge::PollSecOsnma(const Context& ctx) {
  auto report = PollReport(ctx, ubx::UBX_SEC, ubx::UBX_SEC_OSNMA, sec_osnma_chan_,
                           "OSNMA status: failed to send SEC-OSNMA poll: {}",
                           "OSNMA status: SEC-OSNMA poll timed out", false);
  if (report) LogSecOsnmaStatus(*report);
  return report;
}

void TrustBridge::PollSecSig(const Context& ctx) {
  (void)PollReport(ctx, ubx::UBX_SEC, ubx::UBX_SEC_SIG, sec_sig_chan_,
                   "OSNMA status: failed to send SEC-SIG poll: {}",
                   "OSNMA status: SEC-SIG poll timed out — receiver may not support this message",
                   false);
}

// Belongs, like PollNavTimeUTC, to the single status pass at start and not to the periodic loops.
void TrustBridge::PollNavPvt(const Context& ctx) {
  (void)PollReport(ctx, ubx::UBX_NAV, ubx::UBX_NAV_PVT, nav_pvt_chan_,
                   "OSNMA status: failed to send NAV-PVT poll: {}",
                   "OSNMA status: NAV-PVT poll timed out", false);
}

void TrustBridge::PollNavTimeUTC(const Context& ctx) {
  (void)PollReport(ctx, ubx::UBX_NAV, ubx::UBX_NAV_TIMEUTC, nav_time_utc_chan_,
                   "OSNMA status: failed to send NAV-TIMEUTC poll: {}",
                   "OSNMA status: NAV-TIMEUTC poll timed out", false);
}

// Passes true for warn, so a failed or unanswered poll is a warning here, where the other polls
// log at debug level.
void TrustBridge::PollSecSiglog(const Context& ctx) {
  auto report =
      PollReport(ctx, ubx::UBX_SEC, ubx::UBX_SEC_SIGLOG, sec_siglog_chan_,
                 "SEC-SIGLOG: failed to send poll: {}",
                 "SEC-SIGLOG: poll timed out — receiver may not support this message", true);
  if (report) {
    logger_.Info("SEC-SIGLOG: poll response received num_events={}", report->NumEvents);
  }
}

void TrustBridge::PollCfgGalUseOSNMA(const Context&) {
  const auto key = ubx::KeyBytes(ubx::conf::CFG_GAL_USE_OSNMA);
  // The CFG-VALGET layout: version, layer, a two-byte position of zero to read from the start,
  // then the four bytes of the one key asked for.
  const std::array<uint8_t, 8> payload = {
      ubx::UBX_VERSION, ubx::UBX_VALGET_LAYER_RAM, 0, 0, key[0], key[1], key[2], key[3]};
  const ubx::Bytes frame = BuildUBXMessage(logger_, ubx::UBX_CFG, ubx::UBX_CFG_VALGET, payload);
  Status st = SendUBXMessageConfirmed(frame, "CFG-VALGET (CFG-GAL-USE_OSNMA)", kCfgQueryTimeout);
  // A refusal is an answer too and stays unlogged; timeouts and send failures are what gets
  // reported. The test works on the text made by SendUBXMessageConfirmed.
  if (!st.ok() && st.message().find("rejected") == std::string::npos &&
      st.message().find("NAK") == std::string::npos) {
    logger_.Debug("OSNMA status: CFG-GAL-USE_OSNMA query failed: {}", st.message());
  }
}

// Runs one poll after another on the calling thread. With a receiver that never answers it takes
// about 17 s: 2 s for the configuration query and 3 s for each of the five polls that wait, while
// NAV-SIG does not wait.
void TrustBridge::PollOSNMAStatus(const Context& ctx) {
  if (Device() == nullptr) {
    logger_.Debug("OSNMA status: GNSS device not available");
    return;
  }
  PollCfgGalUseOSNMA(ctx);
  PollNavTimeTrusted(ctx);
  (void)PollSecOsnma(ctx);
  PollSecSig(ctx);
  (void)PollNavSigStatus();
  PollNavPvt(ctx);
  PollNavTimeUTC(ctx);
}

// Runs for each SEC-OSNMA report, about once a second in the status loop, so a warning repeats as
// long as its flag stays set. The satellites are logged one by one at debug level.
void TrustBridge::LogSecOsnmaStatus(const ubx::UBXSecOsnmaPayload& r) {
  if (r.NoData || r.WrongData || r.WrongFlxMac || r.WrongMaclt) {
    logger_.Warn("SEC-OSNMA: warnings — noData={} wrongData={} wrongFlxMac={} wrongMaclt={}",
                 Bool(r.NoData), Bool(r.WrongData), Bool(r.WrongFlxMac), Bool(r.WrongMaclt));
  }
  for (const auto& sv : r.SVAuth) {
    logger_.Debug("SEC-OSNMA: SV {} authentication status: {}", sv.SvId,
                  sv.AuthStatus ? "OK" : "FAILED");
  }
}

}  // namespace quorvane::osnma
