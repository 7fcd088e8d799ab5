// The codes every part of clock sync shares: protocol, clock type (role) and device variant of a
// time source, with their name tables, and the name of the host clock that is the system clock.
//
// They live here, alone and without dependencies, so that the time-source store, the offset store,
// the clock quality, the host clocks and the protocol clients all read one table: a second copy
// of a code would drift from the first the day a protocol is added.
#pragma once

#include <array>
#include <string_view>

namespace quorvane::sources {

// Protocol codes; the index into ProtocolName.
enum Protocol : int {
  UNKNOWN = 0,
  PTP = 1,
  NTP = 2,
  PPS = 3,
  NMEA = 4,
  PTPVELMESH = 5,
  PHC = 6,
  OSCILLATOR = 7,
  FALLBACK = 8,
};
inline constexpr std::array<std::string_view, 9> ProtocolName = {
    "unknown", "ptp", "ntp", "pps", "nmea", "ptp+velmesh", "phc", "oscillator", "fallback"};

// Clock types, which are also the roles of a source in the offset store; the index into TypeName.
enum ClockType : int { PRIMARY = 1, SECONDARY = 2 };
inline constexpr std::array<std::string_view, 3> TypeName = {"unknown", "primary", "secondary"};

// Timing-board variants; the name is written as the `protocol` of a board source.
enum DeviceVariant : int {
  DV_GENERIC = 0,
  DV_MINIQRX_HALVECTA = 1,
  DV_OCP_TIMECARD = 2,
  DV_QUORVANE_OPEN_HALVECTA_MINI = 3,
  DV_QUORVANE_OPEN_HALVECTA = 4,
  DV_QUORVANE_OPEN_HALVECTA_MINI_PT = 5,
  DV_QUORVANE_OPEN_CORVEX_MINI_PT_V3 = 6,
  DV_QUORVANE_OPEN_CORVEX_LITE_PT = 7,
  DV_QUORVANE_OPEN_HALVECTA_MINI_V2_ESSENTIAL = 8,
};
inline constexpr int kDeviceVariantCount = 9;
inline constexpr std::array<std::string_view, kDeviceVariantCount> DeviceVariantName = {
    "generic",
    "miniqrx_halvecta",
    "ocp_timecard",
    "quorvane_openhalvecta_mini",
    "quorvane_openhalvecta",
    "quorvane_openhalvecta_mini_pt",
    "quorvane_open_corvex_mini_pt_v3",
    "quorvane_open_corvex_lite_pt",
    "quorvane_open_halvecta_mini_v2_essential"};
inline constexpr std::array<std::string_view, kDeviceVariantCount> kDeviceVariantURI = {
    "",
    "",
    "",
    "",
    "OpenHalvecta/Client",
    "OpenHalvectaMini/PT/Client",
    "OpenCorvexV3/PT/Client",
    "OpenCorvexLite/PT/Client",
    "OpenHalvectaMiniV2Essential/Client"};

// Codes arrive from measurements and from the network: a code outside its table reads "unknown"
// instead of indexing past the end.
namespace codes_internal {
template <std::size_t N>
constexpr std::string_view NameOf(const std::array<std::string_view, N>& table, int code) {
  if (code < 0 || static_cast<std::size_t>(code) >= N) return "unknown";
  return table[static_cast<std::size_t>(code)];
}
}  // namespace codes_internal

constexpr std::string_view ProtocolNameOf(int protocol) {
  return codes_internal::NameOf(ProtocolName, protocol);
}
constexpr std::string_view TypeNameOf(int clock_type) {
  return codes_internal::NameOf(TypeName, clock_type);
}
constexpr std::string_view DeviceVariantNameOf(int variant) {
  return codes_internal::NameOf(DeviceVariantName, variant);
}

// The host clock that is the operating system's clock (software timestamps). Sources without an
// interface of their own are steered through it.
inline constexpr char kSystemClockName[] = "system";

}  // namespace quorvane::sources
