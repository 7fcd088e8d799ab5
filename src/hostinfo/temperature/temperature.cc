/*
 * Collects temperatures from the thermal zones and then the hardware monitors under a root
 * directory, and turns the reading into a log entry. Directories are walked in numeric order and
 * every file passes through ReadTrimmed, so an unreadable file looks the same as an empty one.
 * Zones come first for two reasons: their types decide which monitor chips are skipped, and they
 * take their places before the sensor limit is reached. Reading::Add settles name clashes and
 * enforces that limit.
 */
#include "hostinfo/temperature/temperature.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_set>

#include "common/gofmt.h"

namespace quorvane::temperature {
namespace {

namespace fs = std::filesystem;

// Tabs and newlines count as controls here, so inside a name they vanish without leaving a blank:
// "a", tab, "b" becomes "ab".
bool Dropped(char32_t r) {
  return r < 0x20 || (r >= 0x7f && r <= 0x9f) || r == 0x200e || r == 0x200f ||
         (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069);
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

// Text from the kernel tree, made safe to show: invalid UTF-8, control characters and
// bidirectional marks dropped, white space trimmed.
std::string ReadTrimmed(const fs::path& p) {
  // Attribute files are short; a bounded read on the stack keeps a reading of dozens of
  // sensors cheap (streams cost several allocations per file).
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[512];
  std::size_t len = 0;
  // One read may return less than the whole file, so reading goes on until end of file, an error
  // or a full buffer; what arrived before an error is kept.
  while (len < sizeof buf) {
    ssize_t n = ::read(fd, buf + len, sizeof buf - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return Sanitize(std::string_view(buf, len));
}

// Millidegrees to degrees with one decimal (halves away from zero); valid within -40..150.
std::optional<double> ReadMilliC(const fs::path& p) {
  std::string text = ReadTrimmed(p);
  std::int64_t milli = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), milli);
  // The whole text must be one integer, so "45000 mC" or "45.0" gives no reading instead of a
  // partly parsed one.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Rounded from quotient and remainder: adding the half first overflows at the int64 limits.
  std::int64_t tenths = milli / 100;
  const std::int64_t rest = milli % 100;
  // The remainder carries the sign of the value: 45678 gives 456 and 78, hence 45.7, while -50
  // gives 0 and -50, hence -0.1.
  if (rest >= 50) ++tenths;
  if (rest <= -50) --tenths;
  // The range is tested after rounding, so 150049 passes as 150.0 and 150050 is refused.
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
    // This value stays when no digits follow the prefix or the number overflows, which sorts such
    // names last.
    std::uint64_t index = std::numeric_limits<std::uint64_t>::max();
    const char* b = name.data() + prefix.size();
    std::from_chars(b, name.data() + name.size(), index);
    found.emplace_back(index, it->path());
  }
  // Numeric order puts "thermal_zone2" before "thermal_zone10". Equal numbers fall back to the
  // path, so the result does not depend on the directory's own order.
  std::stable_sort(found.begin(), found.end(), [](auto& a, auto& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  });
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

// The whole name must match once lower-cased: "CPU-Thermal" does, "cpu-thermal0" does not.
bool IsCPUZone(std::string type) {
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return type == "cpu-thermal" || type == "soc_thermal";
}

}  // namespace

std::string Sanitize(std::string_view text) {
  // Runes kept, then trimmed of white space at both ends (controls are gone already, so only
  // blanks and Unicode spaces remain to trim).
  std::vector<std::pair<char32_t, std::string_view>> runes;
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    std::string_view bytes = text.substr(0, d.width);
    text.remove_prefix(d.width);
    // The width tells a bad byte from a genuine U+FFFD in the text, which takes three bytes and is
    // kept.
    if (d.rune == 0xFFFD && d.width == 1) continue;  // not UTF-8
    if (Dropped(d.rune)) continue;
    runes.emplace_back(d.rune, bytes);
  }
  std::size_t b = 0, e = runes.size();
  while (b < e && IsUnicodeSpace(runes[b].first)) ++b;
  while (e > b && IsUnicodeSpace(runes[e - 1].first)) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) out.append(runes[i].second);
  return out;
}

std::string TruncateRunes(std::string s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // s[cut] is the first byte to go. While it is a continuation byte, its character began earlier
  // and must go whole: "aé" with limit 2 becomes "a".
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// The first holder of a name keeps it plain, so the order of calls decides which sensor gets a
// suffix. Once the list is full, further sensors are dropped silently.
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
    // With tag "hwmon0", a second "fan" becomes "fan (hwmon0)" and a third "fan (hwmon0.2)".
    std::string suffix = i == 1 ? " (" + tag + ")" : " (" + tag + "." + std::to_string(i) + ")";
    // Also keeps the subtraction below from wrapping around; a sensor whose suffix alone is too
    // long is left out.
    if (suffix.size() > kMaxNameLen) return;
    // The name is shortened, never the suffix, since the suffix makes it unique: a 16-byte suffix
    // leaves 48 bytes for the name.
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
  std::unordered_set<std::string> zone_types;
  for (const fs::path& zone : SortedByIndex(fs::path(root) / "class" / "thermal", "thermal_zone")) {
    std::string base = zone.filename().string();
    std::string type = ReadTrimmed(zone / "type");
    if (type.empty()) type = base;
    zone_types.insert(type);
    std::optional<double> degrees = ReadMilliC(zone / "temp");
    // The first CPU zone settles the matter even when its temperature cannot be read; later ones
    // are not consulted.
    if (!cpu_zone_seen && IsCPUZone(type)) {
      cpu_zone_seen = true;
      cpu = degrees;
    }
    if (degrees) {
      if (!fallback) fallback = degrees;
      r.Add(type, base, *degrees);
    }
  }
  // The first readable zone stands in only when no CPU zone exists. An unreadable CPU zone leaves
  // cpu empty, so another part's temperature is not shown as the CPU's.
  r.cpu = cpu_zone_seen ? cpu : fallback;

  // Hardware monitors next, except chips whose temperatures already came through a zone.
  for (const fs::path& chip : SortedByIndex(fs::path(root) / "class" / "hwmon", "hwmon")) {
    std::string base = chip.filename().string();
    std::string name = ReadTrimmed(chip / "name");
    if (name.empty()) name = base;
    // A chip "cpu_thermal" thus matches a zone "cpu-thermal". The plain name is tested as well,
    // because a zone type may itself contain underscores.
    std::string hyphened = name;
    std::replace(hyphened.begin(), hyphened.end(), '_', '-');
    if (zone_types.contains(name) || zone_types.contains(hyphened)) continue;
    for (const fs::path& input : SortedByIndex(chip, "temp")) {
      std::string file = input.filename().string();
      // The prefix also matches companion files such as "temp1_label", which are not readings.
      if (!file.ends_with("_input")) continue;
      std::optional<double> degrees = ReadMilliC(input);
      if (!degrees) continue;
      // "temp1_input" gives "temp1", which leads to "temp1_label" and serves as the name when that
      // label is missing or empty.
      std::string stem = file.substr(0, file.size() - std::string_view("_input").size());
      std::string label = ReadTrimmed(chip / (stem + "_label"));
      r.Add(name + "/" + (label.empty() ? stem : label), base, *degrees);
    }
  }
  return r;
}

logging::SystemTemperatureLogEntry ToLogEntry(const Reading& reading) {
  logging::SystemTemperatureLogEntry e;
  e.CPUC = reading.cpu;
  for (const auto& s : reading.sensors) e.Sensors.push_back({s.name, s.temp_c});
  return e;
}

}  // namespace quorvane::temperature
