#include "config/config_loader.h"

#include <fmt/format.h>

#include "config/schema.h"
#include "zell/schema.h"

namespace quorvane::config {

Result<Config> Unpack(const zell::ConfigNode& section, std::vector<std::string>* unknown_keys) {
  Config config = DefaultConfig();
  if (Status s = zell::Unpack(config, section, "quorvane", unknown_keys); !s.ok()) {
    return s.error();
  }
  return config;
}

Config UnpackAll(const zell::ConfigNode& section, std::vector<std::string>* unknown_keys,
                 std::vector<std::string>& errors) {
  Config config = DefaultConfig();
  (void)zell::UnpackAll(config, section, "quorvane", unknown_keys, errors);
  return config;
}

std::string UnknownKeyWarning(std::string_view dotted_path) {
  constexpr std::string_view kSection = "quorvane.";
  std::string text = fmt::format("unknown configuration key {} ignored", dotted_path);
  if (dotted_path.starts_with(kSection)) {
    std::string near = zell::ClosestKey(ConfigSchema(), dotted_path.substr(kSection.size()));
    if (!near.empty()) text += fmt::format(" (did you mean {}{}?)", kSection, near);
  }
  return text;
}

std::string DumpConfig(const Config& config) {
  zell::DumpOptions options;
  options.header = "quorvane";
  return zell::DumpRecord(ConfigSchema(), &config, options);
}

std::string ReferenceYaml() {
  zell::ReferenceOptions options;
  options.section = "quorvane";
  options.preamble =
      "# Every key of the agent's `quorvane` section, set to its default. Above each key: its\n"
      "# type and what it does; below a list of records, the keys of one element. Keys may be\n"
      "# written dotted, as here, or nested; a list replaces its default whole. Durations are\n"
      "# texts such as 500ms, 90s, 15m, 2h or 1d. Keys of components that Linux lacks are\n"
      "# accepted and say so. Copy the keys you change into your own quorvane.yml.\n"
      "#\n"
      "# Generated from the configuration schema (src/config/schema.cc); do not edit.\n";
  const Config defaults = DefaultConfig();
  return zell::ReferenceYaml(ConfigSchema(), &defaults, options);
}

bool IsSecretKey(std::string_view dotted_path) {
  return zell::IsSecretPath(ConfigSchema(), dotted_path);
}

}  // namespace quorvane::config
