// Host temperatures from the kernel's thermal zones under a root directory ("/sys" in
// production; tests point it at a fixture tree). Reading never fails: whatever cannot be read is
// left out, and a host without zones gives an empty reading.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/device_events.h"

namespace quorvane::temperature {

inline constexpr std::size_t kMaxSensors = 32;
inline constexpr std::size_t kMaxNameLen = 64;

struct Sensor {
  std::string name;
  double temp_c = 0;
  bool operator==(const Sensor&) const = default;
};

struct Reading {
  std::optional<double> cpu;
  std::vector<Sensor> sensors;

  // Adds a sensor, keeping names unique (a " (tag)" suffix) and the list within kMaxSensors.
  void Add(std::string name, const std::string& tag, double degrees);
};

Reading Read(const std::string& root);

// Drops invalid UTF-8, control characters and bidirectional marks, then trims white space.
std::string Sanitize(std::string_view text);
// Cuts `s` to at most `limit` bytes at a character boundary, trailing white space removed.
std::string TruncateRunes(std::string s, std::size_t limit);
inline Reading ReadSystem() { return Read("/sys"); }

// The system-temperature event for a reading.
logging::SystemTemperatureLogEntry ToLogEntry(const Reading& reading);

}  // namespace quorvane::temperature
