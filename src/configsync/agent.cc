#include "configsync/agent.h"

#include "common/duration.h"
#include "config/access.h"

namespace quorvane::configsync {
namespace {

std::chrono::nanoseconds IntervalOr(const std::string& text, std::chrono::nanoseconds fallback) {
  auto d = ParseDuration(text);
  if (!d.ok() || d->count() == 0) return fallback;
  return *d;
}

}  // namespace

Settings SettingsFromConfig(const config::Config& cfg, const std::string& startup_config_file,
                            const logging::Logger& logger) {
  Settings s;
  s.poll_interval = IntervalOr(cfg.config_sync.poll_interval, kDefaultPollInterval);
  s.command_poll_interval =
      IntervalOr(cfg.config_sync.command_poll_interval, kDefaultCommandPollInterval);
  s.config_path = cfg.config_sync.config_path;
  if (s.config_path.empty()) {
    s.config_path = startup_config_file;
    logger.Info(
        "config_sync.config_path not set, using the config file this zell was started with: {}",
        s.config_path);
  }
  return s;
}

std::unique_ptr<Agent> Bootstrap(config::Config& cfg, std::string_view version,
                                 const logging::Logger& logger) {
  if (!cfg.config_sync.enabled) return nullptr;
  zell::Zell* z = config::GetZell();
  Settings settings = SettingsFromConfig(cfg, z ? z->config_file : std::string(), logger);
  (void)settings;
  // The backend client is not part of this build: say so instead of pretending to be enrolled.
  logger.Error(
      "Config sync is enabled but the agent could not start, so this device will NOT appear in "
      "the portal: {}",
      "the config-sync client is not available in this build");
  return nullptr;
}

}  // namespace quorvane::configsync
