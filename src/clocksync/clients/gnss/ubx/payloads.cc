/*
 * Decodes UBX payloads, without their frame header and checksum, into structs, and converts some
 * decoded values to names, times and signal codes. Each reader first checks the payload size, then
 * takes the fields one after another through an LE cursor. Messages with repeated blocks carry a
 * count byte, and the size must match that count exactly. The time functions share GpsNanos, which
 * does the range-checked arithmetic, and differ in how they treat leap seconds and report failure.
 * Nothing is kept between calls.
 */
#include "clocksync/clients/gnss/ubx/payloads.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace quorvane::gnss::ubx {
namespace {

// Little-endian fields at increasing offsets. Readers construct it only after checking that the
// payload holds every field they take, so it does no bounds checks of its own.
class LE {
 public:
  explicit LE(ByteView b, std::size_t at = 0) : b_(b), at_(at) {}
  // Each read moves the cursor, so the order of the calls in a reader is the layout of the
  // message. Adding, dropping or swapping a call shifts or mixes up the fields after it.
  uint8_t U1() { return b_[at_++]; }
  int8_t I1() { return static_cast<int8_t>(U1()); }
  uint16_t U2() {
    uint16_t v = static_cast<uint16_t>(b_[at_] | b_[at_ + 1] << 8);
    at_ += 2;
    return v;
  }
  int16_t I2() { return static_cast<int16_t>(U2()); }
  uint32_t U4() {
    // Each byte is widened to uint32_t before its shift, since a byte promoted to a signed int
    // could not hold a top byte of 0x80 or more shifted by 24.
    uint32_t v = static_cast<uint32_t>(b_[at_]) | static_cast<uint32_t>(b_[at_ + 1]) << 8 |
                 static_cast<uint32_t>(b_[at_ + 2]) << 16 |
                 static_cast<uint32_t>(b_[at_ + 3]) << 24;
    at_ += 4;
    return v;
  }
  int32_t I4() { return static_cast<int32_t>(U4()); }
  uint64_t U8() {
    // Two statements fix the order of the reads. Within a single expression the compiler could
    // call either U4 first and swap the halves.
    uint64_t lo = U4();
    uint64_t hi = U4();
    return lo | hi << 32;
  }
  // Reinterprets the eight bytes as an IEEE 754 double; no numeric conversion takes place.
  double R8() { return std::bit_cast<double>(U8()); }
  float R4() { return std::bit_cast<float>(U4()); }
  template <std::size_t N>
  std::array<uint8_t, N> Raw() {
    std::array<uint8_t, N> a{};
    std::memcpy(a.data(), b_.data() + at_, N);
    at_ += N;
    return a;
  }

 private:
  ByteView b_;
  std::size_t at_;
};

Error WrongLength(std::string_view name, std::size_t want, std::size_t got) {
  return MakeError("{} payload must be {} bytes, got {}", name, want, got);
}

Error WrongCount(std::string_view name, std::size_t got, unsigned count, std::string_view what,
                 std::size_t want) {
  return MakeError("{} payload of {} bytes does not fit {} {} ({} bytes)", name, got, count, what,
                   want);
}

constexpr int64_t kGpsEpochUnix = 315964800;  // 1980-01-06T00:00:00Z
constexpr int64_t kSecondsPerWeek = 604800;

}  // namespace

std::string GnssIDString(GnssID id) {
  // Indexed by the numeric id, so the order of the names must not change. An id of 8 or more is
  // printed as a number, such as "Unknown(8)".
  static constexpr const char* kNames[] = {"GPS",  "SBAS", "Galileo", "BeiDou",
                                           "IMES", "QZSS", "GLONASS", "NavIC"};
  const auto v = static_cast<uint8_t>(id);
  if (v < std::size(kNames)) return kNames[v];
  return fmt::format("Unknown({})", v);
}

std::optional<uint32_t> ConstellationBit(std::string_view name) {
  static constexpr std::pair<std::string_view, uint32_t> kBits[] = {
      {"gps", GNSS_GPS},    {"sbas", GNSS_SBAS}, {"galileo", GNSS_GALILEO},
      {"beidou", GNSS_BDS}, {"qzss", GNSS_QZSS}, {"glonass", GNSS_GLONASS}};
  // The match is exact and case-sensitive: "gps" is found, "GPS" is not.
  for (const auto& [n, bit] : kBits) {
    if (n == name) return bit;
  }
  return std::nullopt;
}

std::string MGAAckInfoCodeString(uint8_t code) {
  // The position in the table is the code: 0 is the first text and 6 the last, while 7 gives
  // "unknown infoCode 7".
  static constexpr const char* kTexts[] = {
      "accepted the data",
      "receiver does not know the time (send UBX-MGA-INI-TIME_UTC first)",
      "message version not supported by receiver",
      "message size does not match expected",
      "message data could not be stored to database",
      "receiver is not ready to use the message data",
      "message type is unknown",
  };
  if (code < std::size(kTexts)) return kTexts[code];
  return fmt::format("unknown infoCode {}", code);
}

Result<UBXMGAAckPayload> ReadMGAAck(ByteView p) {
  if (p.size() != kMGAAckLength) return WrongLength("MGA-ACK", kMGAAckLength, p.size());
  LE r(p);
  UBXMGAAckPayload a;
  a.Type = r.U1();
  a.Version = r.U1();
  a.InfoCode = r.U1();
  a.MsgId = r.U1();
  a.MsgPayloadStart = r.Raw<4>();
  return a;
}

Result<UBXNavPvtPayload> ReadNavPvt(ByteView p) {
  if (p.size() != kNavPvtLength) return WrongLength("NAV-PVT", kNavPvtLength, p.size());
  // The reads below add up to 92 bytes, with the reserved bytes included so that HeadVeh and the
  // fields after it land at their offsets.
  LE r(p);
  UBXNavPvtPayload v;
  v.iTOW = r.U4();
  v.Year = r.U2();
  v.Month = r.U1();
  v.Day = r.U1();
  v.Hour = r.U1();
  v.Min = r.U1();
  v.Sec = r.U1();
  v.Valid = r.U1();
  v.tAcc = r.U4();
  v.Nano = r.I4();
  v.FixType = r.U1();
  v.Flags = r.U1();
  v.Flags2 = r.U1();
  v.NumSV = r.U1();
  v.Lon = r.I4();
  v.Lat = r.I4();
  v.Height = r.I4();
  v.hMSL = r.I4();
  v.hAcc = r.U4();
  v.vAcc = r.U4();
  v.VelN = r.I4();
  v.VelE = r.I4();
  v.VelD = r.I4();
  v.gSpeed = r.I4();
  v.HeadMot = r.I4();
  v.sAcc = r.U4();
  v.headAcc = r.U4();
  v.pDOP = r.U2();
  v.Flags3 = r.U2();
  v.Reserved0 = r.Raw<4>();
  v.HeadVeh = r.I4();
  v.MagDec = r.I2();
  v.MagAcc = r.U2();
  return v;
}

Result<UBXNavTimeUTCPayload> ReadNavTimeUTC(ByteView p) {
  if (p.size() != kNavTimeUTCLength) return WrongLength("NAV-TIMEUTC", kNavTimeUTCLength, p.size());
  LE r(p);
  UBXNavTimeUTCPayload v;
  v.ITow = r.U4();
  v.TAcc = r.U4();
  v.Nano = r.I4();
  v.Year = r.U2();
  v.Month = r.U1();
  v.Day = r.U1();
  v.Hour = r.U1();
  v.Min = r.U1();
  v.Sec = r.U1();
  v.Valid = r.U1();
  return v;
}

Result<UbxNavTimeTrustedPayload> ReadNavTimeTrusted(ByteView p) {
  if (p.size() != kNavTimeTrustedLength) {
    return WrongLength("NAV-TIMETRUSTED", kNavTimeTrustedLength, p.size());
  }
  LE r(p);
  UbxNavTimeTrustedPayload v;
  v.Version = r.U1();
  v.RefSys = r.U1();
  v.Valid = r.U1();
  v.Reserved0 = r.U1();
  v.ITow = r.U4();
  v.IniWno = r.U2();
  v.PropWno = r.U2();
  v.IniTow = r.U4();
  v.PropTow = r.U4();
  v.IniTAcc = r.U4();
  v.PropTAcc = r.U4();
  v.DeltaS = r.I4();
  v.DeltaMs = r.I4();
  v.Reserved1 = r.Raw<4>();
  return v;
}

Result<UbxNavSigPayload> ReadNavSig(ByteView p) {
  if (p.size() < kNavSigHead) {
    return MakeError("NAV-SIG payload must be at least {} bytes, got {}", kNavSigHead, p.size());
  }
  // The count is read ahead of the cursor, at the offset where NumSigs is decoded later: four
  // bytes of ITow and one of Version come before it.
  const unsigned n = p[5];
  const std::size_t want = kNavSigHead + kNavSigBlock * n;
  // An exact match is required, so missing and surplus bytes are both refused. It also means the
  // resize below is backed by data that really arrived. The reads take 8 bytes for the head and 16
  // for each signal, so three signals need 56 bytes.
  if (p.size() != want) return WrongCount("NAV-SIG", p.size(), n, "signals", want);
  LE r(p);
  UbxNavSigPayload v;
  v.ITow = r.U4();
  v.Version = r.U1();
  v.NumSigs = r.U1();
  v.Reserved0 = r.Raw<2>();
  v.Sigs.resize(n);
  for (UbxNavSignal& s : v.Sigs) {
    s.GnssId = GnssID{r.U1()};
    s.SvId = r.U1();
    s.SigId = r.U1();
    s.FreqId = r.U1();
    s.PrRes = r.I2();
    s.Cno = r.U1();
    s.QualityInd = r.U1();
    s.CorrSource = r.U1();
    s.IonoModel = r.U1();
    s.SigFlags = r.U2();
    s.Reserved1 = r.Raw<4>();
  }
  return v;
}

Result<UbxRxmRawxPayload> ReadRxmRawx(ByteView p) {
  if (p.size() < kRawxHead) {
    return MakeError("RXM-RAWX payload must be at least {} bytes, got {}", kRawxHead, p.size());
  }
  // NumMeas comes after eight bytes of RcvTow, two of Week and one of LeapS, hence index 11. The
  // reads take 16 bytes for the head and 32 for each measurement, so two measurements need 80
  // bytes.
  const unsigned n = p[11];
  const std::size_t want = kRawxHead + kRawxBlock * n;
  if (p.size() != want) return WrongCount("RXM-RAWX", p.size(), n, "measurements", want);
  LE r(p);
  UbxRxmRawxPayload v;
  v.RcvTow = r.R8();
  v.Week = r.U2();
  v.LeapS = r.I1();
  v.NumMeas = r.U1();
  v.RecStat = r.U1();
  v.Version = r.U1();
  v.Reserved0 = r.Raw<2>();
  v.Meas.resize(n);
  for (UbxRawxMeas& m : v.Meas) {
    m.PrMes = r.R8();
    m.CpMes = r.R8();
    m.DoMes = r.R4();
    m.GnssId = GnssID{r.U1()};
    m.SvId = r.U1();
    m.SigId = r.U1();
    m.FreqId = r.U1();
    m.LockTime = r.U2();
    m.Cno = r.U1();
    m.PrStdev = r.U1();
    m.CpStdev = r.U1();
    m.DoStdev = r.U1();
    m.TrkStat = r.U1();
    m.Reserved1 = r.U1();
  }
  return v;
}

Result<UbxTimTpPayload> ReadTimTp(ByteView p) {
  if (p.size() != kTimTpLength) return WrongLength("TIM-TP", kTimTpLength, p.size());
  LE r(p);
  UbxTimTpPayload v;
  v.TowMs = r.U4();
  v.TowSubMs = r.U4();
  v.QErr = r.I4();
  v.Week = r.U2();
  v.Flags = r.U1();
  v.TimeReferenceInfo = r.U1();
  return v;
}

Result<UbxTimSvinPayload> ReadTimSvin(ByteView p) {
  if (p.size() != kTimSvinLength) return WrongLength("TIM-SVIN", kTimSvinLength, p.size());
  LE r(p);
  UbxTimSvinPayload v;
  v.Duration = r.U4();
  v.MeanX = r.I4();
  v.MeanY = r.I4();
  v.MeanZ = r.I4();
  v.MeanV = r.U4();
  v.Observations = r.U4();
  v.Valid = r.U1();
  v.Active = r.U1();
  v.Reserved0 = r.Raw<2>();
  return v;
}

Result<UBXSecSigPayload> ReadSecSig(ByteView p) {
  constexpr std::size_t kHead = 4;
  if (p.size() < kHead) {
    return MakeError("SEC-SIG payload must be at least {} bytes, got {}", kHead, p.size());
  }
  const unsigned n = p[3];
  const std::size_t want = kHead + 4 * n;
  if (p.size() != want) return WrongCount("SEC-SIG", p.size(), n, "centre frequencies", want);
  LE r(p);
  UBXSecSigPayload v;
  v.Version = r.U1();
  // One byte holds four values: bit 0, bits 1-2, bit 3 and bits 4-6. For 0x2B, bits 0 and 3 are
  // set, JammingState is 1 and SpoofDetState is 2.
  const uint8_t flags = r.U1();
  v.JamDetEnabled = flags & 0x01;
  v.JammingState = (flags >> 1) & 0x03;
  v.SpfDetEnabled = flags & 0x08;
  v.SpoofDetState = (flags >> 4) & 0x07;
  // Skips an unused byte so that the next read lands on the count at offset 3.
  r.U1();
  v.NumCentFreqs = r.U1();
  v.CenterFreqs.resize(n);
  for (UBXSecSigCentFreq& f : v.CenterFreqs) {
    // The low 24 bits are the frequency and bit 24 is the jammed flag: 0x011809FC gives 1575420
    // with the flag set. The upper seven bits are dropped.
    const uint32_t w = r.U4();
    f.CentFreqKHz = w & 0xFFFFFF;
    f.Jammed = (w >> 24) & 0x01;
  }
  return v;
}

Result<UBXSecSiglogPayload> ReadSecSiglog(ByteView p) {
  constexpr std::size_t kHead = 8;
  if (p.size() < kHead) {
    return MakeError("SEC-SIGLOG payload must be at least {} bytes, got {}", kHead, p.size());
  }
  const unsigned n = p[1];
  const std::size_t want = kHead + 8 * n;
  if (p.size() != want) return WrongCount("SEC-SIGLOG", p.size(), n, "events", want);
  LE r(p);
  UBXSecSiglogPayload v;
  v.Version = r.U1();
  v.NumEvents = r.U1();
  // Skips the rest of the 8-byte head, so the first event starts at offset 8.
  r.Raw<6>();
  v.Events.resize(n);
  for (UBXSecSiglogEvent& e : v.Events) {
    e.TimeElapsedSec = r.U4();
    e.DetectionType = r.U1();
    e.EventType = r.U1();
    // Skips the last two bytes of the 8-byte event; without this the next event would be read two
    // bytes too early.
    r.Raw<2>();
  }
  return v;
}

namespace {

// GPS week and time of week as nanoseconds since 1970, or nullopt past the range of the system
// clock (weeks beyond the year 2262 arrive from a broken or hostile receiver).
std::optional<int64_t> GpsNanos(uint16_t week, double rcv_tow) {
  // A time of week is below a week; anything far outside it (or not a number) counts as 0.
  double tow_ns = rcv_tow * 1e9;
  // Must come before the cast to int64_t below, which is undefined for NaN, infinity or a value
  // out of range.
  if (!std::isfinite(tow_ns) || std::fabs(tow_ns) > 1e18) tow_ns = 0;
  // Cannot overflow, as week is at most 65535. Week 2300 gives 315964800 + 2300 * 604800 =
  // 1707004800, which is 2024-02-04T00:00:00Z before any leap-second correction.
  const int64_t secs = kGpsEpochUnix + int64_t{week} * kSecondsPerWeek;
  int64_t ns = 0;
  // Both steps can pass the 64-bit limit. From week 14728 on the multiplication overflows; in week
  // 14727 the start of the week still fits, but a late enough time of week overflows the addition.
  // The cast drops any fraction of a nanosecond.
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(tow_ns), &ns)) {
    return std::nullopt;
  }
  return ns;
}

std::chrono::system_clock::time_point FromNanos(int64_t ns) {
  // The cast adapts to the tick of the platform's system clock; where that is coarser than a
  // nanosecond, the remainder is cut off.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

}  // namespace

std::chrono::system_clock::time_point GpsTime(uint16_t week, double rcv_tow) {
  auto ns = GpsNanos(week, rcv_tow);
  // Leap seconds are not removed, so the result stays on the GPS scale. The latest time point
  // stands for a week out of range, and callers have to check for it before doing arithmetic.
  return ns ? FromNanos(*ns) : std::chrono::system_clock::time_point::max();
}

std::chrono::system_clock::time_point GpsToUTC(uint16_t week, int8_t leap_s, double rcv_tow) {
  auto ns = GpsNanos(week, rcv_tow);
  if (!ns) return std::chrono::system_clock::time_point::max();
  // Week 2300, time of week 100.5 and 18 leap seconds give 1707004800 + 100.5 - 18 = 1707004882.5
  // seconds since 1970. leap_s is used as given; whether the receiver knows it is checked in
  // RawxEpochTime, not here.
  return FromNanos(*ns - int64_t{leap_s} * 1000000000);
}

std::optional<std::chrono::system_clock::time_point> RawxEpochTime(const UbxRxmRawxPayload* rawx) {
  // Without the flag LeapS cannot be relied on, so no UTC time is given.
  if (rawx == nullptr || !(rawx->RecStat & RecStatLeapSecKnown)) return std::nullopt;
  // GpsNanos would turn a value that is not finite into 0 and so yield the start of the week; here
  // it means no time at all.
  if (!std::isfinite(rawx->RcvTow)) return std::nullopt;
  auto ns = GpsNanos(rawx->Week, rawx->RcvTow);
  // LeapS can be as low as -128, and subtracting it then adds 128 seconds. The margin keeps that
  // from overflowing.
  if (!ns || *ns > std::numeric_limits<int64_t>::max() - 128 * int64_t{1000000000}) {
    return std::nullopt;
  }
  return FromNanos(*ns - int64_t{rawx->LeapS} * 1000000000);
}

std::optional<RinexSignal> RinexCode(GnssID gnss, uint8_t sig) {
  struct Row {
    GnssID gnss;
    uint8_t sig;
    RinexSignal code;
  };
  static constexpr Row kRows[] = {
      {GnssGPS, 0, {'1', 'C'}},     {GnssGPS, 3, {'2', 'L'}},     {GnssGPS, 4, {'2', 'S'}},
      {GnssGPS, 7, {'5', 'Q'}},     {GnssGalileo, 0, {'1', 'C'}}, {GnssGalileo, 4, {'5', 'Q'}},
      {GnssGalileo, 6, {'7', 'Q'}},
  };
  for (const Row& r : kRows) {
    // Both the system and the signal number must match, as the same number means different
    // signals: 4 gives 2S for GPS but 5Q for Galileo. A pair without a row gives nullopt.
    if (r.gnss == gnss && r.sig == sig) return r.code;
  }
  return std::nullopt;
}

}  // namespace quorvane::gnss::ubx
