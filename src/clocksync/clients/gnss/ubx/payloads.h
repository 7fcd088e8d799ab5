// Payload records of the messages the receiver reports, and their readers. A reader checks the
// payload's length (and, for repeated blocks, that the count fits it exactly) before it reads a
// field; anything short, oversize or inconsistent is refused with an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clocksync/clients/gnss/ubx/frame.h"

namespace quorvane::gnss::ubx {

// GNSS systems.
enum class GnssID : uint8_t {};
inline constexpr GnssID GnssGPS{0};
inline constexpr GnssID GnssSBAS{1};
inline constexpr GnssID GnssGalileo{2};
inline constexpr GnssID GnssBeiDou{3};
inline constexpr GnssID GnssIMES{4};
inline constexpr GnssID GnssQZSS{5};
inline constexpr GnssID GnssGLONASS{6};
inline constexpr GnssID GnssNavIC{7};
// "GPS", "SBAS", "Galileo", "BeiDou", "IMES", "QZSS", "GLONASS", "NavIC", "Unknown(N)".
std::string GnssIDString(GnssID id);

// Constellation bits by lower-case system name.
inline constexpr uint32_t GNSS_GPS = 1;
inline constexpr uint32_t GNSS_SBAS = 2;
inline constexpr uint32_t GNSS_GALILEO = 4;
inline constexpr uint32_t GNSS_BDS = 8;
inline constexpr uint32_t GNSS_QZSS = 16;
inline constexpr uint32_t GNSS_GLONASS = 32;
// The bit of "gps", "sbas", "galileo", "beidou", "qzss" or "glonass"; nullopt for others.
std::optional<uint32_t> ConstellationBit(std::string_view name);

// MGA-ACK info-code text; "unknown infoCode %d" for codes beyond the table.
std::string MGAAckInfoCodeString(uint8_t code);

struct UBXMGAAckPayload {
  uint8_t Type = 0;  // 1: the data was accepted
  uint8_t Version = 0;
  uint8_t InfoCode = 0;
  uint8_t MsgId = 0;
  std::array<uint8_t, 4> MsgPayloadStart{};
};
inline constexpr std::size_t kMGAAckLength = 8;

struct UBXNavPvtPayload {
  uint32_t iTOW = 0;
  uint16_t Year = 0;
  uint8_t Month = 0, Day = 0, Hour = 0, Min = 0, Sec = 0, Valid = 0;
  uint32_t tAcc = 0;
  int32_t Nano = 0;
  uint8_t FixType = 0, Flags = 0, Flags2 = 0, NumSV = 0;
  int32_t Lon = 0, Lat = 0, Height = 0, hMSL = 0;
  uint32_t hAcc = 0, vAcc = 0;
  int32_t VelN = 0, VelE = 0, VelD = 0, gSpeed = 0, HeadMot = 0;
  uint32_t sAcc = 0, headAcc = 0;
  uint16_t pDOP = 0, Flags3 = 0;
  std::array<uint8_t, 4> Reserved0{};
  int32_t HeadVeh = 0;
  int16_t MagDec = 0;
  uint16_t MagAcc = 0;

  // Bits of Valid, Flags and Flags2 as the receiver maker describes them.
  bool ValidDate() const { return Valid & 0x01; }
  bool ValidTime() const { return Valid & 0x02; }
  bool FullyResolved() const { return Valid & 0x04; }
  bool FixOK() const { return Flags & 0x01; }
  bool ConfirmedDate() const { return Flags2 & 0x40; }
  bool ConfirmedTime() const { return Flags2 & 0x80; }
};
inline constexpr std::size_t kNavPvtLength = 92;

struct UBXNavTimeUTCPayload {
  uint32_t ITow = 0;
  uint32_t TAcc = 0;
  int32_t Nano = 0;
  uint16_t Year = 0;
  uint8_t Month = 0, Day = 0, Hour = 0, Min = 0, Sec = 0, Valid = 0;

  bool ValidTOW() const { return Valid & 0x01; }
  bool ValidWKN() const { return Valid & 0x02; }
  bool ValidUTC() const { return Valid & 0x04; }
  bool AuthTime() const { return Valid & 0x08; }
};
inline constexpr std::size_t kNavTimeUTCLength = 20;

inline constexpr uint8_t TimeTrustedRefNone = 0;
inline constexpr uint8_t TimeTrustedRefGPS = 1;
inline constexpr uint8_t TimeTrustedRefGalileo = 2;
inline constexpr uint8_t TimeTrustedRefBeiDou = 3;
inline constexpr uint8_t TimeTrustedRefNavIC = 15;
inline constexpr uint8_t TimeTrustedValidTrustedTime = 1;
inline constexpr uint8_t TimeTrustedValidDeltaTime = 2;

struct UbxNavTimeTrustedPayload {
  uint8_t Version = 0, RefSys = 0, Valid = 0, Reserved0 = 0;
  uint32_t ITow = 0;
  uint16_t IniWno = 0, PropWno = 0;
  uint32_t IniTow = 0, PropTow = 0, IniTAcc = 0, PropTAcc = 0;
  int32_t DeltaS = 0, DeltaMs = 0;
  std::array<uint8_t, 4> Reserved1{};

  bool TrustedTimeValid() const { return Valid & TimeTrustedValidTrustedTime; }
  bool DeltaTimeValid() const { return Valid & TimeTrustedValidDeltaTime; }
};
inline constexpr std::size_t kNavTimeTrustedLength = 40;

// NAV-SIG signal quality, corrections, ionosphere models and flags.
inline constexpr uint8_t QualityNoSignal = 0;
inline constexpr uint8_t QualitySearching = 1;
inline constexpr uint8_t QualityAcquired = 2;
inline constexpr uint8_t QualityDetectedUnusable = 3;
inline constexpr uint8_t QualityCodeLocked = 4;
inline constexpr uint8_t QualityCodeCarrierLockedFive = 5;
inline constexpr uint8_t QualityCodeCarrierLockedSix = 6;
inline constexpr uint8_t QualityCodeCarrierLockedSeven = 7;
inline constexpr uint8_t CorrNone = 0;
inline constexpr uint8_t CorrSBAS = 1;
inline constexpr uint8_t CorrBeiDou = 2;
inline constexpr uint8_t CorrRTCM2 = 3;
inline constexpr uint8_t CorrRTCM3OSR = 4;
inline constexpr uint8_t CorrRTCM3SSR = 5;
inline constexpr uint8_t CorrQZSSSLAS = 6;
inline constexpr uint8_t CorrSPARTN = 7;
inline constexpr uint8_t CorrCLAS = 8;
inline constexpr uint8_t IonoNone = 0;
inline constexpr uint8_t IonoKlobucharGPS = 1;
inline constexpr uint8_t IonoSBAS = 2;
inline constexpr uint8_t IonoKlobucharBDS = 3;
inline constexpr uint8_t IonoDualFreq = 8;
inline constexpr uint16_t SigFlagHealthMask = 3;
inline constexpr uint16_t HealthUnknown = 0;
inline constexpr uint16_t HealthOK = 1;
inline constexpr uint16_t HealthBad = 2;
inline constexpr uint16_t SigFlagPrSmoothed = 4;
inline constexpr uint16_t SigFlagPRUsed = 8;
inline constexpr uint16_t SigFlagCRUsed = 16;
inline constexpr uint16_t SigFlagDOUsed = 32;
inline constexpr uint16_t SigFlagPRCorrUsed = 64;
inline constexpr uint16_t SigFlagCRCorrUsed = 128;
inline constexpr uint16_t SigFlagDOCorrUsed = 256;
inline constexpr uint16_t SigFlagAuthStatus = 512;
inline constexpr uint16_t AuthUnknown = 0;
inline constexpr uint16_t AuthAuthenticated = 1;

struct UbxNavSignal {
  GnssID GnssId{};
  uint8_t SvId = 0, SigId = 0, FreqId = 0;
  int16_t PrRes = 0;
  uint8_t Cno = 0, QualityInd = 0, CorrSource = 0, IonoModel = 0;
  uint16_t SigFlags = 0;
  std::array<uint8_t, 4> Reserved1{};

  uint16_t Health() const { return SigFlags & SigFlagHealthMask; }
  bool PrSmoothed() const { return SigFlags & SigFlagPrSmoothed; }
  bool PRUsed() const { return SigFlags & SigFlagPRUsed; }
  bool CRUsed() const { return SigFlags & SigFlagCRUsed; }
  bool DOUsed() const { return SigFlags & SigFlagDOUsed; }
  bool PRCorrUsed() const { return SigFlags & SigFlagPRCorrUsed; }
  bool CRCorrUsed() const { return SigFlags & SigFlagCRCorrUsed; }
  bool DOCorrUsed() const { return SigFlags & SigFlagDOCorrUsed; }
  bool Authenticated() const { return SigFlags & SigFlagAuthStatus; }
};

struct UbxNavSigPayload {
  uint32_t ITow = 0;
  uint8_t Version = 0, NumSigs = 0;
  std::array<uint8_t, 2> Reserved0{};
  std::vector<UbxNavSignal> Sigs;
};
inline constexpr std::size_t kNavSigHead = 8;
inline constexpr std::size_t kNavSigBlock = 16;

inline constexpr uint8_t RecStatLeapSecKnown = 1;
inline constexpr uint8_t RecStatClockReset = 2;
inline constexpr uint8_t TrkPRValid = 1;
inline constexpr uint8_t TrkCPValid = 2;
inline constexpr uint8_t TrkHalfCyc = 4;
inline constexpr uint8_t TrkSubHalfCyc = 8;

struct UbxRawxMeas {
  double PrMes = 0, CpMes = 0;
  float DoMes = 0;
  GnssID GnssId{};
  uint8_t SvId = 0, SigId = 0, FreqId = 0;
  uint16_t LockTime = 0;
  uint8_t Cno = 0, PrStdev = 0, CpStdev = 0, DoStdev = 0, TrkStat = 0, Reserved1 = 0;
};

struct UbxRxmRawxPayload {
  double RcvTow = 0;  // seconds of the GPS week
  uint16_t Week = 0;
  int8_t LeapS = 0;
  uint8_t NumMeas = 0, RecStat = 0, Version = 0;
  std::array<uint8_t, 2> Reserved0{};
  std::vector<UbxRawxMeas> Meas;

  bool LeapSecKnown() const { return RecStat & RecStatLeapSecKnown; }
  bool ClockReset() const { return RecStat & RecStatClockReset; }
};
inline constexpr std::size_t kRawxHead = 16;
inline constexpr std::size_t kRawxBlock = 32;

inline constexpr uint8_t UBX_TIM_TP_FLAGS_TIMEBASE_IS_UTC = 1;
inline constexpr uint8_t UBX_TIM_TP_FLAGS_UTC_IS_AVAILABLE = 2;
inline constexpr uint8_t UBX_TIM_TP_FLAGS_RAIM_0 = 4;
inline constexpr uint8_t UBX_TIM_TP_FLAGS_RAIM_1 = 8;
inline constexpr uint8_t UBX_TIM_TP_FLAGS_QERR_IS_INVALID = 16;
inline constexpr uint8_t UBX_TIM_TP_FLAGS_TP_NOT_LOCKED = 32;

struct UbxTimTpPayload {
  uint32_t TowMs = 0, TowSubMs = 0;
  int32_t QErr = 0;
  uint16_t Week = 0;
  uint8_t Flags = 0, TimeReferenceInfo = 0;
};
inline constexpr std::size_t kTimTpLength = 16;

struct UbxTimSvinPayload {
  uint32_t Duration = 0;
  int32_t MeanX = 0, MeanY = 0, MeanZ = 0;
  uint32_t MeanV = 0, Observations = 0;
  uint8_t Valid = 0, Active = 0;
  std::array<uint8_t, 2> Reserved0{};
};
inline constexpr std::size_t kTimSvinLength = 28;

struct UBXSecSigCentFreq {
  uint32_t CentFreqKHz = 0;
  bool Jammed = false;
};
struct UBXSecSigPayload {
  uint8_t Version = 0;
  bool JamDetEnabled = false;
  uint8_t JammingState = 0;
  bool SpfDetEnabled = false;
  uint8_t SpoofDetState = 0;
  uint8_t NumCentFreqs = 0;
  std::vector<UBXSecSigCentFreq> CenterFreqs;
};

struct UBXSecSiglogEvent {
  uint32_t TimeElapsedSec = 0;
  uint8_t DetectionType = 0, EventType = 0;
};
struct UBXSecSiglogPayload {
  uint8_t Version = 0, NumEvents = 0;
  std::vector<UBXSecSiglogEvent> Events;
};

// SEC-OSNMA as the receiver driver hands it on (flags expanded). No reader here: nothing on this
// platform decodes the message.
struct UBXSecOsnmaSVAuth {
  uint16_t IODE = 0;
  uint8_t AuthNum = 0;
  bool AuthStatus = false;
  uint8_t SvId = 0;
};
struct UBXSecOsnmaPayload {
  uint8_t Version = 0;
  bool HeaderAuthStatus = false;
  uint8_t NMAStatus = 0, ChainInForce = 0, CPKS = 0;
  bool OsnmaEnabled = false;
  uint8_t NumberSVs = 0, NMAHeaderUpdate = 0;
  bool NoData = false, WrongData = false, WrongFlxMac = false, WrongMaclt = false;
  bool TimSyncEnabled = false;
  uint8_t TimSyncStatus = 0;
  int32_t TimSyncReqDiff = 0;
  uint8_t DSMAuthStatus = 0, HashFunction = 0, MACFunction = 0, PubKeyId = 0, MACLookupTable = 0,
          KeySize = 0, MACSize = 0;
  bool FromNVS = false;
  uint8_t TeslaKeyAuthStatus = 0;
  uint16_t WnSf = 0, TowSf = 0;
  uint8_t ChainId = 0, AuthSVs = 0, AuthNumTim = 0, TimingAuthResult = 0, MacAdkdType = 0,
          PubKeySrc = 0, MerkleRootSrc = 0;
  bool MerkleRootVal = false;
  uint8_t FutureMerkleRootSrc = 0;
  bool FutureMerkleRootVal = false, PubKeyVal = false, FuturePubKeyVal = false;
  uint8_t FuturePubKeySrc = 0, FuturePubKeyId = 0;
  std::vector<UBXSecOsnmaSVAuth> SVAuth;
};

Result<UBXMGAAckPayload> ReadMGAAck(ByteView payload);
Result<UBXNavPvtPayload> ReadNavPvt(ByteView payload);
Result<UBXNavTimeUTCPayload> ReadNavTimeUTC(ByteView payload);
Result<UbxNavTimeTrustedPayload> ReadNavTimeTrusted(ByteView payload);
Result<UbxNavSigPayload> ReadNavSig(ByteView payload);
Result<UbxRxmRawxPayload> ReadRxmRawx(ByteView payload);
Result<UbxTimTpPayload> ReadTimTp(ByteView payload);
Result<UbxTimSvinPayload> ReadTimSvin(ByteView payload);
// Version 2 layout: version, flags (jamming detection bit 0, state bits 1-2; spoofing detection
// bit 3, state bits 4-6), reserved, count, then per centre frequency 24 bits of kHz and the
// jammed bit 24.
Result<UBXSecSigPayload> ReadSecSig(ByteView payload);
// Version, count, 6 reserved bytes, then 8 bytes per event (seconds elapsed, detection type,
// event type, 2 reserved).
Result<UBXSecSiglogPayload> ReadSecSiglog(ByteView payload);

// GPS time: the GPS epoch (1980-01-06 UTC) + week weeks + rcvTow seconds (to whole nanoseconds,
// toward zero). A non-finite or out-of-range rcvTow counts as 0; a week past the system clock's
// range (after 2262) gives time_point::max().
std::chrono::system_clock::time_point GpsTime(uint16_t week, double rcv_tow);
std::chrono::system_clock::time_point GpsToUTC(uint16_t week, int8_t leap_s, double rcv_tow);
// The measurement epoch in UTC when the receiver knows the leap seconds (and the time of week is
// a number, the week within the system clock's range); nullopt otherwise.
std::optional<std::chrono::system_clock::time_point> RawxEpochTime(const UbxRxmRawxPayload* rawx);

// RINEX observation code ("1C") of a u-blox signal, or nullopt when the signal has none.
struct RinexSignal {
  char Band;
  char Attr;
};
std::optional<RinexSignal> RinexCode(GnssID gnss, uint8_t sig);

}  // namespace quorvane::gnss::ubx
