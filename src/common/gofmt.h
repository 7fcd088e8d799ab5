// Go-compatible text forms of values: %q, %v of floats, time.Time.String(), RFC 3339, title case.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quorvane {

// %q of a string: double-quoted with Go's escapes (strconv.Quote).
std::string Quote(std::string_view s);

// %v of a float64 / float32: shortest round-trip digits, exponent form below 1e-4 or from 1e21.
std::string FormatFloat(double v);
std::string FormatFloat32(float v);

// Go's time.Time.String() in the local zone: "2024-03-05 06:07:08.12 +0100 CET".
std::string GoTimeString(std::chrono::system_clock::time_point t);
// Same in UTC: "2024-03-05 06:07:08.12 +0000 UTC".
std::string GoTimeStringUTC(std::chrono::system_clock::time_point t);

// RFC 3339 with as many fraction digits as needed (up to 9), UTC: "2024-03-05T06:07:08.12Z".
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
// RFC 3339 with exactly three fraction digits, UTC: "2024-03-05T06:07:08.120Z".
std::string FormatRFC3339Millis(std::chrono::system_clock::time_point t);

// Upper-cases the first letter of every word (Go's strings.Title): "ptp/server/domain0" ->
// "Ptp/Server/Domain0".
std::string TitleCase(std::string_view s);

}  // namespace quorvane
