// What the power profiles add to a server's multicast Announce: an organisation extension TLV
// and an alternate time offset indicator, and for the 2011 edition master-initiated Pdelay_Req.
//
// The TLVs are added for either profile name in any letter case; the 2011-only choices (subtype
// 1, the UTC offset taken as announced rather than negated, Pdelay_Req, the second start-up line)
// need the name exactly as "ieee-c37.238-2011".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clocksync/clients/ptp/common/message.h"
#include "config/config.h"

namespace quorvane::ptp {

inline constexpr std::string_view kPowerProfile2011 = "ieee-c37.238-2011";
inline constexpr std::string_view kPowerProfile2017 = "ieee-c37.238-2017";
inline constexpr std::string_view kDefaultTimezoneName = "UTC";

struct PowerProfileSettings {
  bool append_tlvs = false;   // either profile, any letter case
  bool edition_2011 = false;  // exactly the 2011 name
  config::C37238Config c37238{};
};

PowerProfileSettings PowerProfileFor(std::string_view profile, const config::C37238Config& c37238);

// The leap-second notice the server last heard: a change of +1 or -1 s that many seconds ahead.
struct LeapNotice {
  int8_t change = 0;
  int32_t time_to_event = 0;  // seconds
  bool valid = false;
};

// The info lines a server port logs at start: none, one, or two for the exact 2011 name.
std::vector<std::string_view> C37238StartupLines(const PowerProfileSettings& settings);

// The alternate time offset indicator for an Announce whose currentUtcOffset is `utc_offset`:
// key 0, the offset (negated unless 2011) plus the time zone's, the configured name or "UTC".
// A valid notice of a change still ahead is the jump: jumpSeconds the change, timeOfNextJump
// `unix_seconds` (the clock's reading) + `utc_offset` + the time to the event, in 48 bits;
// otherwise both are 0.
AlternateTimeOffsetIndicatorTLV NewATOITLV(const PowerProfileSettings& settings, int16_t utc_offset,
                                           const LeapNotice& leap = {}, int64_t unix_seconds = 0);
C37238OrganizationExtensionTLV NewC37238OrganizationExtensionTLV(
    const PowerProfileSettings& settings);

// Encodes `announce` followed by the organisation extension and the alternate time offset
// indicator; messageLength is 64 + 22 + the indicator's size. Returns the bytes written, 0 when
// `out` is too small. Allocates nothing beyond the name copy in the indicator.
size_t EncodeC37238AnnounceMessage(std::span<uint8_t> out, const AnnounceMessage& announce,
                                   const PowerProfileSettings& settings,
                                   const LeapNotice& leap = {}, int64_t unix_seconds = 0);

// Whether the tick sends master-initiated Pdelay_Req (also needs serve_multicast and BMC).
inline bool SendsMasterPdelayRequest(const PowerProfileSettings& s) { return s.edition_2011; }

// The master-initiated Pdelay_Req from the port's stock one: `sequence`, origin = `os_now` (the
// operating-system clock), reserved bytes zero. Returns its 54 bytes' length or 0.
size_t EncodePeerDelayRequestMessage(std::span<uint8_t> out, const PDelayRequestMessage& stock,
                                     uint16_t sequence, Time os_now);

}  // namespace quorvane::ptp
