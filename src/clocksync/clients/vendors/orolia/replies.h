// Decoding a SecureSync's REST replies and mapping them onto the grandmaster event's sections.
// Pure functions over the reply bodies; the poller owns the requests.
//
// Decoding follows the device's JSON as a strict record reader would: member names match without
// regard to letter case, a JSON null leaves a member at its zero value, and a member of the wrong
// JSON type (an integer member given 1.5, a string member given 5, a list given an object) fails
// the whole reply, also for members the poller does not use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "logging/device_events.h"

namespace quorvane::vendors::orolia {

// The login reply. Nothing when the body is not a login reply (the login is then done); otherwise
// the refusal with the reply's "error" text (empty when it has none).
std::optional<std::string> DecodeLoginRefusal(std::string_view body);

// The login body; members in this order.
std::string LoginBody(std::string_view username, std::string_view password);

// The feature ids of the PTP card (fid 69) and the GNSS card (fid 41); the first of each in
// document order. A reply without "features" leaves both empty.
struct FeatureIds {
  std::string ptp_gb;
  std::string gnss;
};
Result<FeatureIds> DecodeFeatures(std::string_view body);

// "EthernetGeneral"."hostname" (may be empty).
Result<std::string> DecodeEthernetHostname(std::string_view body);

// Each status reader: an error when the body does not decode; nothing when "status" is empty or
// missing; else the section from its first element.
Result<std::optional<logging::Oscillator>> DecodeOscillator(std::string_view body);
Result<std::optional<logging::PTP_GM>> DecodePtpGb(std::string_view body);
Result<std::optional<logging::GNSS>> DecodeGnss(std::string_view body);

// A decimal integer with an optional sign; 0 for anything else ("3.0", "", beyond int64).
std::int64_t AtoiOrZero(std::string_view s);

// Cuts a leading "0x", lowers the letters and drops every ':'.
std::string TransformClockId(std::string_view mac);

// "/Features/status/<id>/status.json" with the id percent-encoded as one path segment.
std::string FeatureStatusPath(std::string_view feature_id);

}  // namespace quorvane::vendors::orolia
