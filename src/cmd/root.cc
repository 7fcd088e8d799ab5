#include "cmd/root.h"

#include "agent/agent.h"
#include "build_info.h"
#include "cmd/cli_exec.h"
#include "cmd/vantorise.h"
#include "config/config.h"
#include "config/config_loader.h"

namespace quorvane::cmd {

std::unique_ptr<zell::RootCommand> NewRootCmd() {
  zell::AgentSettings s;
  s.name = "quorvane";
  s.version = std::string(build::kVersion);
  s.dashboards = true;
  s.creator = [](zell::Zell& z, const zell::ConfigNode& section) {
    return agent::New(z, section);
  };
  s.is_secret = [](std::string_view path) {
    constexpr std::string_view kSection = "quorvane.";
    if (path.starts_with(kSection)) return config::IsSecretKey(path.substr(kSection.size()));
    // The framework's own credentials.
    return path == "output.elasticsearch.password" || path == "output.elasticsearch.api_key";
  };
  s.check_section = [](const zell::ConfigNode& section) -> Status {
    auto cfg = config::Unpack(section, nullptr);
    if (!cfg.ok()) return MakeError("Error reading config file: {}", cfg.message());
    return OkStatus();
  };
  auto root = std::make_unique<zell::RootCommand>(std::move(s));
  AddCLICommand(root->app());
  AddVantoriseCommand(root->app());
  return root;
}

}  // namespace quorvane::cmd
