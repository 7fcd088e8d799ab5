// Go-compatible text forms of values: %q, %v of floats, time.Time.String(), RFC 3339, title case.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// One rune decoded from UTF-8 as Go's utf8.DecodeRuneInString does: an invalid or truncated
// sequence (overlong, surrogate, above U+10FFFF) gives U+FFFD with width 1; empty input width 0.
struct DecodedRune {
  char32_t rune;
  int width;
};
DecodedRune DecodeRune(std::string_view s);
// Appends the UTF-8 encoding of `r` (invalid runes as U+FFFD).
void AppendRune(std::string& out, char32_t r);

// %q of a string: double-quoted with Go's escapes (strconv.Quote).
std::string Quote(std::string_view s);

// %v of a float64 / float32: shortest round-trip digits, exponent form when the decimal exponent
// is below -4 or at least 6 ("0.0001", "1e-05", "999999", "1e+06"); "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);
std::string FormatFloat32(float v);

// strconv.AppendFloat(out, v, fmt, -1, bit_size): shortest digits laid out as 'e' (d.ddde+XX),
// 'f' (no exponent) or 'g' (%v above). With bit_size 32 the digits are those of float(v).
void AppendFloat(std::string& out, double v, char fmt, int bit_size = 64);

// Go's time.Time.String() in the local zone: "2024-03-05 06:07:08.12 +0100 CET".
std::string GoTimeString(std::chrono::system_clock::time_point t);
// Same in UTC: "2024-03-05 06:07:08.12 +0000 UTC".
std::string GoTimeStringUTC(std::chrono::system_clock::time_point t);

// RFC 3339 with as many fraction digits as needed (up to 9), UTC: "2024-03-05T06:07:08.12Z".
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
// RFC 3339 with exactly three fraction digits, UTC: "2024-03-05T06:07:08.120Z".
std::string FormatRFC3339Millis(std::chrono::system_clock::time_point t);

// RFC 3339 with exactly three fraction digits in the local zone, for log lines:
// "2024-03-05T06:07:08.120+01:00" ("Z" when the offset is zero).
std::string FormatLocalRFC3339Millis(std::chrono::system_clock::time_point t);

// A Go time.Time as it arrives in JSON: an instant with the UTC offset it was written with, so it
// can be printed and written back exactly as received. The instant is kept as seconds and
// nanoseconds since 1970 (not a system_clock point, whose range ends in 1678): the zero value is
// Go's zero time, 0001-01-01 00:00:00 UTC, which trust material uses for "never valid".
class GoTime {
 public:
  GoTime() = default;  // the zero time

  // `t` in UTC.
  static GoTime FromTimePoint(std::chrono::system_clock::time_point t);
  // An instant shown at a fixed offset east of UTC ("+0100 +0100" in String()).
  static GoTime FromUnix(int64_t seconds, int32_t nanos, int32_t offset_seconds, bool utc);

  // RFC 3339 as Go's JSON decoding of a time takes it: "2006-01-02T15:04:05[.fraction](Z|±hh:mm)",
  // a fraction of any length (digits past the ninth are dropped), days checked against the month.
  // "Z" gives UTC; a numeric offset gives a fixed zone of that offset. Nullopt when malformed.
  static std::optional<GoTime> ParseRFC3339(std::string_view text);

  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  int64_t unix_seconds() const { return sec_; }
  int32_t nanos() const { return nsec_; }
  int32_t offset_seconds() const { return offset_; }
  bool utc() const { return utc_; }

  // The instant as a system_clock point, saturated at the ends of its range.
  std::chrono::system_clock::time_point TimePoint() const;

  // Go's String(): "2025-01-01 00:00:00.5 +0100 +0100", "... +0000 UTC" for UTC.
  std::string String() const;
  // RFC 3339 at the received offset with only the needed fraction digits (Go's RFC3339Nano):
  // "2025-01-01T00:00:00.5+01:00"; a zero offset is written "Z".
  std::string RFC3339() const;

  // Instants only; the offsets do not take part.
  bool Before(const GoTime& o) const {
    return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_);
  }
  bool After(const GoTime& o) const { return o.Before(*this); }
  bool Equal(const GoTime& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  int64_t sec_ = kZeroUnixSeconds;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  bool utc_ = true;
};

// The monotonic part of a Go time.Now().String(): " m=+0.001829148", seconds since process start.
std::string GoMonotonicSuffix();

// Upper-cases the first letter of every word (Go's strings.Title): "ptp/server/domain0" ->
// "Ptp/Server/Domain0".
std::string TitleCase(std::string_view s);

}  // namespace quorvane
