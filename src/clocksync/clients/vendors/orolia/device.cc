/*
 * Polls a grandmaster's REST interface once per tick and publishes what it learned as one event.
 * Each tick first completes whatever set-up is still open (login, feature ids, host name), then
 * fills a fresh entry from the status replies, whose bodies the decoders in replies.h turn into
 * records. The flags in state_ carry progress between ticks: a failed step leaves its flag unset
 * and is tried again at the next tick, and a status reply other than 200 clears the login flag.
 * Requests go through Send one after another on the polling thread, so nothing here takes a lock.
 */
#include "clocksync/clients/vendors/orolia/device.h"

#include <fmt/format.h>

#include <iostream>

#include "clocksync/clients/vendors/orolia/replies.h"
#include "common/ticker.h"

namespace quorvane::vendors::orolia {
namespace {

constexpr std::string_view kLoginPath = "/users/login.json";
constexpr std::string_view kFeaturesPath = "/Features.json";
constexpr std::string_view kEthernetPath = "/Ethernets/serviceSettings.json";
constexpr std::string_view kOscillatorPath = "/Oscillators/status.json";

// A body over the reply bound is a body that could not be read; anything else that ends the
// exchange early is a failed request.
bool BodyUnreadable(const http::Reply& r) { return r.failure == http::Failure::kTooLarge; }

}  // namespace

std::string BaseURL(const config::ExternalDevice& entry) {
  return http::BuildURL(entry.transport, entry.host, entry.port, "");
}

// logger_ and base_url_ are built from config_, so config_ must stay declared before them. Cookies
// are switched on because Send adds no credentials of its own: the session opened by DoLogin has
// to travel with the later requests.
OroliaDevice::OroliaDevice(const StopSignal& done, config::ExternalDevice entry,
                           DeviceOptions options)
    : done_(done),
      config_(std::move(entry)),
      options_(std::move(options)),
      logger_(
          logging::NewLogger(fmt::format("ExternalDevice/{}/{}", config_.vendor, config_.host))),
      client_(http::ClientOptions{.cookies = true}),
      base_url_(BaseURL(config_)) {
  log_entry_.Host = config_.host;
  // The configured host stands in as the device name until DoLoadEthernetService learns the real
  // one.
  log_entry_.DeviceName = config_.host;
  log_entry_.Type = std::string(kDeviceType);
}

std::unique_ptr<OroliaDevice> NewDevice(const StopSignal& done, const config::ExternalDevice& entry,
                                        DeviceOptions options) {
  return std::make_unique<OroliaDevice>(done, entry, std::move(options));
}

void OroliaDevice::Start() {
  Ticker ticker(options_.clock ? *options_.clock : SystemClock(), std::chrono::seconds(1));
  while (ticker.Wait(done_)) DoPeriodic();
}

// The path is appended to the base URL as it is, so it must start with a slash. An empty body also
// means no content type. The stop signal is handed to the client so that a stop ends a running
// request, reported as kAborted, instead of waiting for the timeout.
http::Reply OroliaDevice::Send(std::string method, const std::string& path, std::string body) {
  http::Request req;
  req.method = std::move(method);
  req.url = base_url_ + path;
  // Built in place: GCC 12 at -O2 reports a bogus -Warray-bounds on the copy that push_back of a
  // temporary string makes here.
  if (!body.empty()) req.headers.emplace_back("Content-Type: application/json");
  req.body = std::move(body);
  req.timeout = options_.request_timeout;
  req.stop = &done_;
  req.ca_file = options_.ca_file;
  return client_.Perform(req);
}

// Login comes first because the other requests rely on its session. A failed set-up step does not
// end the tick: the status reads still run and an entry is still published, with the unread parts
// left unset.
void OroliaDevice::DoPeriodic() {
  if (!state_.authenticationCompleted) DoLogin();
  if (!state_.featuresLoaded) DoLoadFeatures();
  if (!state_.EthernetServiceLoaded) DoLoadEthernetService();

  // Only the identity is copied from the template. Starting from a new entry keeps an old reading
  // from being published again as if it were current.
  logging::ExternalGMDeviceLogEntry entry;
  entry.Host = log_entry_.Host;
  entry.DeviceName = log_entry_.DeviceName;
  entry.Type = log_entry_.Type;
  GetOscillatorStatus(entry);
  // The counter starts at 0, so the cards are read on ticks 0, 15, 30 and so on; in between, the
  // entry carries oscillator state alone.
  if (counter_ % kCardReadEvery == 0) {
    GetPTPGbStatus(entry);
    GetGNSSStatus(entry);
  }
  // A tick cut short by the stop publishes nothing: its requests were aborted, not answered.
  if (done_.stopped()) return;
  // Log only offers the event to the queue; it never blocks the poller.
  if (options_.publish) {
    options_.publish(entry);
  } else {
    entry.Log();
  }
  ++counter_;
}

// The body of the reply decides the outcome, not its HTTP status. If the session turns out not to
// work, the next status read that gets something other than 200 clears the flag and brings the
// poller back here.
void OroliaDevice::DoLogin() {
  // The body holds the password: it goes to the device and nowhere else.
  http::Reply r =
      Send("POST", std::string(kLoginPath), LoginBody(config_.username, config_.password));
  if (r.failure == http::Failure::kAborted) return;
  if (BodyUnreadable(r)) {
    logger_.Warn(fmt::format("Read body: {}\n", r.error));
    return;
  }
  if (!r.ok()) {
    logger_.Warn(fmt::format("Couldn't POST authURL: {}\n", r.error));
    return;
  }
  // A body that reads as a login reply is the device's refusal; anything else means logged in.
  if (std::optional<std::string> refusal = DecodeLoginRefusal(r.body)) {
    logger_.Warn(fmt::format("Authentication error: {}\n", *refusal));
    return;
  }
  state_.authenticationCompleted = true;
}

void OroliaDevice::DoLoadFeatures() {
  http::Reply r = Send("GET", std::string(kFeaturesPath), "");
  if (r.failure == http::Failure::kAborted) return;
  if (BodyUnreadable(r)) {
    logger_.Warn(fmt::format("Read body: {}\n", r.error));
    return;
  }
  if (!r.ok()) {
    logger_.Warn(fmt::format("Couldn't POST features URL: {}\n", r.error));
    return;
  }
  Result<FeatureIds> ids = DecodeFeatures(r.body);
  if (!ids.ok()) {
    logger_.Warn(fmt::format("Error in features not nil: {}\n", ids.message()));
    return;
  }
  // The ids are kept for the life of the poller: a later login does not clear featuresLoaded, so
  // they are not fetched again.
  ptp_gb_feature_id_ = ids->ptp_gb;
  gnss_feature_id_ = ids->gnss;
  state_.featuresLoaded = true;
}

void OroliaDevice::DoLoadEthernetService() {
  http::Reply r = Send("GET", std::string(kEthernetPath), "");
  // A failed request is not logged here; the flag stays unset and the next tick tries again.
  if (!r.ok()) return;
  Result<std::string> hostname = DecodeEthernetHostname(r.body);
  if (!hostname.ok()) {
    logger_.Warn(fmt::format("{}\n", hostname.message()));
    return;
  }
  // This changes the template before DoPeriodic copies it, so the new name already appears in the
  // same tick's entry.
  log_entry_.DeviceName = *hostname;
  state_.EthernetServiceLoaded = true;
}

// The entry is touched only after the reply has passed every check, so on any failure its
// oscillator part stays unset. A reply with an empty status list also leaves it unset, but without
// a warning.
void OroliaDevice::GetOscillatorStatus(logging::ExternalGMDeviceLogEntry& entry) {
  http::Reply r = Send("GET", std::string(kOscillatorPath), "");
  if (r.failure == http::Failure::kAborted) return;
  if (BodyUnreadable(r)) {
    logger_.Warn(fmt::format("Read body: {}\n", r.error));
    return;
  }
  if (!r.ok()) {
    logger_.Warn(fmt::format("Couldn't GET oscillators status URL: {}\n", r.error));
    return;
  }
  if (r.status != 200) {
    // The session has ended on the device: log in again at the next tick.
    state_.authenticationCompleted = false;
    return;
  }
  auto osc = DecodeOscillator(r.body);
  if (!osc.ok()) {
    logger_.Warn(fmt::format("Error in oscillators not nil: {}\n", osc.message()));
    return;
  }
  entry.Osc = std::move(*osc);
}

void OroliaDevice::GetPTPGbStatus(logging::ExternalGMDeviceLogEntry& entry) {
  http::Reply r = Send("GET", FeatureStatusPath(ptp_gb_feature_id_), "");
  if (r.failure == http::Failure::kAborted) return;
  if (BodyUnreadable(r)) {
    // This message goes to the configured stream or standard output, while the other failures go
    // to the logger. It is flushed at once so that it shows without waiting for later output.
    std::ostream& out = options_.out ? *options_.out : std::cout;
    out << fmt::format("Read body: {}\n", r.error) << std::flush;
    return;
  }
  if (!r.ok()) {
    logger_.Warn(fmt::format("Couldn't GET PTPGbStatus URL: {}\n", r.error));
    return;
  }
  if (r.status != 200) {
    // Login is repeated at the next tick, but the card reads keep their schedule: a refusal on
    // tick 30 means a login on tick 31 and the next card read on tick 45.
    state_.authenticationCompleted = false;
    return;
  }
  auto ptp = DecodePtpGb(r.body);
  if (!ptp.ok()) {
    logger_.Warn(fmt::format("Error in ptpGbStatus not nil: {}\n", ptp.message()));
    return;
  }
  entry.Ptp = std::move(*ptp);
}

// Runs after GetPTPGbStatus in the same tick whatever that call's result, so one card's failure
// does not hide the other's state.
void OroliaDevice::GetGNSSStatus(logging::ExternalGMDeviceLogEntry& entry) {
  http::Reply r = Send("GET", FeatureStatusPath(gnss_feature_id_), "");
  if (r.failure == http::Failure::kAborted) return;
  if (BodyUnreadable(r)) {
    logger_.Warn(fmt::format("Read body: {}\n", r.error));
    return;
  }
  if (!r.ok()) {
    logger_.Warn(fmt::format("{}\n", r.error));
    return;
  }
  if (r.status != 200) {
    state_.authenticationCompleted = false;
    return;
  }
  auto gnss = DecodeGnss(r.body);
  if (!gnss.ok()) {
    logger_.Warn(fmt::format("Error in gnssStatus not nil: {}\n", gnss.message()));
    return;
  }
  entry.Gnss = std::move(*gnss);
}

}  // namespace quorvane::vendors::orolia
