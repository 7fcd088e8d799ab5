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

bool IsSecretKey(std::string_view dotted_path) {
  return zell::IsSecretPath(ConfigSchema(), dotted_path);
}

}  // namespace quorvane::config
