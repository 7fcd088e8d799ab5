#include "hostinfo/temperature/temperature.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace quorvane::temperature {
namespace {

namespace fs = std::filesystem;

// Control characters dropped, white space trimmed.
std::string ReadTrimmed(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string out;
  for (char c : ss.str()) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && !std::isspace(u)) continue;
    if (u == 0x7f) continue;
    out += c;
  }
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  out.erase(out.begin(), std::find_if(out.begin(), out.end(), not_space));
  out.erase(std::find_if(out.rbegin(), out.rend(), not_space).base(), out.end());
  return out;
}

// Millidegrees to degrees with one decimal (halves away from zero); valid within -40..150.
std::optional<double> ReadMilliC(const fs::path& p) {
  std::string text = ReadTrimmed(p);
  std::int64_t milli = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), milli);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  std::int64_t tenths = milli >= 0 ? (milli + 50) / 100 : (milli - 50) / 100;
  if (tenths < -400 || tenths > 1500) return std::nullopt;
  return static_cast<double>(tenths) / 10;
}

// Entries named prefix<N>..., sorted by N; names without a number go last.
std::vector<fs::path> SortedByIndex(const fs::path& dir, const std::string& prefix) {
  std::vector<std::pair<std::uint64_t, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::uint64_t index = std::numeric_limits<std::uint64_t>::max();
    const char* b = name.data() + prefix.size();
    std::from_chars(b, name.data() + name.size(), index);
    found.emplace_back(index, it->path());
  }
  std::stable_sort(found.begin(), found.end(), [](auto& a, auto& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  });
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

std::string TruncateRunes(std::string s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

bool IsCPUZone(std::string type) {
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return type == "cpu-thermal" || type == "soc_thermal";
}

}  // namespace

void Reading::Add(std::string name, const std::string& tag, double degrees) {
  if (sensors.size() >= kMaxSensors) return;
  name = TruncateRunes(std::move(name), kMaxNameLen);
  auto taken = [&](const std::string& n) {
    return std::any_of(sensors.begin(), sensors.end(),
                       [&](const Sensor& s) { return s.name == n; });
  };
  if (!taken(name)) {
    sensors.push_back({name, degrees});
    return;
  }
  for (int i = 1; i <= 100; ++i) {
    std::string suffix = i == 1 ? " (" + tag + ")" : " (" + tag + "." + std::to_string(i) + ")";
    if (suffix.size() > kMaxNameLen) return;
    std::string candidate = TruncateRunes(name, kMaxNameLen - suffix.size()) + suffix;
    if (!taken(candidate)) {
      sensors.push_back({candidate, degrees});
      return;
    }
  }
}

Reading Read(const std::string& root) {
  Reading r;
  bool cpu_zone_seen = false;
  std::optional<double> cpu, fallback;
  for (const fs::path& zone : SortedByIndex(fs::path(root) / "class" / "thermal", "thermal_zone")) {
    std::string base = zone.filename().string();
    std::string type = ReadTrimmed(zone / "type");
    if (type.empty()) type = base;
    std::optional<double> degrees = ReadMilliC(zone / "temp");
    if (!cpu_zone_seen && IsCPUZone(type)) {
      cpu_zone_seen = true;
      cpu = degrees;
    }
    if (degrees) {
      if (!fallback) fallback = degrees;
      r.Add(type, base, *degrees);
    }
  }
  r.cpu = cpu_zone_seen ? cpu : fallback;
  return r;
}

logging::SystemTemperatureLogEntry ToLogEntry(const Reading& reading) {
  logging::SystemTemperatureLogEntry e;
  e.CPUC = reading.cpu;
  for (const auto& s : reading.sensors) e.Sensors.push_back({s.name, s.temp_c});
  return e;
}

}  // namespace quorvane::temperature
