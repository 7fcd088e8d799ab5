#include "config/config_loader.h"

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

std::string DumpConfig(const Config& config) {
  zell::DumpOptions options;
  options.header = "quorvane";
  return zell::DumpRecord(ConfigSchema(), &config, options);
}

bool IsSecretKey(std::string_view dotted_path) {
  return zell::IsSecretPath(ConfigSchema(), dotted_path);
}

}  // namespace quorvane::config
