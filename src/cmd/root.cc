#include "cmd/root.h"

#include "agent/agent.h"
#include "build_info.h"
#include "clocksync/config_check.h"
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
  s.creator = [](zell::Zell& z, const zell::ConfigNode& section) { return agent::New(z, section); };
  s.is_secret = [](std::string_view path) {
    constexpr std::string_view kSection = "quorvane.";
    if (path.starts_with(kSection)) return config::IsSecretKey(path.substr(kSection.size()));
    // The framework's own credentials.
    return path == "output.elasticsearch.password" || path == "output.elasticsearch.api_key";
  };
  // The same rules `run` applies as it starts, on the record alone; config sync checks a
  // delivered file with the same function. Here names are looked up too, to warn about a source
  // that would stay silent.
  s.check_section = [](const zell::ConfigNode& section) {
    clocksync::SectionCheckOptions options;
    options.lookup = clocksync::ResolveWithSystem;
    return clocksync::CheckAgentSection(section, options);
  };
  auto root = std::make_unique<zell::RootCommand>(std::move(s));
  AddCLICommand(root->app());
  AddVantoriseCommand(root->app());
  return root;
}

}  // namespace quorvane::cmd
