/*
 * Polls a switch and turns its PTP state into events. Start connects once and gives up if that
 * fails; otherwise a one-second ticker drives PollOnce until the stop signal fires. PollOnce sends
 * its commands through the handle that Connect stored, lets NoteOutcome decide what to log about
 * the call, and then publishes an event whether or not the call worked.
 */
#include "clocksync/clients/vendors/arista/device.h"

#include <fmt/format.h>

#include "common/http/client.h"
#include "common/ticker.h"
#include "eapi/module/show.h"
#include "logging/logger.h"

namespace quorvane::vendors::arista {

std::string transformClockId(std::string_view id) {
  // The size test admits a bare "0x", which comes out as an empty string.
  if (id.size() > 1 && id.substr(0, 2) == "0x") id.remove_prefix(2);
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (c != ':') out += c;
  }
  return out;
}

AristaDevice::AristaDevice(const StopSignal& done, config::ExternalDevice entry,
                           AristaOptions options)
    : done_(done),
      config_(std::move(entry)),
      options_(std::move(options)),
      logger_(
          logging::NewLogger(fmt::format("ExternalDevice/{}/{}", config_.vendor, config_.host))) {
  // The connection gets a pointer to the caller's stop signal, and done_ is a reference to it, so
  // the signal must outlive the device.
  options_.connect.stop = &done_;
  if (options_.clock == nullptr) options_.clock = &SystemClock();
}

std::unique_ptr<AristaDevice> NewDevice(const StopSignal& done, const config::ExternalDevice& entry,
                                        AristaOptions options) {
  return std::make_unique<AristaDevice>(done, entry, std::move(options));
}

Status AristaDevice::Connect() {
  // An entry without a port means the transport's own port, not port 0; an IPv6 literal gets the
  // brackets a URL needs.
  const int port = config_.port == 0 ? eapi::kUseDefaultPortNum : config_.port;
  const std::string host = config_.host.empty() ? std::string() : http::URLHost(config_.host);
  auto node = eapi::Connect(config_.transport, host, config_.username, config_.password, port,
                            options_.connect);
  if (!node.ok()) return node.error();
  auto handle = eapi::GetHandle(node->get(), "json");
  if (!handle.ok()) return handle.error();
  // The members are set after both steps have succeeded. Moving the unique_ptr leaves the node at
  // the same address, so the pointer given to GetHandle still holds.
  node_ = std::move(*node);
  handle_ = std::move(*handle);
  return OkStatus();
}

std::string AristaDevice::URL() const { return node_ ? node_->conn().URL() : std::string(); }

void AristaDevice::PollOnce() {
  // Both results are local to this poll, so values from an earlier tick cannot reappear in the
  // event of a failed one.
  eapi::module::ShowPTP ptp;
  eapi::module::ShowHostname hostname;
  (void)handle_->AddCommand(&ptp);
  (void)handle_->AddCommand(&hostname);
  // Whatever the call did, the tick publishes what arrived: a switch that did not answer gives
  // an event with an empty name and zero numbers.
  const Status call = handle_->Call();
  // A request cut short by the agent's stop belongs to no tick: the event log is closing.
  if (done_.stopped()) return;
  NoteOutcome(call);

  logging::ExternalDeviceLogEntry e;
  e.Host = config_.host;
  e.DeviceName = hostname.Hostname;
  const auto& s = ptp.PtpClockSummary_;
  e.ClockID = transformClockId(s.ClockIdentity);
  e.Protocol = "ptp-boundary";
  e.Type = "arista_eos";
  e.Offset = s.OffsetFromMaster;
  e.OnewayDelay = s.MeanPathDelay;
  e.MasterPorts = s.NumberOfMasterPorts;
  e.SlavePorts = s.NumberOfSlavePorts;
  e.GMClockID = transformClockId(s.GmClockIdentity);
  for (const auto& [name, intf] : ptp.PtpIntfSummaries) e.Ports[name] = intf.PortState;
  e.DisplayName = fmt::format("{} ({})", e.DeviceName, e.Host);
  if (options_.publish) {
    options_.publish(e);
  } else {
    e.Log();
  }
}

// Example: a run of failures starting at 0 s is logged, and so is its recovery at 10 s. A new run
// starting at 30 s falls within the 60 s interval, so neither its failure nor its recovery is
// logged, while one starting at 70 s is logged again.
void AristaDevice::NoteOutcome(const Status& call) {
  if (call.ok()) {
    if (failure_logged_) {
      logger_.Info("Polling switch recovered after {} failed polls", failed_polls_);
    }
    failed_polls_ = 0;
    failure_logged_ = false;
    return;
  }
  // The first failure of a run passes this line; later ones just add to the count that the
  // recovery line reports.
  if (failed_polls_++ > 0) return;
  const Clock::Mono now = options_.clock->Now();
  if (last_failure_line_ && now - *last_failure_line_ < kPollFailureLogInterval) return;
  last_failure_line_ = now;
  failure_logged_ = true;
  logger_.Warn("Polling switch failed: {}", call.message());
}

void AristaDevice::Start() {
  if (Status st = Connect(); !st.ok()) {
    logger_.Error("Unable to connect to switch, not polling it: {}", st.message());
    return;
  }
  Ticker ticker(*options_.clock, std::chrono::seconds(1));
  while (ticker.Wait(done_)) PollOnce();
}

}  // namespace quorvane::vendors::arista
