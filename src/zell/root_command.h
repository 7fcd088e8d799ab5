// The executable's root command: global flags, the standard subcommands (run, version, test config,
// test output, export config, export template) and the agent's own groups added by the caller.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zell/settings_check.h"
#include "zell/zell.h"

namespace quorvane::zell {

struct AgentSettings {
  std::string name;     // agent name; also the name of its configuration section
  std::string version;  // agent version
  bool dashboards = true;
  Creator creator;
  // Secret keys (dotted paths from the file's root, list items as indexes) masked by
  // "export config".
  std::function<bool(std::string_view dotted_path)> is_secret;
  // Checks the agent's own section for "test config" as `run` would, without starting anything.
  SectionChecker check_section;
};

// Global flags shared by every subcommand.
struct GlobalFlags {
  std::vector<std::string> config_files;     // -c, repeatable
  std::vector<std::string> overrides;        // -E key=value
  std::vector<std::string> debug_selectors;  // -d
  bool log_to_stderr = false;                // -e
  Paths paths;
};

class RootCommand {
 public:
  explicit RootCommand(AgentSettings settings);

  // The CLI11 application, for the agent to add its own subcommand groups.
  CLI::App& app() { return app_; }
  const GlobalFlags& flags() const { return flags_; }

  // Parses the arguments and runs the chosen subcommand ("run" when none). Returns the process
  // exit status.
  int Execute(int argc, char** argv);

  // First -c file: absolute as is, else joined to path.config, else path.home; empty without -c.
  std::string DefaultConfigFilePath() const;

 private:
  int RunAgent();
  int Version();
  int TestConfig();
  int TestOutput();
  int ExportConfig();
  int ExportTemplate();
  // The merged tree; `check_outputs` false leaves the output rule to the caller.
  Result<ConfigNode> Load(bool check_outputs = true);
  void ResolvePaths();
  std::vector<std::string> ResolvedConfigFiles() const;

  AgentSettings settings_;
  GlobalFlags flags_;
  CLI::App app_;
  std::function<int()> action_;
};

}  // namespace quorvane::zell
