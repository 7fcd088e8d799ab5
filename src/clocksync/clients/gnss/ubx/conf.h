// Receiver configuration keys (the receiver maker's 32-bit key IDs), the signal and constellation
// enable tables, the OSNMA signal check, the time-mode record and the navigation-filter record.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvane::gnss::ubx::conf {

// Every declared key: name and ID. Bits 28-30 of the ID give the size of its value.
#define QV_UBX_CONF_KEYS(X)                                           \
  X(CFG_GAL_USE_OSNMA, 0x10350005)                                    \
  X(CFG_GAL_OSNMA_TIMESYNC, 0x10350009)                               \
  X(CFG_NAVSPG_ONLY_AUTHDATA, 0x101100DD)                             \
  X(CFG_NAV2_NAVSPG_ONLY_AUTHDATA, 0x10170003)                        \
  X(CFG_NAVSPG_ACKAIDING, 0x10110025)                                 \
  X(CFG_MSGOUT_UBX_RXM_SFRBX_UART1, 0x20910232)                       \
  X(CFG_TMODE_MODE, 0x20030001)                                       \
  X(CFG_TMODE_SVIN_MIN_DUR, 0x40030010)                               \
  X(CFG_TMODE_SVIN_ACC_LIMIT, 0x40030011)                             \
  X(CFG_TMODE_ECEF_X, 0x40030003)                                     \
  X(CFG_TMODE_ECEF_Y, 0x40030004)                                     \
  X(CFG_TMODE_ECEF_Z, 0x40030005)                                     \
  X(CFG_TMODE_ECEF_X_HP, 0x20030006)                                  \
  X(CFG_TMODE_ECEF_Y_HP, 0x20030007)                                  \
  X(CFG_TMODE_ECEF_Z_HP, 0x20030008)                                  \
  X(CFG_MSGOUT_UBX_NAV_PVT_UART1, 0x20910007)                         \
  X(CFG_MSGOUT_UBX_TIM_TP_UART1, 0x2091017E)                          \
  X(CFG_MSGOUT_UBX_TIM_TP_UART2, 0x2091017F)                          \
  X(CFG_MSGOUT_UBX_TIM_SVIN_UART1, 0x20910098)                        \
  X(CFG_MSGOUT_UBX_TIM_SVIN_UART2, 0x20910099)                        \
  X(CFG_MSGOUT_UBX_NAV_SIG_UART1, 0x20910346)                         \
  X(CFG_MSGOUT_UBX_NAV2_SIG_UART1, 0x20910506)                        \
  X(CFG_MSGOUT_UBX_NAV2_POSECEF_UART1, 0x20910481)                    \
  X(CFG_MSGOUT_UBX_NAV_SAT_UART1, 0x20910016)                         \
  X(CFG_MSGOUT_UBX_RXM_RAWX_UART1, 0x209102A5)                        \
  X(CFG_MSGOUT_UBX_SEC_OSNMA_UART1, 0x209106CB)                       \
  X(CFG_MSGOUT_UBX_SEC_SIG_UART1, 0x20910635)                         \
  X(CFG_MSGOUT_UBX_SEC_SIGLOG_UART1, 0x2091068A)                      \
  X(CFG_MSGOUT_UBX_MON_SPAN_UART1, 0x2091038C)                        \
  X(CFG_MSGOUT_UBX_MON_RF_UART1, 0x2091035A)                          \
  X(CFG_NAV2_OUT_ENABLED, 0x10170001)                                 \
  X(CFG_NAV2_SBAS_USE_INTEGRITY, 0x10170002)                          \
  X(CFG_NAVSPG_DYNMODEL, 0x20110021)                                  \
  X(CFG_NAVSPG_INFIL_MINSVS, 0x201100A1)                              \
  X(CFG_NAVSPG_INFIL_MAXSVS, 0x201100A2)                              \
  X(CFG_NAVSPG_INFIL_MINCNO, 0x201100A3)                              \
  X(CFG_NAVSPG_INFIL_MINELEV, 0x201100A4)                             \
  X(CFG_NAVSPG_INFIL_NCNOTHRS, 0x201100AA)                            \
  X(CFG_NAVSPG_INFIL_CNOTHRS, 0x201100AB)                             \
  X(CFG_NAVSPG_OUTFIL_PDOP, 0x301100B1)                               \
  X(CFG_NAVSPG_OUTFIL_TDOP, 0x301100B2)                               \
  X(CFG_NAVSPG_OUTFIL_PACC, 0x301100B3)                               \
  X(CFG_NAVSPG_OUTFIL_TACC, 0x301100B4)                               \
  X(CFG_NAVSPG_OUTFIL_FACC, 0x301100B5)                               \
  X(CFG_RATE_MEAS, 0x30210001)                                        \
  X(CFG_RATE_NAV, 0x30210002)                                         \
  X(CFG_RATE_TIMEREF, 0x20210003)                                     \
  X(CFG_TP_PULSE_DEF, 0x20050023)                                     \
  X(CFG_TP_PULSE_LENGTH_DEF, 0x20050030)                              \
  X(CFG_TP_ANT_CABLEDELAY, 0x30050001)                                \
  X(CFG_TP_DRSTR_TP1, 0x20050035)                                     \
  X(CFG_TP_DRSTR_TP2, 0x20050036)                                     \
  X(CFG_TP_MSG_ALWAYS, 0x10050037)                                    \
  X(CFG_TP_PERIOD_TP1, 0x40050002)                                    \
  X(CFG_TP_PERIOD_LOCK_TP1, 0x40050003)                               \
  X(CFG_TP_FREQ_TP1, 0x40050024)                                      \
  X(CFG_TP_FREQ_LOCK_TP1, 0x40050025)                                 \
  X(CFG_TP_LEN_TP1, 0x40050004)                                       \
  X(CFG_TP_LEN_LOCK_TP1, 0x40050005)                                  \
  X(CFG_TP_DUTY_TP1, 0x5005002A)                                      \
  X(CFG_TP_DUTY_LOCK_TP1, 0x5005002B)                                 \
  X(CFG_TP_USER_DELAY_TP1, 0x40050006)                                \
  X(CFG_TP_TP1_ENA, 0x10050007)                                       \
  X(CFG_TP_SYNC_GNSS_TP1, 0x10050008)                                 \
  X(CFG_TP_USE_LOCKED_TP1, 0x10050009)                                \
  X(CFG_TP_ALIGN_TO_TOW_TP1, 0x1005000A)                              \
  X(CFG_TP_POL_TP1, 0x1005000B)                                       \
  X(CFG_TP_TIMEGRID_TP1, 0x2005000C)                                  \
  X(CFG_TP_PERIOD_TP2, 0x4005000D)                                    \
  X(CFG_TP_PERIOD_LOCK_TP2, 0x4005000E)                               \
  X(CFG_TP_FREQ_TP2, 0x40050026)                                      \
  X(CFG_TP_FREQ_LOCK_TP2, 0x40050027)                                 \
  X(CFG_TP_LEN_TP2, 0x4005000F)                                       \
  X(CFG_TP_LEN_LOCK_TP2, 0x40050010)                                  \
  X(CFG_TP_DUTY_TP2, 0x5005002C)                                      \
  X(CFG_TP_DUTY_LOCK_TP2, 0x5005002D)                                 \
  X(CFG_TP_USER_DELAY_TP2, 0x40050011)                                \
  X(CFG_TP_TP2_ENA, 0x10050012)                                       \
  X(CFG_TP_SYNC_GNSS_TP2, 0x10050013)                                 \
  X(CFG_TP_USE_LOCKED_TP2, 0x10050014)                                \
  X(CFG_TP_ALIGN_TO_TOW_TP2, 0x10050015)                              \
  X(CFG_TP_POL_TP2, 0x10050016)                                       \
  X(CFG_TP_TIMEGRID_TP2, 0x20050017)                                  \
  X(CFG_SIGNAL_GPS_L1CA_ENA, 0x10310001)                              \
  X(CFG_SIGNAL_GPS_L2C_ENA, 0x10310003)                               \
  X(CFG_SIGNAL_GPS_L5_ENA, 0x10310004)                                \
  X(CFG_SIGNAL_OVERRIDE_GPS_L5_HEALTH_WITH_GPS_L1_HEALTH, 0x10320001) \
  X(CFG_SIGNAL_SBAS_L1CA_ENA, 0x10310005)                             \
  X(CFG_SIGNAL_GAL_E1_ENA, 0x10310007)                                \
  X(CFG_SIGNAL_GAL_E5A_ENA, 0x10310009)                               \
  X(CFG_SIGNAL_GAL_E5B_ENA, 0x1031000A)                               \
  X(CFG_SIGNAL_BDS_B1_ENA, 0x1031000D)                                \
  X(CFG_SIGNAL_BDS_B1C_ENA, 0x1031000F)                               \
  X(CFG_SIGNAL_BDS_B2_ENA, 0x1031000E)                                \
  X(CFG_SIGNAL_BDS_B2A_ENA, 0x10310028)                               \
  X(CFG_SIGNAL_QZSS_L1CA_ENA, 0x10310012)                             \
  X(CFG_SIGNAL_QZSS_L1S_ENA, 0x10310014)                              \
  X(CFG_SIGNAL_QZSS_L2C_ENA, 0x10310015)                              \
  X(CFG_SIGNAL_QZSS_L5_ENA, 0x10310017)                               \
  X(CFG_SIGNAL_GLO_L1_ENA, 0x10310018)                                \
  X(CFG_SIGNAL_GLO_L2_ENA, 0x1031001A)                                \
  X(CFG_SIGNAL_NAVIC_L5_ENA, 0x1031001D)                              \
  X(CFG_SIGNAL_GPS_ENA, 0x1031001F)                                   \
  X(CFG_SIGNAL_SBAS_ENA, 0x10310020)                                  \
  X(CFG_SIGNAL_GAL_ENA, 0x10310021)                                   \
  X(CFG_SIGNAL_BDS_ENA, 0x10310022)                                   \
  X(CFG_SIGNAL_QZSS_ENA, 0x10310024)                                  \
  X(CFG_SIGNAL_GLO_ENA, 0x10310025)                                   \
  X(CFG_SIGNAL_NAVIC_ENA, 0x10310026)

#define QV_UBX_DECLARE_KEY(name, id) inline constexpr uint32_t name = id;
QV_UBX_CONF_KEYS(QV_UBX_DECLARE_KEY)
#undef QV_UBX_DECLARE_KEY

struct KeyInfo {
  const char* name;
  uint32_t id;
};
// Every key above, in declaration order.
std::span<const KeyInfo> DeclaredKeys();

// Value sizes (bits 28-30 of a key ID).
inline constexpr uint32_t SSI_ONE_BIT = 1;
inline constexpr uint32_t SSI_ONE_BYTE = 2;
inline constexpr uint32_t SSI_TWO_BYTES = 3;
inline constexpr uint32_t SSI_FOUR_BYTES = 4;
inline constexpr uint32_t SSI_EIGHT_BYTES = 5;
inline constexpr uint32_t CFG_GROUP_TMODE = 3;
inline constexpr uint32_t CFG_GROUP_NAVSPG = 17;

inline constexpr uint32_t KeySizeField(uint32_t key) { return (key >> 28) & 0x7; }
inline constexpr uint32_t KeyGroup(uint32_t key) { return (key >> 16) & 0xFF; }
inline constexpr uint32_t KeyItem(uint32_t key) { return key & 0xFFF; }
// Bytes of the key's value on the wire (a one-bit value takes a byte); 0 for a size field that
// names no size.
inline constexpr int KeyValueBytes(uint32_t key) {
  switch (KeySizeField(key)) {
    case SSI_ONE_BIT:
    case SSI_ONE_BYTE:
      return 1;
    case SSI_TWO_BYTES:
      return 2;
    case SSI_FOUR_BYTES:
      return 4;
    case SSI_EIGHT_BYTES:
      return 8;
    default:
      return 0;
  }
}

// Values of some keys.
inline constexpr uint8_t CFG_RATE_TIMEREF_UTC = 0;
inline constexpr uint8_t CFG_RATE_TIMEREF_GPS = 1;
inline constexpr uint8_t CFG_RATE_TIMEREF_GLO = 2;
inline constexpr uint8_t CFG_RATE_TIMEREF_BDS = 3;
inline constexpr uint8_t CFG_RATE_TIMEREF_GAL = 4;
inline constexpr uint8_t CFG_RATE_TIMEREF_NAVIC = 5;
inline constexpr uint8_t CFG_TP_PULSE_DEF_PERIOD = 0;
inline constexpr uint8_t CFG_TP_PULSE_DEF_FREQ = 1;
inline constexpr uint8_t CFG_TP_PULSE_LENGTH_DEF_RATIO = 0;
inline constexpr uint8_t CFG_TP_PULSE_LENGTH_DEF_LENGTH = 1;
inline constexpr uint8_t CFG_TP_DRSTR_TP_DRIVE_STRENGTH_2MA = 0;
inline constexpr uint8_t CFG_TP_DRSTR_TP_DRIVE_STRENGTH_4MA = 1;
inline constexpr uint8_t CFG_TP_DRSTR_TP_DRIVE_STRENGTH_8MA = 2;
inline constexpr uint8_t CFG_TP_DRSTR_TP_DRIVE_STRENGTH_12MA = 3;
inline constexpr uint8_t CFG_TP_TIMEGRID_TP_UTC = 0;
inline constexpr uint8_t CFG_TP_TIMEGRID_TP_GPS = 1;
inline constexpr uint8_t CFG_TP_TIMEGRID_TP_GLO = 2;
inline constexpr uint8_t CFG_TP_TIMEGRID_TP_BDS = 3;
inline constexpr uint8_t CFG_TP_TIMEGRID_TP_GAL = 4;
inline constexpr uint8_t CFG_TP_TIMEGRID_TP_NAVIC = 5;
inline constexpr uint8_t CFG_TP_TIMEGRID_TP_LOCAL = 15;

// Signal token ("gps_l1ca") to its enable keys; built once, never changed.
using SignalTable = std::map<std::string, std::vector<uint32_t>, std::less<>>;
const SignalTable& GNSSSignalsAll();
// GNSSSignalsAll without the GLONASS signals (receivers that have none).
const SignalTable& GNSSSignalsF9T11B();
const std::set<std::string, std::less<>>& BandL2Signals();
const std::set<std::string, std::less<>>& BandL5Signals();
// Tokens that set a policy rather than enabling a signal.
const std::set<std::string, std::less<>>& PolicySignals();

// Lower-case system name to its constellation enable key, per receiver family.
using ConstellationTable = std::map<std::string, uint32_t, std::less<>>;
const ConstellationTable& GNSSConstellationsF9T11B();  // also NEO-F10T and MAX-F10S
const ConstellationTable& GNSSConstellationsNeoF10T();
const ConstellationTable& GNSSConstellationsMaxF10S();
const ConstellationTable& GNSSConstellationsNeoM9N();  // also MAX-M10S
const ConstellationTable& GNSSConstellationsMaxM10S();

// None when the list is empty or names "galileo_e1" or "galileo" (trimmed, any case); otherwise
// the error explaining why OSNMA needs Galileo E1.
Status RequireGalileoE1ForOSNMA(std::span<const std::string> configured_signals);

// Receiver time mode.
using TmodeMode = uint8_t;
inline constexpr TmodeMode TMODE_MODE_DISABLED = 0;
inline constexpr TmodeMode TMODE_MODE_SURVEY_IN = 1;
inline constexpr TmodeMode TMODE_MODE_FIXED = 2;

// "disabled", "survey_in", "fixed", "unknown(N)".
std::string TmodeModeString(TmodeMode m);
// The JSON string of TmodeModeString.
std::string TmodeModeMarshalJSON(TmodeMode m);
// A JSON string naming a mode exactly, or an unsigned decimal of at most 8 bits (any value).
// "unknown TmodeMode value %q" / "invalid TmodeMode %q: %w" (Go's strconv texts).
Result<TmodeMode> TmodeModeUnmarshalJSON(std::string_view data);

struct TmodeConfig {
  TmodeMode Tmode = TMODE_MODE_DISABLED;
  int64_t SurveyMinDuration = 0;                 // seconds
  int64_t SurveyMinAccuracy = 0;                 // 0.1 mm
  int32_t EcefX = 0, EcefY = 0, EcefZ = 0;       // cm
  int8_t EcefXHP = 0, EcefYHP = 0, EcefZHP = 0;  // 0.1 mm

  // The key/value run that sets this mode (no frame, no VALSET head). Never fails.
  std::vector<uint8_t> MakeSetCfgTmode() const;
};

// The record as JSON: field names as keys, Tmode as its text.
std::string TmodeConfigToJSON(const TmodeConfig& c);
// Members matched case-insensitively, unknown ones ignored, absent ones left at zero; a wrong
// type or an out-of-range number is an error.
Result<TmodeConfig> TmodeConfigFromJSON(std::string_view json);

// The receiver's answer to a navigation-filter query: the values and which keys it reported.
struct NavspgFilters {
  uint8_t Layer = 0, DynModel = 0, MinSvs = 0, MaxSvs = 0, MinCno = 0;
  int8_t MinElev = 0;
  uint8_t NcnoThrs = 0, CnoThrs = 0;
  uint16_t Pdop = 0, Tdop = 0, Pacc = 0, Tacc = 0, Facc = 0;
  std::set<uint32_t> present;

  bool Has(uint32_t key) const { return present.count(key) != 0; }
  bool HasAny() const { return !present.empty(); }
};

}  // namespace quorvane::gnss::ubx::conf
