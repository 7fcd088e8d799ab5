// Go-compatible text forms of values: %q, %v of floats, time.Time.String(), RFC 3339, title case.
#pragma once

#include <chrono>
#include <cstdint>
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

// The monotonic part of a Go time.Now().String(): " m=+0.001829148", seconds since process start.
std::string GoMonotonicSuffix();

// Upper-cases the first letter of every word (Go's strings.Title): "ptp/server/domain0" ->
// "Ptp/Server/Domain0".
std::string TitleCase(std::string_view s);

}  // namespace quorvane
