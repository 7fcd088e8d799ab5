// The framework's leveled log back end. Components log through named loggers (logging::Logger),
// which forward here under their source name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "zell/config_node.h"
#include "zell/zell.h"

namespace quorvane::zell {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

std::string_view LevelName(Level level);  // "debug", "info", "warn", "error"

struct LogConfig {
  Level level = Level::kInfo;
  bool to_stderr = false;               // -e
  bool to_files = true;                 // logging.to_files
  std::string files_path;               // logging.files.path, default <path.logs>
  std::string files_name = "quorvane";  // writes <files_path>/<name>.log, rotated to .log.1 ...
  long long rotate_bytes = 10 * 1024 * 1024;
  int keep_files = 7;
  int permissions = 0600;              // logging.files.permissions
  bool json = false;                   // logging.json
  std::vector<std::string> selectors;  // -d / logging.selectors; "*" enables all debug
};

// Reads logging.level, logging.to_stderr, logging.to_files, logging.files.{path, name,
// rotateeverybytes, keepfiles, permissions}, logging.json and logging.selectors. `logging` may be
// null (all defaults; files under paths.logs).
Result<LogConfig> LogConfigFromNode(const ConfigNode* logging, const Paths& paths);

// Installs the process-wide log back end. Until called, lines go to stderr at info level.
Status ConfigureLogging(const LogConfig& config);

// True when a line of `level` from `source` would be written. Debug lines pass at level debug
// when no selector is set, for every source with the selector "*", and otherwise only for the
// sources a selector names (case-insensitive), whatever the level.
bool LogEnabled(Level level, std::string_view source);

// Writes one line: "<RFC3339 millis local>\t<LEVEL>\t[source]\tmessage".
void Log(Level level, std::string_view source, std::string_view message);

// Flushes buffered output (called before the process ends on a critical error).
void FlushLogs();

// Test support: captures every line written from now on (even those filtered out by level are
// not captured). Returns the captured lines and clears them.
void StartLogCapture();
std::vector<std::string> TakeCapturedLogs();

}  // namespace quorvane::zell
