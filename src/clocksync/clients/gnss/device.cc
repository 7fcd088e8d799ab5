/*
 * Keeps the host's view of one GNSS receiver and sends it commands. Incoming reports go to
 * registered callbacks through the Deliver methods, or are stored by setters for other threads to
 * read, with related fields grouped under a mutex. Outgoing frames share one write lock. Confirmed
 * commands run one at a time through ProcessConfirmedCommand, which writes the frame and then
 * polls a status that HandleAck sets from another thread. Process-wide state (the current device
 * and the command-line handlers) and the GNSS name tables follow at the end.
 */
#include "clocksync/clients/gnss/device.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <shared_mutex>

#include "clocksync/clients/gnss/ubx/conf.h"
#include "clocksync/clients/gnss/ubx/valset.h"

namespace quorvane::gnss {

// There is no default case, so compilers that check enum switches can point out a status added
// later; a value outside the enum still gives "Unknown".
std::string_view String(ConfirmedCommandStatus s) {
  switch (s) {
    case ConfirmedCommandStatus::Queued:
      return "Queued";
    case ConfirmedCommandStatus::Running:
      return "Running";
    case ConfirmedCommandStatus::Success:
      return "Success";
    case ConfirmedCommandStatus::Failure:
      return "Failure";
    case ConfirmedCommandStatus::TimedOut:
      return "Timed Out";
  }
  return "Unknown";
}

UbloxGNSSDevice::UbloxGNSSDevice(std::string uri, Clock& clock, logging::Logger logger)
    : uri_(std::move(uri)), clock_(clock), logger_(std::move(logger)) {}

// Close only signals and does not wait for a command in progress. Callers that got the device from
// GnssClient hold a shared pointer, so the destructor cannot run under them.
UbloxGNSSDevice::~UbloxGNSSDevice() { Close(); }

namespace {

// Storing an empty function switches the callback off, since Call skips an empty slot.
template <typename Slot, typename Fn>
void Store(Slot& slot, Fn fn) {
  std::lock_guard lk(slot.mu);
  slot.fn = std::move(fn);
}

// The callback runs with its slot's mutex held: a setter that clears the slot (a bridge that
// stops) returns only when no call into the old callback is still running.
template <typename Slot, typename... Args>
void Call(Slot& slot, const Args&... args) {
  std::lock_guard lk(slot.mu);
  if (slot.fn) slot.fn(args...);
}

}  // namespace

void UbloxGNSSDevice::SetOSNMACallback(OSNMACallback cb) { Store(osnma_cb_, std::move(cb)); }
void UbloxGNSSDevice::SetNavTimeTrustedCallback(NavTimeTrustedCallback cb) {
  Store(nav_time_trusted_cb_, std::move(cb));
}
void UbloxGNSSDevice::SetNavPvtCallback(NavPvtCallback cb) { Store(nav_pvt_cb_, std::move(cb)); }
void UbloxGNSSDevice::SetNavTimeUTCCallback(NavTimeUTCCallback cb) {
  Store(nav_time_utc_cb_, std::move(cb));
}
void UbloxGNSSDevice::SetMonVerCallback(MonVerCallback cb) { Store(mon_ver_cb_, std::move(cb)); }
void UbloxGNSSDevice::SetMGAAckCallback(MGAAckCallback cb) { Store(mga_ack_cb_, std::move(cb)); }
void UbloxGNSSDevice::SetSecSigCallback(SecSigCallback cb) { Store(sec_sig_cb_, std::move(cb)); }
void UbloxGNSSDevice::SetSecOsnmaCallback(SecOsnmaCallback cb) {
  Store(sec_osnma_cb_, std::move(cb));
}
void UbloxGNSSDevice::SetSecSiglogCallback(SecSiglogCallback cb) {
  Store(sec_siglog_cb_, std::move(cb));
}

void UbloxGNSSDevice::DeliverOSNMAProgress(int authenticated_svs) {
  Call(osnma_cb_, authenticated_svs);
}
void UbloxGNSSDevice::DeliverNavTimeTrusted(const ubx::UbxNavTimeTrustedPayload& p) {
  Call(nav_time_trusted_cb_, p);
}
void UbloxGNSSDevice::DeliverNavPvt(const ubx::UBXNavPvtPayload& p) { Call(nav_pvt_cb_, p); }
void UbloxGNSSDevice::DeliverNavTimeUTC(const ubx::UBXNavTimeUTCPayload& p) {
  Call(nav_time_utc_cb_, p);
}
void UbloxGNSSDevice::DeliverMonVer() { Call(mon_ver_cb_); }
void UbloxGNSSDevice::DeliverMGAAck(const ubx::UBXMGAAckPayload& p) { Call(mga_ack_cb_, p); }
void UbloxGNSSDevice::DeliverSecSig(const ubx::UBXSecSigPayload& p) { Call(sec_sig_cb_, p); }
void UbloxGNSSDevice::DeliverSecOsnma(const ubx::UBXSecOsnmaPayload& p) { Call(sec_osnma_cb_, p); }
void UbloxGNSSDevice::DeliverSecSiglog(const ubx::UBXSecSiglogPayload& p) {
  Call(sec_siglog_cb_, p);
}

// Read anew for each command, so a later SetModule affects only the commands built after it.
uint8_t UbloxGNSSDevice::Layers() const {
  // RAM only on the MAX-M10S (it has no flash to keep them in); everywhere else, and while the
  // model is unknown, RAM, battery-backed RAM and flash.
  return module_.load() == ubx::MODULE_MAX_M10S ? ubx::UBX_LAYERS_RAM : ubx::UBX_LAYERS_ALL;
}

// Blocks until the command is answered, times out or the device closes. The label is recorded
// before the send, so LastCommand names the latest attempt, successful or not; raw frames sent
// through SendRawUBXConfirmed leave it unchanged.
ConfirmedCommandStatus UbloxGNSSDevice::ConfigSet(ubx::UBXMessage& msg, std::string_view label) {
  {
    std::lock_guard lk(ubx_mu_);
    ubx_last_command_ = label;
  }
  ConfirmedCommand cmd{&msg, ConfirmedCommandStatus::Queued, kConfigSetTimeout};
  return ProcessConfirmedCommand(cmd);
}

ConfirmedCommandStatus UbloxGNSSDevice::EnableGalileoOSNMA(bool enable) {
  ubx::UBXValMessage msg = ubx::MakeValSetCfgGalUseOSNMAMessage(enable);
  // The layers must be set before the message is encoded, both for the dump here and for the
  // second encoding in ProcessConfirmedCommand.
  msg.Payload.Layers = Layers();
  const ubx::Bytes frame = msg.ToBytes();
  logger_.Debug("CFG-GAL-USE_OSNMA hex dump ({} bytes): {}", frame.size(), ubx::HexLower(frame));
  const ConfirmedCommandStatus st = ConfigSet(msg, "CfgGalUseOSNMA");
  logger_.Info("CFG-GAL-USE_OSNMA set to {}. Cmd: {}", enable, String(st));
  return st;
}

ConfirmedCommandStatus UbloxGNSSDevice::SetNavspgOnlyAuthdata(bool enable) {
  ubx::UBXValMessage msg = ubx::MakeValSetCfgNavspgOnlyAuthdataMessage(enable);
  msg.Payload.Layers = Layers();
  const ConfirmedCommandStatus st = ConfigSet(msg, "CfgNavspgOnlyAuthdata");
  logger_.Info("CFG-NAVSPG-ONLY_AUTHDATA set to {}. Cmd: {}", enable, String(st));
  return st;
}

ConfirmedCommandStatus UbloxGNSSDevice::SetNav2NavspgOnlyAuthdata(bool enable) {
  ubx::UBXValMessage msg = ubx::MakeValSetCfgNav2NavspgOnlyAuthdataMessage(enable);
  msg.Payload.Layers = Layers();
  const ConfirmedCommandStatus st = ConfigSet(msg, "CfgNav2NavspgOnlyAuthdata");
  logger_.Info("CFG-NAV2-NAVSPG_ONLY_AUTHDATA set to {}. Cmd: {}", enable, String(st));
  return st;
}

// Two settings in sequence, not one transaction. If the first is not confirmed, the second is
// never sent and the first one's status is returned. If the second fails, the first stays as
// already set on the receiver.
ConfirmedCommandStatus UbloxGNSSDevice::SetOnlyAuthenticatedNavData(bool enable) {
  const ConfirmedCommandStatus first = SetNavspgOnlyAuthdata(enable);
  if (first != ConfirmedCommandStatus::Success) return first;
  return SetNav2NavspgOnlyAuthdata(enable);
}

ConfirmedCommandStatus UbloxGNSSDevice::SetOsnmaTimesync(bool enable) {
  ubx::UBXValMessage msg = ubx::MakeValSetCfgGalOsnmaTimesyncMessage(enable);
  msg.Payload.Layers = Layers();
  const ConfirmedCommandStatus st = ConfigSet(msg, "CfgGalOsnmaTimesync");
  logger_.Info("CFG-GAL-OSNMA_TIMESYNC set to {}. Cmd: {}", enable, String(st));
  return st;
}

// The rate is set for the UART1 output key alone; other ports keep their own rate.
ConfirmedCommandStatus UbloxGNSSDevice::EnableRxmSfrbxOutput(uint8_t rate) {
  const std::array<int64_t, 1> keys = {ubx::conf::CFG_MSGOUT_UBX_RXM_SFRBX_UART1};
  ubx::UBXValMessage msg = ubx::MakeValSetCfgMsgoutMessage(keys, rate);
  msg.Payload.Layers = Layers();
  return ConfigSet(msg, "CfgMsgoutRxmSfrbx");
}

ConfirmedCommandStatus UbloxGNSSDevice::EnableMGAAckAiding(bool enable) {
  ubx::UBXValMessage msg = ubx::MakeValSetCfgNavspgAckAidingMessage(enable);
  msg.Payload.Layers = Layers();
  return ConfigSet(msg, "CfgNavspgAckAiding");
}

Status UbloxGNSSDevice::WriteFrame(ubx::ByteView frame) {
  // One lock over the whole frame: commands and poll loops write from their own threads and two
  // frames must never interleave on the link.
  std::lock_guard lk(write_mu_);
  if (!serial_port_) return MakeError("serial port not initialized");
  return serial_port_->Write(frame);
}

// A write error is logged but not returned, so a confirmed command sees it only as an
// acknowledgement that does not come.
void UbloxGNSSDevice::WriteBytesToSerialPort(ubx::ByteView frame) {
  if (Status st = WriteFrame(frame); !st) {
    logger_.Error("error writing to serial port: {}\n", st.message());
  }
}

// Sends the bytes unchecked and waits for no acknowledgement; SendRawUBXConfirmed is the variant
// that checks the frame and waits.
Status UbloxGNSSDevice::SendRawUBX(ubx::ByteView frame) {
  {
    std::lock_guard lk(write_mu_);
    if (!serial_port_) return MakeError("serial port not initialized");
    if (Status st = serial_port_->Write(frame); !st) {
      return MakeError("failed to write to serial port: {}", st.message());
    }
  }
  // Printed after the write lock is released, so a slow console does not hold up other writers.
  if (debug_.load()) {
    std::fputs(fmt::format("SendRawUBX: sent {} bytes\n", frame.size()).c_str(), stdout);
    std::fflush(stdout);
  }
  return OkStatus();
}

// An error result means only that the frame was malformed and nothing was sent. A rejected or
// unanswered command is an ok result holding Failure or TimedOut, so callers must look at both
// levels.
Result<ConfirmedCommandStatus> UbloxGNSSDevice::SendRawUBXConfirmed(
    ubx::ByteView frame, std::chrono::nanoseconds timeout) {
  Result<ubx::RawUBXMessage> msg = ubx::NewRawUBXMessage(frame);
  if (!msg) return MakeError("invalid UBX message: {}", msg.message());
  ConfirmedCommand cmd{&msg.value(), ConfirmedCommandStatus::Queued, timeout};
  return ProcessConfirmedCommand(cmd);
}

// The caller must hold queue_mu_, which guards the current command, its status and the deadline.
void UbloxGNSSDevice::FireTimerIfDueLocked() {
  // The time-out is a one-shot timer on the injectable clock. It is evaluated whenever someone
  // looks at the status (the poll, an acknowledgement) rather than from a thread of its own: the
  // status is only ever read at those moments, so the outcome is the same, and a manual clock
  // needs no extra waiter. An acknowledgement after the moment still overrides it, as it would a
  // timer that had fired. An answer that came in before the moment is kept: a command the
  // receiver confirmed in time is not reported as timed out.
  if (current_ != nullptr && timer_deadline_ && clock_.Now() >= *timer_deadline_) {
    if (current_->Status == ConfirmedCommandStatus::Running) {
      current_->Status = ConfirmedCommandStatus::TimedOut;
    }
    timer_deadline_.reset();
  }
}

// Runs one command from encoding to final status, on the caller's thread. The acknowledgement has
// to arrive through HandleAck on another thread, because this one is busy polling.
ConfirmedCommandStatus UbloxGNSSDevice::ProcessConfirmedCommand(ConfirmedCommand& cmd) {
  // HandleAck knows a single current command and matches on class and ID alone, so two commands in
  // flight could not be told apart.
  std::lock_guard one(process_one_mu_);
  {
    std::lock_guard lk(queue_mu_);
    // Registered before the write, because the receiver may answer before the write call has
    // returned.
    current_ = &cmd;
    timer_deadline_.reset();
  }
  // The command lives in the caller's frame, so the pointer must be gone before this method
  // returns by any path. Being declared after the process lock, this guard is destroyed first and
  // cannot wipe the pointer of the next command.
  struct ClearCurrent {
    UbloxGNSSDevice* d;
    ~ClearCurrent() {
      std::lock_guard lk(d->queue_mu_);
      d->current_ = nullptr;
      d->timer_deadline_.reset();
    }
  } clear{this};

  const ubx::Bytes frame =
      cmd.Message != nullptr ? cmd.Message->ToBytes() : ubx::Bytes{};  // a null message: nothing
  // A frame with an empty payload is exactly kFrameOverhead bytes long, so anything shorter is not
  // a complete frame and is not written.
  if (frame.size() < ubx::kFrameOverhead) {
    logger_.Error("unable to encode ubx messsage: {}",
                  fmt::format("frame of {} bytes is shorter than a header", frame.size()));
    std::lock_guard lk(queue_mu_);
    cmd.Status = ConfirmedCommandStatus::Failure;
    return cmd.Status;
  }
  WriteBytesToSerialPort(frame);
  {
    std::lock_guard lk(queue_mu_);
    // An answer may already have come in while the frame was being written: keep it rather than
    // turn the command back to Running and wait for an answer that will not come again.
    if (cmd.Status == ConfirmedCommandStatus::Queued) cmd.Status = ConfirmedCommandStatus::Running;
    // The time-out counts from the end of the write, so time spent waiting for the link does not
    // use it up.
    timer_deadline_ = Clock::After(clock_.Now(), cmd.Timeout);
  }
  for (int i = 0; i < kConfirmedPolls; ++i) {
    {
      std::lock_guard lk(queue_mu_);
      FireTimerIfDueLocked();
      // Relies on the enum order: each final status must have a greater value than Running, and
      // Queued must not.
      if (cmd.Status > ConfirmedCommandStatus::Running) {
        timer_deadline_.reset();
        return cmd.Status;
      }
    }
    // The wait also takes the closing signal. When it returns false the loop ends early, and the
    // caller gets TimedOut as it does at the poll limit.
    if (!clock_.WaitUntil(Clock::After(clock_.Now(), kConfirmedPollInterval), closing_)) break;
  }
  // The poll limit, whatever the time-out: the timer is left to mark the finished command.
  return ConfirmedCommandStatus::TimedOut;
}

// Answers with no current command, or for a different class or ID, are ignored. Example: with a
// time-out of 2 s and an acknowledgement at 2.1 s, before the next poll, the timer marks TimedOut
// and the line after it turns that into Success.
void UbloxGNSSDevice::HandleAck(bool ack, uint8_t cls, uint8_t id) {
  std::lock_guard lk(queue_mu_);
  if (current_ == nullptr || current_->Message == nullptr) return;
  const ubx::UBXMessageHeader h = current_->Message->GetHeader();
  if (h.Class != cls || h.ID != id) return;
  FireTimerIfDueLocked();
  current_->Status = ack ? ConfirmedCommandStatus::Success : ConfirmedCommandStatus::Failure;
}

// The flag exists in three places: the latch, the window summary and the snapshot's copy of that
// summary. All change under one lock, so no reader sees them disagree.
void UbloxGNSSDevice::ResetOSNMADSMAuthLatched() {
  std::lock_guard lk(security_mu_);
  sec_osnma_dsm_auth_ = false;
  sec_osnma_window_.DSMAuth = false;
  security_snapshot_.OsnmaWindowSummary = sec_osnma_window_;
}

void UbloxGNSSDevice::SetOSNMABridgeActive(bool active) {
  std::lock_guard lk(security_mu_);
  osnma_bridge_active_ = active;
  // Switching off drops what was latched, so the next TakeSecurityLatches does not report
  // conditions from before. Switching on leaves the latches as they are.
  if (!active) latches_ = SecurityLatches{};
}

bool UbloxGNSSDevice::OSNMABridgeActive() const {
  std::lock_guard lk(security_mu_);
  return osnma_bridge_active_;
}

void UbloxGNSSDevice::SetSerialPort(std::shared_ptr<FrameSink> sink) {
  // Taking the write lock lets a frame in progress finish on the old sink. After a null sink is
  // set, writes return an error.
  std::lock_guard lk(write_mu_);
  serial_port_ = std::move(sink);
}
void UbloxGNSSDevice::SetModule(int module) { module_.store(module); }
int UbloxGNSSDevice::Module() const { return module_.load(); }
void UbloxGNSSDevice::SetDebug(bool debug) { debug_.store(debug); }
std::string UbloxGNSSDevice::LastCommand() const {
  std::lock_guard lk(ubx_mu_);
  return ubx_last_command_;
}
// Ends the waits of confirmed commands; the serial port stays set.
void UbloxGNSSDevice::Close() { closing_.Stop(); }

void UbloxGNSSDevice::StoreRawx(ubx::UbxRxmRawxPayload p, TimePoint at) {
  std::lock_guard lk(rawx_mu_);
  last_rawx_ = std::move(p);
  last_rawx_at_ = at;
}
// Records that an epoch arrived without keeping its data. The old payload is dropped, so Rawx
// never pairs old measurements with the new time.
void UbloxGNSSDevice::StoreRawxTimestamp(TimePoint at) {
  std::lock_guard lk(rawx_mu_);
  last_rawx_.reset();
  last_rawx_at_ = at;
}
void UbloxGNSSDevice::StoreNavSig(ubx::UbxNavSigPayload p, TimePoint at) {
  std::lock_guard lk(security_mu_);
  last_nav_sig_ = std::move(p);
  last_nav_sig_at_ = at;
}
void UbloxGNSSDevice::SetUniqueID(std::string id, std::string conflict) {
  std::lock_guard lk(rawx_mu_);
  unique_id_ = std::move(id);
  unique_id_conflict_ = std::move(conflict);
}
void UbloxGNSSDevice::SetFixedPositionConfigured(bool fixed) {
  std::lock_guard lk(rawx_mu_);
  fixed_position_configured_ = fixed;
}
void UbloxGNSSDevice::SetPPPLastCheck(std::optional<PPPCheck> check) {
  std::lock_guard lk(rawx_mu_);
  ppp_last_check_ = std::move(check);
}
// Presence and absence have separate flags, and neither clears the other. A condition that came
// and went between two takes therefore shows both flags set.
void UbloxGNSSDevice::LatchSecurity(SecurityCondition c, bool present) {
  std::lock_guard lk(security_mu_);
  switch (c) {
    case SecurityCondition::kJamming:
      (present ? latches_.jam_yes : latches_.jam_no) = true;
      break;
    case SecurityCondition::kSpoofing:
      (present ? latches_.spoof_yes : latches_.spoof_no) = true;
      break;
    case SecurityCondition::kOSNMAFailed:
      (present ? latches_.osnma_fail_yes : latches_.osnma_fail_no) = true;
      break;
  }
}
void UbloxGNSSDevice::SetSecOsnmaWindow(SecOsnmaWindowSummary summary, bool dsm_auth_latched) {
  std::lock_guard lk(security_mu_);
  sec_osnma_window_ = std::move(summary);
  sec_osnma_dsm_auth_ = dsm_auth_latched;
  // The snapshot carries its own copy of the summary, so it must be refreshed whenever the window
  // changes.
  security_snapshot_.OsnmaWindowSummary = sec_osnma_window_;
}
void UbloxGNSSDevice::SetSatInView(const std::string& key, SatelliteInView sat) {
  std::lock_guard lk(sats_mu_);
  sats_in_view_[key] = std::move(sat);
}
void UbloxGNSSDevice::ClearSatsInView() {
  std::lock_guard lk(sats_mu_);
  sats_in_view_.clear();
}
void UbloxGNSSDevice::SetNavPvtNumSV(uint8_t n) {
  std::lock_guard lk(pvt_mu_);
  last_nav_pvt_num_sv_ = n;
}

int UbloxGNSSDevice::SatsInViewCount() const {
  std::lock_guard lk(sats_mu_);
  return static_cast<int>(sats_in_view_.size());
}
int UbloxGNSSDevice::SatsUsedCount() const {
  std::lock_guard lk(pvt_mu_);
  return last_nav_pvt_num_sv_;
}
// Satellites without a constellation name are left out, so the sum can be below SatsInViewCount.
// Example: two entries named "GPS" and one unnamed give {GPS: 2}, while the count is 3.
std::map<std::string, int> UbloxGNSSDevice::SatsInViewByConstellation() const {
  std::lock_guard lk(sats_mu_);
  std::map<std::string, int> out;
  for (const auto& [key, sat] : sats_in_view_) {
    if (sat.Constellation.empty()) continue;
    ++out[sat.Constellation];
  }
  return out;
}
bool UbloxGNSSDevice::FixedPositionFromConfig() const {
  std::lock_guard lk(rawx_mu_);
  return fixed_position_configured_;
}
// An ID is given only when one is known and no conflict is recorded; a conflict hides even a
// non-empty ID.
std::optional<std::string> UbloxGNSSDevice::PPPDeviceID() const {
  std::lock_guard lk(rawx_mu_);
  if (!unique_id_conflict_.empty() || unique_id_.empty()) return std::nullopt;
  return unique_id_;
}
GnssSecuritySnapshot UbloxGNSSDevice::SecuritySnapshot() const {
  std::lock_guard lk(security_mu_);
  return security_snapshot_;
}
bool UbloxGNSSDevice::DSMAuthLatched() const {
  std::lock_guard lk(security_mu_);
  return sec_osnma_dsm_auth_;
}
UbloxGNSSDevice::RawxState UbloxGNSSDevice::Rawx() const {
  std::lock_guard lk(rawx_mu_);
  return {last_rawx_, last_rawx_at_};
}
UbloxGNSSDevice::NavSigState UbloxGNSSDevice::NavSig() const {
  std::lock_guard lk(security_mu_);
  return {last_nav_sig_, last_nav_sig_at_};
}
std::optional<PPPCheck> UbloxGNSSDevice::PPPLastCheck() const {
  std::lock_guard lk(rawx_mu_);
  return ppp_last_check_;
}
// Reads and clears in one step under the lock, so a condition latched by another thread lands
// either in this result or in the next, never in neither.
UbloxGNSSDevice::SecurityLatches UbloxGNSSDevice::TakeSecurityLatches() {
  std::lock_guard lk(security_mu_);
  return std::exchange(latches_, SecurityLatches{});
}

namespace {

// Function-local statics are built on first use, so code running during static initialisation in
// other units can already call these accessors.
std::mutex& ClientMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<UbloxGNSSDevice>& ClientSlot() {
  static std::shared_ptr<UbloxGNSSDevice> client;
  return client;
}

struct CLIHooks {
  std::shared_mutex mu;
  OSNMACLIHandler enable;
  OSNMACLIHandler disable;
};
CLIHooks& Hooks() {
  static CLIHooks hooks;
  return hooks;
}

}  // namespace

std::shared_ptr<UbloxGNSSDevice> GnssClient() {
  std::lock_guard lk(ClientMu());
  return ClientSlot();
}
void SetGnssClient(std::shared_ptr<UbloxGNSSDevice> device) {
  std::lock_guard lk(ClientMu());
  ClientSlot() = std::move(device);
}

// Both handlers change under one exclusive lock, so a reader never gets one old and one new
// handler.
void SetOSNMACLIHandlers(OSNMACLIHandler enable, OSNMACLIHandler disable) {
  std::unique_lock lk(Hooks().mu);
  Hooks().enable = std::move(enable);
  Hooks().disable = std::move(disable);
}
// Returns copies, so the handlers are called without the lock held. A caller may thus still run a
// handler that has just been replaced.
std::pair<OSNMACLIHandler, OSNMACLIHandler> OSNMACLIHandlers() {
  std::shared_lock lk(Hooks().mu);
  return {Hooks().enable, Hooks().disable};
}

// Keys are lower case and the lookup is case-sensitive. The transparent comparator allows a search
// by string_view without building a string.
const std::map<std::string, uint32_t, std::less<>>& GNSSConstellations() {
  static const std::map<std::string, uint32_t, std::less<>> table = {
      {"gps", ubx::GNSS_GPS},    {"sbas", ubx::GNSS_SBAS}, {"galileo", ubx::GNSS_GALILEO},
      {"beidou", ubx::GNSS_BDS}, {"qzss", ubx::GNSS_QZSS}, {"glonass", ubx::GNSS_GLONASS},
  };
  return table;
}

std::string_view GNSSSystemName(int index) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "Unknown GNSS System", "GPS",  "GLONASS", "Galileo", "BeiDou", "QZSS",
      "NavIC (IRNSS)",       "SBAS", "IMES"};
  // The negative test comes before the cast, which would turn -1 into a huge index. Both -1 and 9
  // give the entry at index 0, the unknown system.
  if (index < 0 || index >= static_cast<int>(kNames.size())) return kNames[0];
  return kNames[static_cast<std::size_t>(index)];
}

// Maps a talker prefix to a system name through the index table above. "GB" and "BD" both give
// index 4, "BeiDou". "GX" is listed and gives "Unknown GNSS System", whereas an unlisted talker
// such as "GN" gives an empty view, so callers can tell the two apart.
std::string_view GNSSTalker(std::string_view talker) {
  static constexpr std::array<std::pair<std::string_view, int>, 10> kTalkers = {{
      {"GA", 3},
      {"GB", 4},
      {"BD", 4},
      {"GI", 6},
      {"GL", 2},
      {"GP", 1},
      {"GZ", 5},
      {"SB", 7},
      {"IM", 8},
      {"GX", 0},
  }};
  for (const auto& [t, idx] : kTalkers) {
    if (t == talker) return GNSSSystemName(idx);
  }
  return {};
}

}  // namespace quorvane::gnss
