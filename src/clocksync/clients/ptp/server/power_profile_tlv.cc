/*
 * Turns a profile name and its C37.238 settings into the extra content of a power-profile
 * Announce, and builds a Pdelay_Req from a stock message. PowerProfileFor makes the settings once,
 * and the other functions read them without keeping state, so they need no lock of their own. The
 * server copies the Announce and leap notice under its lock, then encodes into the tick's buffer.
 */
#include "clocksync/clients/ptp/server/power_profile_tlv.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "common/numeric.h"

namespace quorvane::ptp {

namespace {

// The size test comes first because std::equal reads as many characters of b as a has. The casts
// matter too: tolower is undefined for a negative char.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

PowerProfileSettings PowerProfileFor(std::string_view profile, const config::C37238Config& c37238) {
  PowerProfileSettings s;
  s.append_tlvs =
      EqualsIgnoreCase(profile, kPowerProfile2011) || EqualsIgnoreCase(profile, kPowerProfile2017);
  // "IEEE-C37.238-2011" in capitals therefore still appends the TLVs, but with the 2017 subtype
  // and the negated offset.
  s.edition_2011 = profile == kPowerProfile2011;
  s.c37238 = c37238;
  return s;
}

// The views point at string literals, so they stay valid after the settings are gone.
std::vector<std::string_view> C37238StartupLines(const PowerProfileSettings& settings) {
  std::vector<std::string_view> lines;
  if (!settings.append_tlvs) return lines;
  lines.push_back(
      "IEEE C37.238 Power Profile active. Organization Extension TLV will be appended to "
      "Announce messages.");
  if (settings.edition_2011) {
    lines.push_back("IEEE C37.238-2011: Master-initiated Pdelay_Req enabled per clause 11.4.1.");
  }
  return lines;
}

AlternateTimeOffsetIndicatorTLV NewATOITLV(const PowerProfileSettings& settings, int16_t utc_offset,
                                           const LeapNotice& leap, int64_t unix_seconds) {
  AlternateTimeOffsetIndicatorTLV t;
  t.KeyField = 0;
  // With a UTC offset of 37 and a zone of 3600, the 2011 edition gives 3637 and otherwise 3563.
  const int64_t base = settings.edition_2011 ? int64_t{utc_offset} : -int64_t{utc_offset};
  // A configured zone near the int32 limits must not wrap the sum.
  const int64_t sum = base + settings.c37238.timezone_offset_seconds;
  t.CurrentOffset = static_cast<int32_t>(std::clamp<int64_t>(
      sum, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  t.JumpSeconds = 0;
  t.TimeOfNextJump = 0;
  if (leap.valid && leap.change != 0 && leap.time_to_event > 0) {
    t.JumpSeconds = leap.change;
    // The sum stays far inside int64 (int64 seconds of a clock, 16 and 31 bits added).
    const int64_t at = SaturatingAdd(unix_seconds, int64_t{utc_offset} + leap.time_to_event);
    // A reading of 1000, offset 37 and event 60 seconds ahead give 1097. The mask keeps the low 48
    // bits, so a negative sum would wrap to a large value.
    t.TimeOfNextJump = static_cast<uint64_t>(at) & 0xFFFF'FFFF'FFFFull;
  }
  t.DisplayName = settings.c37238.timezone_display_name.empty()
                      ? std::string(kDefaultTimezoneName)
                      : settings.c37238.timezone_display_name;
  return t;
}

C37238OrganizationExtensionTLV NewC37238OrganizationExtensionTLV(
    const PowerProfileSettings& settings) {
  C37238OrganizationExtensionTLV t;
  t.OrganizationSubType =
      settings.edition_2011 ? C37_238_2011_ORGANIZATION_SUBTYPE : C37_238_2017_ORGANIZATION_SUBTYPE;
  t.GrandmasterID = settings.c37238.grandmaster_id;
  t.GrandmasterTimeInaccuracy = 0;
  t.TotalTimeInaccuracy = settings.c37238.total_time_inaccuracy_ns;
  t.Reserved = 0;
  return t;
}

size_t EncodeC37238AnnounceMessage(std::span<uint8_t> out, const AnnounceMessage& announce,
                                   const PowerProfileSettings& settings, const LeapNotice& leap,
                                   int64_t unix_seconds) {
  // The offset is read from the same Announce being encoded, so the indicator cannot disagree with
  // it.
  return Encode(out, announce, NewC37238OrganizationExtensionTLV(settings),
                NewATOITLV(settings, announce.CurrentUtcOffset, leap, unix_seconds));
}

size_t EncodePeerDelayRequestMessage(std::span<uint8_t> out, const PDelayRequestMessage& stock,
                                     uint16_t sequence, Time os_now) {
  // Changes go to a copy, leaving the stock message reusable for the next request.
  PDelayRequestMessage m = stock;
  m.Hdr.SequenceId = sequence;
  m.Timestamp = TimestampField::FromTime(os_now);
  m.Reserved = {};
  return Encode(out, m);
}

}  // namespace quorvane::ptp
